// Small file-system helpers that the settings, the main window, the engine and the pages share. They
// keep no state and may be called from any thread. Paths use '/'. They reach the disk only through
// platform::FileSystem, so its rules (never follow a link to a folder) hold for every walk and a test
// file system sees every one.
#pragma once

#include <cstdint>
#include <string>

namespace platform {
class FileSystem;
}

inline constexpr std::uint64_t kUnknownFolderSize = ~std::uint64_t{0};

// True when path is not empty and names an existing directory (a link to one counts).
bool DirectoryExists(platform::FileSystem& files, const std::string& path);

// Total size in bytes of all files below the folder, at any depth, in full 64 bits;
// kUnknownFolderSize when the path is not an existing directory. Links to folders are not followed,
// so the walk can neither loop nor leave the folder; a subfolder that cannot be read adds nothing.
std::uint64_t GetFolderSize(platform::FileSystem& files, const std::string& path);

// Creates the directory and every missing parent. True when it exists as a directory afterwards;
// false with errno EEXIST when a file of that name is in the way. Traces each attempt on standard
// output.
bool CreateDirectoryPath(platform::FileSystem& files, const std::string& path);

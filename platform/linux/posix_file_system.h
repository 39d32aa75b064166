// The engine's file operations on Linux: opendir/fstatat walks, and downloads written into a nameless
// O_TMPFILE file (or a hidden temporary where that is missing) named only when complete and only if
// the name is still free.
#pragma once

#include "platform/file_system.h"

#include <string_view>

namespace platform {

class PosixFileSystem final : public FileSystem {
public:
    struct Options {
        // False makes downloads take the path used where O_TMPFILE is unsupported: the file is
        // written under a hidden temporary name and renamed to its own only when complete.
        bool bAnonymousFiles = true;
    };

    PosixFileSystem() = default;
    explicit PosixFileSystem(Options options) : m_options(options) {}

    bool IdentifyFolder(const std::string& path, std::string& resolved, FolderIdentity& identity) override;
    bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>& entries) override;
    std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override;
    CreateResult CreateNewFile(const std::string& root, const std::vector<std::string>& folders,
                               const std::string& name, std::unique_ptr<NewFile>& file) override;
    bool Exists(const std::string& path) override;
    bool MakeDirectory(const std::string& path) override;
    std::size_t RemoveStaleTemporaries(const std::string& root) override;

    // Whether name is exactly of the pattern of our download temporaries.
    static bool IsTemporaryName(std::string_view name);

private:
    Options m_options;
};

} // namespace platform

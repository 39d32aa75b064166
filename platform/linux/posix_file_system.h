// The engine's file operations on Linux: opendir/fstatat walks, and downloads written into a nameless
// O_TMPFILE file that linkat names only when it is complete and only if the name is still free.
#pragma once

#include "platform/file_system.h"

namespace platform {

class PosixFileSystem final : public FileSystem {
public:
    struct Options {
        // False makes downloads take the path used where O_TMPFILE is unsupported: the file is
        // created exclusively under its name and removed again when the download fails.
        bool bAnonymousFiles = true;
    };

    PosixFileSystem() = default;
    explicit PosixFileSystem(Options options) : m_options(options) {}

    bool FolderDevice(const std::string& path, std::uint64_t& device) override;
    bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>& entries) override;
    std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override;
    CreateResult CreateNewFile(const std::string& root, const std::vector<std::string>& folders,
                               const std::string& name, std::unique_ptr<NewFile>& file) override;

private:
    Options m_options;
};

} // namespace platform

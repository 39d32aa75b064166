// The engine's real file system with seams a test can open: folders that cannot be read (chmod does not
// stop root, and the tests run as root), a different device under the sync folder, and a hook that runs
// right after a download's file was created, and one after an upload's first read, to stage races.
#pragma once

#include "platform/file_system.h"
#include "platform/linux/posix_file_system.h"

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace testsupport {

class SeamFileSystem final : public platform::FileSystem {
public:
    SeamFileSystem() = default;
    explicit SeamFileSystem(platform::PosixFileSystem::Options options) : m_real(options) {}

    // ListDirectory of exactly this path fails, as for a folder without read permission.
    void MakeUnreadable(const std::string& path);
    void MakeReadable(const std::string& path);
    // IdentifyFolder answers this device instead of the real one, as after a mount.
    void SetDevice(std::optional<std::uint64_t> device);
    // Called with the root and the new file's path below it (with '/') once CreateNewFile created it.
    void
    SetAfterCreate(std::function<void(const std::string& root, const std::string& relativeDiskPath)> hook);
    // Called with a file's path right after the first piece of it was read (for an empty file, just
    // before it is checked for changes), as if someone were still writing it while it is uploaded.
    void SetAfterFirstRead(std::function<void(const std::string& path)> hook);

    bool IdentifyFolder(const std::string& path, std::string& resolved,
                        platform::FolderIdentity& identity) override;
    bool ListDirectory(const std::string& path, std::vector<platform::DirectoryEntry>& entries) override;
    std::unique_ptr<platform::ReadableFile> OpenForReading(const std::string& path) override;
    platform::CreateResult CreateNewFile(const std::string& root, const std::vector<std::string>& folders,
                                         const std::string& name,
                                         std::unique_ptr<platform::NewFile>& file) override;
    bool Exists(const std::string& path) override;
    bool MakeDirectory(const std::string& path) override;
    std::size_t RemoveStaleTemporaries(const std::string& root) override;

private:
    platform::PosixFileSystem m_real;
    std::mutex m_mutex;
    std::set<std::string> m_unreadable;
    std::optional<std::uint64_t> m_device;
    std::function<void(const std::string&, const std::string&)> m_afterCreate;
    std::function<void(const std::string&)> m_afterFirstRead;
};

} // namespace testsupport

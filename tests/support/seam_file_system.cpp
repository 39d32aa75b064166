// The engine's real file system with seams a test can open.
#include "tests/support/seam_file_system.h"

namespace testsupport {

namespace {

// Wraps an opened file, forwards every call to it, and runs the hook at most once for this file:
// at the first Read or the first ChangedSinceOpen, whichever comes first. The hook is then
// dropped, so later calls only forward.
class HookedReadableFile final : public platform::ReadableFile {
public:
    HookedReadableFile(std::unique_ptr<platform::ReadableFile> real, std::string path,
                       std::function<void(const std::string&)> hook)
        : m_real(std::move(real)), m_path(std::move(path)), m_hook(std::move(hook)) {}
    std::uint64_t Size() const override { return m_real->Size(); }
    std::uint64_t LastWriteFileTime() const override { return m_real->LastWriteFileTime(); }
    std::int64_t Read(void* buffer, std::size_t count) override {
        // The real read finishes before the hook runs, so the bytes just returned come from before
        // the hook's change. The hook also runs when this read returned 0 or an error.
        const std::int64_t read = m_real->Read(buffer, count);
        RunHookOnce();
        return read;
    }
    // The hook runs before the real check, so a write the hook makes can already show up in this
    // answer.
    bool ChangedSinceOpen() const override {
        // An empty file is never read: its writer strikes just before the check instead.
        RunHookOnce();
        return m_real->ChangedSinceOpen();
    }

private:
    // This is const because ChangedSinceOpen is const, which is why m_hook is mutable.
    void RunHookOnce() const {
        if (m_hook) {
            m_hook(m_path);
            // Clearing the copy makes the hook fire only once per opened file. Each OpenForReading
            // hands its file a separate copy, so every opened file fires once on its own.
            m_hook = nullptr;
        }
    }

    std::unique_ptr<platform::ReadableFile> m_real;
    std::string m_path;
    mutable std::function<void(const std::string&)> m_hook;
};

} // namespace

// Paths are matched as exact strings, so "a/b" and "a/b/" are different entries. Adding the same
// path twice keeps one entry, and MakeReadable of an unknown path does nothing.
void SeamFileSystem::MakeUnreadable(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unreadable.insert(path);
}

void SeamFileSystem::MakeReadable(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unreadable.erase(path);
}

// std::nullopt goes back to the real device.
void SeamFileSystem::SetDevice(std::optional<std::uint64_t> device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_device = device;
}

void SeamFileSystem::SetAfterCreate(std::function<void(const std::string&, const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_afterCreate = std::move(hook);
}

bool SeamFileSystem::IdentifyFolder(const std::string& path, std::string& resolved,
                                    platform::FolderIdentity& identity) {
    // The real lookup runs without the lock. Only a successful lookup has its device replaced, and
    // resolved is never changed here.
    if (!m_real.IdentifyFolder(path, resolved, identity))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_device)
        identity.device = *m_device;
    return true;
}

bool SeamFileSystem::ListDirectory(const std::string& path, std::vector<platform::DirectoryEntry>& entries) {
    {
        // The lock is held only for the set lookup. It is released before the real listing, so a
        // slow listing does not block the setters.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_unreadable.count(path)) {
            // The entries are cleared so that a caller reusing its vector sees no names from an
            // earlier listing.
            entries.clear();
            return false;
        }
    }
    return m_real.ListDirectory(path, entries);
}

void SeamFileSystem::SetAfterFirstRead(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_afterFirstRead = std::move(hook);
}

std::unique_ptr<platform::ReadableFile> SeamFileSystem::OpenForReading(const std::string& path) {
    std::unique_ptr<platform::ReadableFile> file = m_real.OpenForReading(path);
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The hook is copied when the file is opened, so a later SetAfterFirstRead does not change
        // files that are already open.
        hook = m_afterFirstRead;
    }
    // A failed open or an unset hook returns the real file unwrapped.
    if (!file || !hook)
        return file;
    return std::make_unique<HookedReadableFile>(std::move(file), path, std::move(hook));
}

platform::CreateResult SeamFileSystem::CreateNewFile(const std::string& root,
                                                     const std::vector<std::string>& folders,
                                                     const std::string& name,
                                                     std::unique_ptr<platform::NewFile>& file) {
    const platform::CreateResult result = m_real.CreateNewFile(root, folders, name, file);
    std::function<void(const std::string&, const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The copy is called outside the lock, so the hook may call the setters without
        // deadlocking on the non-recursive mutex.
        hook = m_afterCreate;
    }
    // Only a file that was really created triggers the hook, not any other CreateResult.
    if (result == platform::CreateResult::Created && hook) {
        // For example, folders {"a", "b"} and name "f" give "a/b/f". With no folders the path is
        // just "f".
        std::string relative;
        for (const std::string& folder : folders)
            relative += folder + "/";
        hook(root, relative + name);
    }
    return result;
}

bool SeamFileSystem::Exists(const std::string& path) {
    return m_real.Exists(path);
}

bool SeamFileSystem::MakeDirectory(const std::string& path) {
    return m_real.MakeDirectory(path);
}

std::size_t SeamFileSystem::RemoveStaleTemporaries(const std::string& root) {
    return m_real.RemoveStaleTemporaries(root);
}

} // namespace testsupport

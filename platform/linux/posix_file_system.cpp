// The engine's file operations on Linux: opendir/fstatat walks, and downloads written into a nameless
// O_TMPFILE file that linkat names only when it is complete and only if the name is still free.
#include "platform/linux/posix_file_system.h"

#include "platform/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

namespace {

// Seconds from 1601-01-01 to 1970-01-01, the offset between the two epochs.
constexpr std::int64_t kFileTimeEpochOffset = 11644473600;

std::int64_t RetryOnInterrupt(auto call) {
    std::int64_t result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

class PosixReadableFile final : public ReadableFile {
public:
    PosixReadableFile(UniqueFd fd, const struct stat& info) : m_fd(std::move(fd)), m_info(info) {}

    std::uint64_t Size() const override { return static_cast<std::uint64_t>(m_info.st_size); }

    std::uint64_t LastWriteFileTime() const override {
        const std::int64_t seconds = m_info.st_mtim.tv_sec + kFileTimeEpochOffset;
        if (seconds < 0)
            return 0;
        return static_cast<std::uint64_t>(seconds) * 10'000'000u +
               static_cast<std::uint64_t>(m_info.st_mtim.tv_nsec / 100);
    }

    std::int64_t Read(void* buffer, std::size_t count) override {
        return RetryOnInterrupt([&] { return ::read(m_fd.Get(), buffer, count); });
    }

private:
    UniqueFd m_fd;
    struct stat m_info;
};

class PosixNewFile final : public NewFile {
public:
    PosixNewFile(UniqueFd folder, std::string name, UniqueFd file, bool anonymous)
        : m_folder(std::move(folder)), m_name(std::move(name)), m_file(std::move(file)),
          m_bAnonymous(anonymous) {}

    ~PosixNewFile() override {
        if (m_bCommitted || m_bAnonymous)
            return; // a nameless file vanishes when its descriptor closes
        // Remove what we created, and only that: compare the entry with our descriptor first.
        struct stat ours {};
        struct stat named {};
        if (::fstat(m_file.Get(), &ours) == 0 &&
            ::fstatat(m_folder.Get(), m_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            ours.st_dev == named.st_dev && ours.st_ino == named.st_ino)
            ::unlinkat(m_folder.Get(), m_name.c_str(), 0);
    }

    bool Write(const void* data, std::size_t length) override {
        const auto* bytes = static_cast<const char*>(data);
        while (length > 0) {
            const std::int64_t written =
                RetryOnInterrupt([&] { return ::write(m_file.Get(), bytes, length); });
            if (written <= 0)
                return false;
            bytes += written;
            length -= static_cast<std::size_t>(written);
        }
        return true;
    }

    CommitResult Commit() override {
        // Durable before it is named, so a crash can never leave a named file without its content.
        if (RetryOnInterrupt([&] { return ::fdatasync(m_file.Get()); }) != 0)
            return CommitResult::Failed;
        if (!m_bAnonymous) {
            m_bCommitted = true;
            return CommitResult::Done;
        }
        // linkat refuses an existing name, so nothing that appeared meanwhile is ever replaced.
        const std::string self = "/proc/self/fd/" + std::to_string(m_file.Get());
        int result = ::linkat(AT_FDCWD, self.c_str(), m_folder.Get(), m_name.c_str(), AT_SYMLINK_FOLLOW);
        if (result != 0 && errno == ENOENT)
            result = ::linkat(m_file.Get(), "", m_folder.Get(), m_name.c_str(), AT_EMPTY_PATH);
        if (result == 0) {
            m_bCommitted = true;
            return CommitResult::Done;
        }
        return errno == EEXIST ? CommitResult::NameTaken : CommitResult::Failed;
    }

private:
    UniqueFd m_folder;
    std::string m_name;
    UniqueFd m_file;
    bool m_bAnonymous;
    bool m_bCommitted = false;
};

bool AnonymousFilesUnsupported(int error) {
    // Kernels or file systems without O_TMPFILE answer with one of these.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

} // namespace

bool PosixFileSystem::FolderDevice(const std::string& path, std::uint64_t& device) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    device = static_cast<std::uint64_t>(info.st_dev);
    return true;
}

bool PosixFileSystem::ListDirectory(const std::string& path, std::vector<DirectoryEntry>& entries) {
    entries.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    const int dirFd = ::dirfd(dir);
    bool complete = true;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (item == nullptr) {
            complete = errno == 0;
            break;
        }
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
            continue;
        DirectoryEntry entry;
        entry.name = item->d_name;
        struct stat info {};
        if (::fstatat(dirFd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // removed since it was enumerated
        if (S_ISLNK(info.st_mode)) {
            // A link counts as the file it names; a link to a folder or to nothing is not entered.
            struct stat target {};
            if (::fstatat(dirFd, item->d_name, &target, 0) != 0 || !S_ISREG(target.st_mode)) {
                entry.type = EntryType::Other;
                entries.push_back(std::move(entry));
                continue;
            }
            info = target;
        }
        if (S_ISREG(info.st_mode))
            entry.type = EntryType::File;
        else if (S_ISDIR(info.st_mode))
            entry.type = EntryType::Directory;
        entry.modified = info.st_mtim.tv_sec;
        entry.size = static_cast<std::uint64_t>(info.st_size);
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    if (!complete)
        entries.clear();
    return complete;
}

std::unique_ptr<ReadableFile> PosixFileSystem::OpenForReading(const std::string& path) {
    // Without blocking: a pipe planted at the path must not stall the cycle waiting for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.Valid())
        return nullptr;
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return nullptr;
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return nullptr;
    return std::make_unique<PosixReadableFile>(std::move(fd), info);
}

CreateResult PosixFileSystem::CreateNewFile(const std::string& root, const std::vector<std::string>& folders,
                                            const std::string& name, std::unique_ptr<NewFile>& file) {
    file.reset();
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.Valid())
        return CreateResult::Failed;
    for (const std::string& part : folders) {
        if (::mkdirat(folder.Get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            return CreateResult::Failed;
        // O_NOFOLLOW: a link planted inside the sync folder must not lead the download out of it.
        UniqueFd next(::openat(folder.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid())
            return CreateResult::Failed;
        folder = std::move(next);
    }

    struct stat existing {};
    if (::fstatat(folder.Get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return CreateResult::AlreadyExists;
    if (errno != ENOENT)
        return CreateResult::Failed;

    if (m_options.bAnonymousFiles) {
        UniqueFd anonymous(::openat(folder.Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
        if (anonymous.Valid()) {
            file = std::make_unique<PosixNewFile>(std::move(folder), name, std::move(anonymous), true);
            return CreateResult::Created;
        }
        if (!AnonymousFilesUnsupported(errno))
            return CreateResult::Failed;
    }
    UniqueFd named(
        ::openat(folder.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!named.Valid())
        return errno == EEXIST ? CreateResult::AlreadyExists : CreateResult::Failed;
    file = std::make_unique<PosixNewFile>(std::move(folder), name, std::move(named), false);
    return CreateResult::Created;
}

} // namespace platform

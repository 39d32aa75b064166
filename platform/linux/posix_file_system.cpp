// The engine's file operations on Linux: opendir/fstatat walks, and downloads written into a nameless
// O_TMPFILE file that linkat names only when it is complete and only if the name is still free; where
// O_TMPFILE is missing, into a hidden temporary beside the target, renamed without replacing.
#include "platform/linux/posix_file_system.h"

#include "platform/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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

// statx's never-reused mount id (Linux 6.8); older kernels ignore the request and answer STATX_MNT_ID.
#ifdef STATX_MNT_ID_UNIQUE
constexpr unsigned kStatxUniqueMountId = STATX_MNT_ID_UNIQUE;
#else
constexpr unsigned kStatxUniqueMountId = 0x4000U;
#endif

constexpr std::string_view kTemporaryPrefix = ".velmora-download-";
constexpr std::size_t kTemporarySuffixLength = 16;

std::int64_t Nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

bool SameTimes(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A fresh name of our download temporaries' pattern: the prefix and 16 lowercase hex digits.
std::string NewTemporaryName() {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // Uniqueness is all that matters here; O_EXCL settles any collision.
        static std::atomic<std::uint64_t> counter{0};
        random = static_cast<std::uint64_t>(::getpid()) << 40 ^
                 static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 counter.fetch_add(0x9E3779B97F4A7C15u);
    }
    char suffix[kTemporarySuffixLength + 1];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
    return std::string(kTemporaryPrefix) + suffix;
}

// Links that lead nowhere: a missing target, a path through a file, a loop. Any other failure to reach
// a link's target (no permission, an I/O error) says nothing about the target, so the folder is not
// fully readable.
bool LeadsNowhere(int error) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

class PosixReadableFile final : public ReadableFile {
public:
    PosixReadableFile(UniqueFd fd, const struct stat& info) : m_fd(std::move(fd)), m_info(info) {}

    bool ChangedSinceOpen() const override {
        struct stat now {};
        return ::fstat(m_fd.Get(), &now) != 0 || !SameTimes(now, m_info);
    }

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
    // temporaryName is empty for a nameless O_TMPFILE file, else the hidden name it is written under.
    PosixNewFile(UniqueFd folder, std::string name, UniqueFd file, std::string temporaryName)
        : m_folder(std::move(folder)), m_name(std::move(name)), m_file(std::move(file)),
          m_strTemporary(std::move(temporaryName)) {}

    ~PosixNewFile() override {
        if (m_bCommitted || m_strTemporary.empty())
            return; // a nameless file vanishes when its descriptor closes
        // Remove what we created, and only that: compare the entry with our descriptor first.
        struct stat ours {};
        struct stat named {};
        if (::fstat(m_file.Get(), &ours) == 0 &&
            ::fstatat(m_folder.Get(), m_strTemporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            ours.st_dev == named.st_dev && ours.st_ino == named.st_ino)
            ::unlinkat(m_folder.Get(), m_strTemporary.c_str(), 0);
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
        return m_strTemporary.empty() ? LinkNameless() : RenameTemporary();
    }

private:
    CommitResult LinkNameless() {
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

    CommitResult RenameTemporary() {
        // RENAME_NOREPLACE, or where the file system lacks it a new link and the temporary's removal:
        // either way an existing name is never replaced.
        const char* temporary = m_strTemporary.c_str();
        if (::renameat2(m_folder.Get(), temporary, m_folder.Get(), m_name.c_str(), RENAME_NOREPLACE) == 0) {
            m_bCommitted = true;
            return CommitResult::Done;
        }
        if (errno == EEXIST)
            return CommitResult::NameTaken;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return CommitResult::Failed;
        if (::linkat(m_folder.Get(), temporary, m_folder.Get(), m_name.c_str(), 0) != 0)
            return errno == EEXIST ? CommitResult::NameTaken : CommitResult::Failed;
        m_bCommitted = true;
        ::unlinkat(m_folder.Get(), temporary, 0);
        return CommitResult::Done;
    }

    UniqueFd m_folder;
    std::string m_name;
    UniqueFd m_file;
    std::string m_strTemporary;
    bool m_bCommitted = false;
};

bool AnonymousFilesUnsupported(int error) {
    // Kernels or file systems without O_TMPFILE answer with one of these.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

} // namespace

bool PosixFileSystem::IdentifyFolder(const std::string& path, std::string& resolved,
                                     FolderIdentity& identity) {
    resolved.clear();
    identity = FolderIdentity{};
    if (path.empty())
        return false;
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return false;
    resolved = real;
    std::free(real);
    // Identified as opened, so that the answer is about the very folder the resolved path reached.
    UniqueFd folder(::open(resolved.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.Valid()) {
        resolved.clear();
        return false;
    }
    struct statx info {};
    if (::statx(folder.Get(), "", AT_EMPTY_PATH,
                STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID | kStatxUniqueMountId, &info) == 0) {
        identity.device = (static_cast<std::uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
        identity.inode = info.stx_ino;
        // The unique id where the kernel has it: the older one is handed out again as soon as a
        // volume is unmounted, so one mounted in its place can carry the same number.
        if (info.stx_mask & (kStatxUniqueMountId | STATX_MNT_ID))
            identity.mountId = info.stx_mnt_id;
        if (info.stx_mask & STATX_BTIME)
            identity.bornNs =
                static_cast<std::int64_t>(info.stx_btime.tv_sec) * 1'000'000'000 + info.stx_btime.tv_nsec;
        return true;
    }
    struct stat plain {};
    if (::fstat(folder.Get(), &plain) != 0) {
        resolved.clear();
        return false;
    }
    identity.device = static_cast<std::uint64_t>(plain.st_dev);
    identity.inode = static_cast<std::uint64_t>(plain.st_ino);
    return true;
}

bool PosixFileSystem::ListDirectory(const std::string& path, std::vector<DirectoryEntry>& entries) {
    entries.clear();
    // O_NOFOLLOW: a subfolder swapped for a link after it was listed must not lead the walk elsewhere.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0 ||
            IsTemporaryName(item->d_name))
            continue;
        DirectoryEntry entry;
        entry.name = item->d_name;
        struct stat info {};
        if (::fstatat(dirFd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // removed since it was enumerated
            // A folder that can be read but not entered lists names it cannot say anything about:
            // taking them as gone would turn every file below into a deletion.
            complete = false;
            break;
        }
        std::int64_t changed = Nanoseconds(info.st_ctim);
        if (S_ISLNK(info.st_mode)) {
            // A link counts as the file it names; a link to a folder or to nothing is not entered.
            struct stat target {};
            if (::fstatat(dirFd, item->d_name, &target, 0) != 0) {
                if (!LeadsNowhere(errno)) {
                    complete = false;
                    break;
                }
                entry.type = EntryType::Other;
                entries.push_back(std::move(entry));
                continue;
            }
            if (!S_ISREG(target.st_mode)) {
                entry.type = EntryType::Other;
                entries.push_back(std::move(entry));
                continue;
            }
            info = target;
            changed = std::max(changed, Nanoseconds(info.st_ctim));
        }
        if (S_ISREG(info.st_mode))
            entry.type = EntryType::File;
        else if (S_ISDIR(info.st_mode))
            entry.type = EntryType::Directory;
        entry.modified = info.st_mtim.tv_sec;
        entry.changedNs = changed;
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
            file =
                std::make_unique<PosixNewFile>(std::move(folder), name, std::move(anonymous), std::string());
            return CreateResult::Created;
        }
        if (!AnonymousFilesUnsupported(errno))
            return CreateResult::Failed;
    }
    // Never under the target's name before it is complete: a process killed meanwhile would leave a
    // file cut short that every later cycle takes as in step.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string temporary = NewTemporaryName();
        UniqueFd hidden(::openat(folder.Get(), temporary.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (hidden.Valid()) {
            file = std::make_unique<PosixNewFile>(std::move(folder), name, std::move(hidden),
                                                  std::move(temporary));
            return CreateResult::Created;
        }
        if (errno != EEXIST)
            return CreateResult::Failed;
    }
    return CreateResult::Failed;
}

bool PosixFileSystem::IsTemporaryName(std::string_view name) {
    if (name.size() != kTemporaryPrefix.size() + kTemporarySuffixLength ||
        !name.starts_with(kTemporaryPrefix))
        return false;
    for (const char c : name.substr(kTemporaryPrefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool PosixFileSystem::Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool PosixFileSystem::MakeDirectory(const std::string& path) {
    return ::mkdir(path.c_str(), 0777) == 0;
}

std::size_t PosixFileSystem::RemoveStaleTemporaries(const std::string& root) {
    std::size_t removed = 0;
    // Paths, not open folders, wait their turn: a deep tree must not use up descriptors.
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        const std::string path = std::move(pending.back());
        pending.pop_back();
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            continue;
        }
        while (const dirent* item = ::readdir(dir)) {
            if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
                continue;
            struct stat info {};
            if (::fstatat(::dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(info.st_mode))
                pending.push_back((path == "/" ? "" : path) + "/" + item->d_name);
            else if (S_ISREG(info.st_mode) && IsTemporaryName(item->d_name) &&
                     ::unlinkat(::dirfd(dir), item->d_name, 0) == 0)
                ++removed;
        }
        ::closedir(dir);
    }
    return removed;
}

} // namespace platform

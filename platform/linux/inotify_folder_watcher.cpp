// The folder watcher on inotify: a recursive walk adds a watch per folder, the events of new folders add
// theirs, and a folder moved away or removed takes its subtree's watches with it.
#include "platform/linux/inotify_folder_watcher.h"

#include "platform/linux/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace platform {
namespace {

constexpr std::uint32_t kContentEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_ATTRIB | IN_MODIFY;
// IN_ONLYDIR with IN_DONT_FOLLOW refuses a link to a folder, even one put where a folder was between
// the listing and the watch. IN_EXCL_UNLINK: a file deleted while still open stops reporting.
constexpr std::uint32_t kFolderMask = kContentEvents | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;
// Only the root's own move needs a watch of its own; a subfolder's shows up in its parent.
constexpr std::uint32_t kRootMask = kFolderMask | IN_MOVE_SELF;

constexpr std::size_t kBufferSize = 64 * 1024;
// Enough for a burst without keeping timers and other fds waiting; the rest comes at the next wake.
constexpr int kMaxReadsPerWake = 16;

constexpr const char* kOutOfWatches = "no inotify watches left (fs.inotify.max_user_watches): changes in "
                                      "some folders are noticed only by the regular poll";

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct FreeDeleter {
    void operator()(char* text) const noexcept { std::free(text); }
};

bool IsDotOrDotDot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

int Severity(WatchCoverage coverage) {
    switch (coverage) {
    case WatchCoverage::Full:
        return 0;
    case WatchCoverage::Partial:
        return 1;
    case WatchCoverage::None:
        return 2;
    }
    return 2;
}

} // namespace

InotifyFolderWatcher::InotifyFolderWatcher(MessageLoop& loop, Options options)
    : m_loop(loop), m_options(options) {
    m_status.reason = "not started";
}

InotifyFolderWatcher::~InotifyFolderWatcher() {
    Release();
}

const char* InotifyFolderWatcher::RemoteFileSystemName(std::uint32_t magic) {
    struct Known {
        std::uint32_t magic;
        const char* name;
    };
    // The kernel's magic numbers (linux/magic.h and the file systems' own headers).
    static constexpr Known kRemote[] = {
        {0x00006969, "NFS"},   {0x0000517B, "SMB"},  {0xFF534D42, "CIFS"},   {0xFE534D42, "SMB2"},
        {0x65735546, "FUSE"},  {0x01021997, "9P"},   {0x00C36400, "Ceph"},   {0x5346414F, "AFS"},
        {0x6B414653, "AFS"},   {0x73757245, "Coda"}, {0x0BD00BD0, "Lustre"}, {0x01161970, "GFS2"},
        {0x7461636F, "OCFS2"}, {0x47504653, "GPFS"},
    };
    for (const Known& known : kRemote) {
        if (known.magic == magic)
            return known.name;
    }
    return nullptr;
}

FolderWatchStatus InotifyFolderWatcher::Start(const std::string& root, ChangeCallback onChange) {
    assert(onChange);
    Release();
    m_status = FolderWatchStatus{WatchCoverage::Full, {}};
    m_rootLost = false;

    // Resolved once, like the cycle's own walk: children are then watched by paths without links.
    const std::unique_ptr<char, FreeDeleter> resolved(::realpath(root.c_str(), nullptr));
    if (!resolved) {
        const int error = errno;
        Narrow(WatchCoverage::None, "cannot watch " + root + ": " + ErrnoText(error));
        return m_status;
    }
    m_root = resolved.get();

    m_inotify.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!m_inotify.Valid()) {
        const int error = errno;
        Narrow(WatchCoverage::None, "cannot watch " + m_root + ": " + ErrnoText(error) +
                                        (error == EMFILE ? " (fs.inotify.max_user_instances)" : ""));
        return m_status;
    }
    m_buffer.resize(kBufferSize);
    m_onChange = std::make_shared<ChangeCallback>(std::move(onChange));

    AddTree(m_root);
    if (!m_watchesByPath.contains(m_root)) {
        Narrow(WatchCoverage::None, "cannot watch " + m_root);
        Release();
        m_onChange.reset();
        return m_status;
    }
    m_loop.WatchFd(m_inotify.Get(), kFdReadable, [this](std::uint32_t) { OnReadable(); });
    return m_status;
}

FolderWatchStatus InotifyFolderWatcher::Status() const {
    return m_status;
}

void InotifyFolderWatcher::Stop() {
    Release();
    m_onChange.reset();
    m_status = FolderWatchStatus{WatchCoverage::None, "stopped"};
}

std::vector<std::string> InotifyFolderWatcher::WatchedFolders() const {
    std::vector<std::string> folders;
    folders.reserve(m_watchesByPath.size());
    for (const auto& [path, wd] : m_watchesByPath)
        folders.push_back(path);
    return folders;
}

void InotifyFolderWatcher::Release() {
    if (m_inotify.Valid()) {
        m_loop.UnwatchFd(m_inotify.Get());
        m_inotify.Reset(); // removes every watch with it
    }
    m_folders.clear();
    m_watchesByPath.clear();
    m_checkedDevices.clear();
}

void InotifyFolderWatcher::Narrow(WatchCoverage coverage, std::string reason) {
    // The first cause is the one worth a log line, unless a later one is worse.
    if (Severity(coverage) <= Severity(m_status.coverage))
        return;
    m_status.coverage = coverage;
    m_status.reason = std::move(reason);
}

void InotifyFolderWatcher::OnReadable() {
    bool changed = false;
    bool overflow = false;
    for (int reads = 0; reads < kMaxReadsPerWake && m_inotify.Valid() && !m_rootLost; ++reads) {
        const ssize_t got = ::read(m_inotify.Get(), m_buffer.data(), m_buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // EAGAIN: everything queued has been read
        // The kernel returns whole events only; the checks guard against a short or odd read anyway.
        std::size_t offset = 0;
        const std::size_t length = static_cast<std::size_t>(got);
        while (offset + sizeof(inotify_event) <= length && !m_rootLost) {
            inotify_event event;
            std::memcpy(&event, m_buffer.data() + offset, sizeof event);
            const std::size_t end = offset + sizeof event + event.len;
            if (end > length)
                break;
            const char* nameStart = m_buffer.data() + offset + sizeof event;
            const std::string_view name(nameStart, ::strnlen(nameStart, event.len));
            offset = end;
            if (event.mask & IN_Q_OVERFLOW) {
                overflow = true;
                changed = true;
                continue;
            }
            HandleEvent(event.wd, event.mask, name, changed);
        }
    }

    if (m_rootLost) {
        Release();
        changed = true;
    } else if (overflow) {
        Rescan();
    }
    if (!changed || !m_onChange)
        return;
    // Called last, from its own reference: it may Stop, Start again or destroy the watcher.
    const std::shared_ptr<ChangeCallback> onChange = m_onChange;
    (*onChange)();
}

void InotifyFolderWatcher::HandleEvent(int wd, std::uint32_t mask, std::string_view name, bool& changed) {
    const auto it = m_folders.find(wd);
    if (it == m_folders.end())
        return;                            // a watch already dropped; its last events may still come
    const std::string folder = it->second; // a copy: the maps change below
    const bool isRoot = folder == m_root;

    if (mask & (IN_IGNORED | IN_UNMOUNT | IN_MOVE_SELF)) {
        if (isRoot) {
            const char* what = (mask & IN_UNMOUNT) ? "was unmounted" : "was moved or removed";
            Narrow(WatchCoverage::None,
                   m_root + " " + what + "; changes are noticed only by the regular poll");
            m_rootLost = true;
            return;
        }
        if (mask & IN_UNMOUNT) {
            // The folder the volume covered is visible again and holds other folders.
            RemoveTree(folder);
            AddTree(folder);
            changed = true;
            return;
        }
        if (mask & IN_IGNORED)
            Forget(wd); // removed; its parent reported the deletion
        return;
    }
    // Events about the watched folder itself (its attributes) come to its parent's watch too.
    if (name.empty() || PosixFileSystem::IsTemporaryName(name))
        return;
    if (!(mask & kContentEvents))
        return;
    changed = true;
    if (!(mask & IN_ISDIR))
        return;
    const std::string path = folder + "/" + std::string(name);
    if (mask & (IN_MOVED_FROM | IN_DELETE))
        RemoveTree(path);
    // A folder moved within the tree is dropped with its old path above and watched again here under
    // the new one, so every path stays true.
    if (mask & (IN_CREATE | IN_MOVED_TO))
        AddTree(path);
}

void InotifyFolderWatcher::AddTree(const std::string& path) {
    // Each folder is watched before it is listed: what appears in it after the listing is an event,
    // what appeared before is in the listing.
    std::vector<std::string> pending{path};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        switch (AddFolder(folder)) {
        case AddResult::Added:
            ListSubfolders(folder, pending);
            break;
        case AddResult::OutOfWatches:
            return;
        case AddResult::Known: // the same folder reached again (a bind mount): its subtree is watched
        case AddResult::Gone:
        case AddResult::Failed:
            break;
        }
    }
}

InotifyFolderWatcher::AddResult InotifyFolderWatcher::AddFolder(const std::string& path) {
    const bool isRoot = path == m_root;
    const int wd = ::inotify_add_watch(m_inotify.Get(), path.c_str(), isRoot ? kRootMask : kFolderMask);
    if (wd < 0) {
        const int error = errno;
        const WatchCoverage lost = isRoot ? WatchCoverage::None : WatchCoverage::Partial;
        if (error == ENOSPC) {
            Narrow(lost, kOutOfWatches);
            return AddResult::OutOfWatches;
        }
        // Gone since it was seen, or replaced by a file or a link: nothing there to watch.
        if (error == ENOENT || error == ENOTDIR || error == ELOOP)
            return AddResult::Gone;
        Narrow(lost, "cannot watch " + path + ": " + ErrnoText(error));
        return AddResult::Failed;
    }

    const auto known = m_folders.find(wd);
    if (known != m_folders.end()) {
        if (known->second != path && !m_watchesByPath.contains(path)) {
            m_watchesByPath.erase(known->second);
            known->second = path;
            m_watchesByPath.emplace(path, wd);
        }
        return AddResult::Known;
    }
    if (m_options.maxWatches != 0 && m_folders.size() >= m_options.maxWatches) {
        ::inotify_rm_watch(m_inotify.Get(), wd);
        Narrow(isRoot ? WatchCoverage::None : WatchCoverage::Partial, kOutOfWatches);
        return AddResult::OutOfWatches;
    }
    // A path still held by an older watch belongs to a folder that is gone; its IN_IGNORED may not
    // have been read yet.
    const auto stale = m_watchesByPath.find(path);
    if (stale != m_watchesByPath.end()) {
        m_folders.erase(stale->second);
        stale->second = wd;
    } else {
        m_watchesByPath.emplace(path, wd);
    }
    m_folders.emplace(wd, path);
    return AddResult::Added;
}

void InotifyFolderWatcher::ListSubfolders(const std::string& path, std::vector<std::string>& pending) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return; // gone, or not readable: then the cycle cannot read it either
    UniqueDir dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return;
    }
    const int dirFd = ::dirfd(dir.get());

    struct stat folderInfo {};
    if (::fstat(dirFd, &folderInfo) == 0 && m_checkedDevices.insert(folderInfo.st_dev).second) {
        struct statfs fileSystem {};
        if (::fstatfs(dirFd, &fileSystem) == 0) {
            if (const char* remote = RemoteFileSystemName(static_cast<std::uint32_t>(fileSystem.f_type)))
                Narrow(WatchCoverage::Partial, path + " is on a " + remote +
                                                   " file system, which does not report changes made "
                                                   "elsewhere; those are noticed only by the regular poll");
        }
    }

    while (const dirent* entry = ::readdir(dir.get())) {
        if (IsDotOrDotDot(entry->d_name) || PosixFileSystem::IsTemporaryName(entry->d_name))
            continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            isFolder =
                ::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        if (isFolder)
            pending.push_back(path + "/" + entry->d_name);
    }
}

void InotifyFolderWatcher::RemoveTree(const std::string& path) {
    const auto drop = [this](std::map<std::string, int>::iterator it) {
        ::inotify_rm_watch(m_inotify.Get(), it->second); // EINVAL when the kernel dropped it already
        m_folders.erase(it->second);
        return m_watchesByPath.erase(it);
    };
    const auto self = m_watchesByPath.find(path);
    if (self != m_watchesByPath.end())
        drop(self);
    // Not a range from path itself: "a/b c" sorts between "a/b" and "a/b/x".
    const std::string prefix = path + "/";
    for (auto it = m_watchesByPath.lower_bound(prefix);
         it != m_watchesByPath.end() && it->first.starts_with(prefix);)
        it = drop(it);
}

void InotifyFolderWatcher::Forget(int wd) {
    const auto it = m_folders.find(wd);
    if (it == m_folders.end())
        return;
    const auto byPath = m_watchesByPath.find(it->second);
    if (byPath != m_watchesByPath.end() && byPath->second == wd)
        m_watchesByPath.erase(byPath);
    m_folders.erase(it);
}

void InotifyFolderWatcher::Rescan() {
    // Adding a watch to a folder already watched returns its descriptor, so the walk keeps what is
    // still there; whatever it did not reach is gone and its watch is removed.
    std::unordered_map<int, std::string> previous;
    previous.swap(m_folders);
    m_watchesByPath.clear();
    AddTree(m_root);
    for (const auto& [wd, path] : previous) {
        if (!m_folders.contains(wd))
            ::inotify_rm_watch(m_inotify.Get(), wd);
    }
    if (!m_watchesByPath.contains(m_root)) {
        Narrow(WatchCoverage::None, m_root + " cannot be watched any more; changes are noticed only by "
                                             "the regular poll");
        Release();
    }
}

} // namespace platform

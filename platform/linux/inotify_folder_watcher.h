// The folder watcher on inotify: one watch per folder, added as folders appear and dropped as they go,
// read through the message loop's fd watch so that it needs no thread of its own.
#pragma once

#include "platform/folder_watcher.h"
#include "platform/message_loop.h"
#include "platform/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

class InotifyFolderWatcher final : public FolderWatcher {
public:
    struct Options {
        // The most watches this watcher holds; a folder beyond it is treated as when the system's
        // limit (fs.inotify.max_user_watches) is reached. 0: only the system's limit.
        std::size_t maxWatches = 0;
    };

    explicit InotifyFolderWatcher(MessageLoop& loop) : InotifyFolderWatcher(loop, Options{}) {}
    InotifyFolderWatcher(MessageLoop& loop, Options options);
    // Loop thread only, and the loop must outlive the watcher.
    ~InotifyFolderWatcher() override;
    InotifyFolderWatcher(const InotifyFolderWatcher&) = delete;
    InotifyFolderWatcher& operator=(const InotifyFolderWatcher&) = delete;

    // The root's links are resolved once here; links below it are never followed. Changes to our own
    // download temporaries are not changes: the folder walks do not list them either.
    FolderWatchStatus Start(const std::string& root, ChangeCallback onChange) override;
    FolderWatchStatus Status() const override;
    void Stop() override;

    // The folders watched now, sorted, the root as Start resolved it. Loop thread only.
    std::vector<std::string> WatchedFolders() const;

    // The name of a file system that reports only the changes made through this machine (network and
    // FUSE file systems), from the magic number statfs gives; null for any other.
    static const char* RemoteFileSystemName(std::uint32_t magic);

private:
    enum class AddResult { Added, Known, Gone, OutOfWatches, Failed };

    void OnReadable();
    // Sets changed when the event is one the caller should hear about.
    void HandleEvent(int wd, std::uint32_t mask, std::string_view name, bool& changed);
    // Watches path and every folder below it; stops early when watches run out.
    void AddTree(const std::string& path);
    AddResult AddFolder(const std::string& path);
    // Queues the subfolders of a folder just watched, and checks a file system not seen before.
    void ListSubfolders(const std::string& path, std::vector<std::string>& pending);
    void RemoveTree(const std::string& path);
    void Forget(int wd);
    // After the kernel dropped events: watches what is there now and drops the rest.
    void Rescan();
    void Narrow(WatchCoverage coverage, std::string reason);
    // Closes the inotify fd and forgets every watch; the status stays.
    void Release();

    MessageLoop& m_loop;
    const Options m_options;
    UniqueFd m_inotify;
    std::string m_root;
    std::shared_ptr<ChangeCallback> m_onChange; // shared so that onChange may Stop or Start again
    FolderWatchStatus m_status;
    bool m_rootLost = false;

    std::unordered_map<int, std::string> m_folders; // by watch descriptor
    std::map<std::string, int> m_watchesByPath;     // sorted, so a moved folder's subtree is a range
    std::set<std::uint64_t> m_checkedDevices;       // file systems already checked for events
    std::vector<char> m_buffer;
};

} // namespace platform

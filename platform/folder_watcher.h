// Tells the program soon after something changes in the local folder, so local changes go to the server
// at once instead of waiting for the next poll. The poll stays: it alone sees the server's changes, and
// it covers whatever a watcher cannot see.
#pragma once

#include <functional>
#include <string>

namespace platform {

enum class WatchCoverage {
    Full,    // every folder below the root is watched
    Partial, // some changes are missed: watches ran out, a folder could not be watched, or the folder
             // is on a file system that does not report changes made from other machines
    None,    // nothing is watched: the folder is missing or cannot be watched at all
};

struct FolderWatchStatus {
    WatchCoverage coverage = WatchCoverage::None;
    // Empty when coverage is Full; otherwise one line for the log saying why, the first cause found.
    std::string reason;
};

class FolderWatcher {
public:
    using ChangeCallback = std::function<void()>;

    virtual ~FolderWatcher() = default;

    // Loop thread only. Watches root and every folder below it without following links, until Stop.
    // onChange runs on the loop thread after changes, several changes possibly coalesced into one
    // call; it must be cheap (schedule a timer, no more). It may call Stop. Starting again replaces
    // the previous watch.
    virtual FolderWatchStatus Start(const std::string& root, ChangeCallback onChange) = 0;

    // Loop thread only. Coverage can shrink after Start (watches run out for new folders, the root is
    // removed or moved away); onChange is called whenever that happens, so a caller that logs the
    // reason checks here from its callback.
    virtual FolderWatchStatus Status() const = 0;

    // Loop thread only. After it onChange is not called again. Idempotent.
    virtual void Stop() = 0;
};

} // namespace platform

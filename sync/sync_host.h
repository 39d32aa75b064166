// What a synchronisation cycle needs from the program around it: the settings, the activity log, the
// state it shows, the counters, the reminder pages, and the way to the server. The engine knows the
// program only through this, so it builds and is tested without the hub, the tray or the pages.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class Clock;
class HttpClient;
} // namespace platform

// The pages the engine asks the program to open in the browser, each at most once per 900 seconds.
enum class Reminder {
    OutOfDate,
    InvalidAccount,
    InvalidDirectory,
    SpaceExceeded,
};

// What the cycle is doing, for the status text and the tray's icon and animation.
enum class CycleState {
    Busy,  // logged in, working through the index
    Idle,  // the cycle ended well
    Error, // the cycle ended in a failure
};

enum class TransferKind { Upload, Download };

// Server deletions a cycle held back because they would empty all or most of the account.
struct HeldDeletions {
    std::size_t count = 0; // 0: nothing is held (any more)
    // Each top-level folder with how many of the files are below it; "" for files at the top.
    std::vector<std::pair<std::string, std::size_t>> folders;
};

// The user's word on held deletions.
enum class DeletionDecision {
    None,   // not given yet
    Delete, // carry them out
    Keep,   // keep the files: the next cycle downloads them again
};

// The file being moved, for the status page and the tray's tooltip.
struct TransferProgress {
    bool active = false; // false: nothing moves
    TransferKind kind = TransferKind::Upload;
    std::string path;
    std::uint64_t done = 0;
    std::uint64_t size = 0;
    double bytesPerSecond = 0;
    std::size_t index = 0; // "file index of count" in this cycle, from 1
    std::size_t count = 0;
};

// Every method may be called from any thread.
class SyncHost {
public:
    struct Settings {
        std::string username;
        std::string password;
        std::string directory;
        // Moves on whenever the folder or the account changes, so that a listing made under older
        // settings is never compared under newer ones.
        std::uint64_t generation = 0;
    };

    virtual ~SyncHost() = default;

    // One consistent copy of the settings.
    virtual Settings CopySettings() const = 0;
    // The generation alone, cheap enough to ask again in the middle of a cycle.
    virtual std::uint64_t SettingsGeneration() const = 0;

    virtual void Log(const std::string& message) = 0;
    virtual void SetCycleState(CycleState state) = 0;
    // An attempt to move a file, counted whether or not it succeeds; path is the last file shown.
    virtual void CountAttempt(TransferKind kind, const std::string& path) = 0;
    // Opens the reminder's page unless it was opened less than 900 seconds ago.
    virtual void Remind(Reminder reminder) = 0;
    // The server refused this version: the program ends.
    virtual void RequestExit() = 0;

    // The user paused synchronisation: a running cycle stops after its current file.
    virtual bool Paused() const = 0;
    // What the cycle holds back now; a count of 0 says nothing is held any more.
    virtual void HoldDeletions(const HeldDeletions& held) = 0;
    // The user's word on the held deletions since the last call, which consumes it.
    virtual DeletionDecision TakeDeletionDecision() = 0;
    // Files were left to settle: another cycle is wanted once delay has passed.
    virtual void RequestCycleAfter(std::chrono::milliseconds delay) = 0;
    // Called a few times a second at most while a file moves, and once with active false after.
    virtual void ReportProgress(const TransferProgress& progress) = 0;

    virtual platform::HttpClient& Http() = 0;
    virtual const platform::Clock& Clock() const = 0;
    virtual std::string ServerHost() const = 0;
    virtual std::uint16_t ServerPort() const = 0;
    // The service web site's host name, for the message that names where to upgrade.
    virtual std::string SiteHost() const = 0;
};

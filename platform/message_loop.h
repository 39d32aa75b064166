// The main thread's message loop: posted tasks, periodic timers by id and fd watches, in place of the
// window messages, SetTimer and the modal loop of a desktop dialog.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace platform {

inline constexpr std::uint32_t kFdReadable = 0x001; // same bits as EPOLLIN / EPOLLOUT
inline constexpr std::uint32_t kFdWritable = 0x004;

class MessageLoop {
public:
    using Task = std::function<void()>;
    using FdCallback = std::function<void(std::uint32_t events)>;
    // Runs before every wait; returns the longest the loop may sleep in ms (-1: no limit).
    using PrepareHook = std::function<int()>;

    virtual ~MessageLoop() = default;

    // Thread-safe. Tasks run on the loop thread in the order they were posted; a task posted by a
    // running task runs in the next batch.
    virtual void Post(Task task) = 0;

    // Loop thread only. A periodic timer; setting an id again replaces its timer and restarts the
    // period. A late timer fires once, however many periods it missed.
    virtual void SetTimer(unsigned id, std::chrono::milliseconds period, Task onTick) = 0;
    // Loop thread only; may be called from the timer's own callback. False when no such timer ran.
    virtual bool KillTimer(unsigned id) = 0;

    // Loop thread only. Watches an fd for kFdReadable / kFdWritable; ModifyFd changes the mask.
    virtual void WatchFd(int fd, std::uint32_t events, FdCallback callback) = 0;
    virtual void ModifyFd(int fd, std::uint32_t events) = 0;
    virtual void UnwatchFd(int fd) = 0;
    virtual void AddPrepareHook(PrepareHook hook) = 0;

    // Called on the loop thread when the process is asked to end (SIGINT, SIGTERM).
    virtual void SetTerminationHandler(Task handler) = 0;

    // Runs until Quit; returns the code given to Quit.
    virtual int Run() = 0;
    // Thread-safe.
    virtual void Quit(int code) = 0;
};

} // namespace platform

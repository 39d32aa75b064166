// The main thread's message loop on epoll: an eventfd wakes it for posted tasks, one timerfd per timer
// id, a signalfd turns SIGINT/SIGTERM into a call on the loop thread.
#pragma once

#include "platform/message_loop.h"
#include "platform/unique_fd.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread. main() calls it before any thread starts, so every
// thread inherits the mask and the signals wait for the loop's signalfd instead of killing the process.
void BlockTerminationSignals();

class EpollMessageLoop final : public MessageLoop {
public:
    // Throws std::system_error when the kernel refuses an epoll, eventfd or signalfd descriptor.
    EpollMessageLoop();
    ~EpollMessageLoop() override;
    EpollMessageLoop(const EpollMessageLoop&) = delete;
    EpollMessageLoop& operator=(const EpollMessageLoop&) = delete;

    void Post(Task task) override;
    // A period below 1 ms is taken as 1 ms: a zero timerfd period would disarm the timer.
    void SetTimer(unsigned id, std::chrono::milliseconds period, Task onTick) override;
    bool KillTimer(unsigned id) override;
    // The callback receives the epoll bits, so EPOLLERR (0x008) and EPOLLHUP (0x010) may come with
    // the requested ones. Watching an fd again replaces its mask and callback. The caller keeps
    // ownership of the fd and unwatches it before closing it.
    void WatchFd(int fd, std::uint32_t events, FdCallback callback) override;
    void ModifyFd(int fd, std::uint32_t events) override;
    void UnwatchFd(int fd) override;
    void AddPrepareHook(PrepareHook hook) override;
    void SetTerminationHandler(Task handler) override;
    int Run() override;
    // A Quit that comes before Run makes the next Run return at once.
    void Quit(int code) override;

private:
    struct Timer {
        UniqueFd fd;
        std::uint64_t token;
        std::shared_ptr<Task> onTick; // shared so a callback may replace or kill its own timer
    };
    struct Watch {
        std::uint64_t token;
        std::shared_ptr<FdCallback> callback;
    };
    // Epoll events carry a token rather than a pointer or fd: a source removed or replaced by an
    // earlier callback of the same wake-up then finds nothing and is skipped.
    struct Source {
        bool isTimer;
        unsigned timerId;
        int fd;
    };

    bool OnLoopThread() const;
    void Wake();
    int RunPrepareHooks();
    void Dispatch(std::uint64_t token, std::uint32_t events);
    void RunPostedTasks();
    void HandleSignals();
    void FireTimer(unsigned id, std::uint64_t token);
    void NotifyWatch(int fd, std::uint64_t token, std::uint32_t events);

    UniqueFd m_epoll;
    UniqueFd m_wake;
    UniqueFd m_signals;

    std::mutex m_tasksMutex;
    std::deque<Task> m_tasks; // guarded by m_tasksMutex

    std::atomic<bool> m_quitRequested{false};
    std::atomic<int> m_exitCode{0};
    std::atomic<std::thread::id> m_owner;
    bool m_running = false;

    // Loop thread only.
    std::uint64_t m_nextToken;
    std::map<unsigned, Timer> m_timers;
    std::unordered_map<int, Watch> m_watches;
    std::unordered_map<std::uint64_t, Source> m_sources;
    std::vector<std::shared_ptr<PrepareHook>> m_prepareHooks;
    std::shared_ptr<Task> m_terminationHandler;
};

} // namespace platform

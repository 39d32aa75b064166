// A message loop the test drives by hand: posted tasks run when the test says, timers fire on demand.
#pragma once

#include "platform/message_loop.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace testsupport {

class ManualMessageLoop final : public platform::MessageLoop {
public:
    void Post(Task task) override;
    void SetTimer(unsigned id, std::chrono::milliseconds period, Task onTick) override;
    bool KillTimer(unsigned id) override;
    void WatchFd(int, std::uint32_t, FdCallback) override {}
    void ModifyFd(int, std::uint32_t) override {}
    void UnwatchFd(int) override {}
    void AddPrepareHook(PrepareHook) override {}
    void SetTerminationHandler(Task handler) override { m_termination = std::move(handler); }
    // Runs posted tasks as they come until Quit, or until nothing arrives for the given idle time
    // (then returns -1), so a test that forgets to quit cannot hang.
    int Run() override;
    void Quit(int code) override;

    // Runs queued tasks, including those they post, until the queue is empty; returns how many ran.
    std::size_t RunPending();
    // Calls a timer's task as if its period had passed; false when no such timer is set.
    bool FireTimer(unsigned id);
    std::optional<std::chrono::milliseconds> TimerPeriod(unsigned id) const;
    void Terminate() const {
        if (m_termination)
            m_termination();
    }
    std::optional<int> QuitCode() const;

    std::chrono::milliseconds m_idleLimit{5000};

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_tasks;
    std::optional<int> m_quitCode;
    std::map<unsigned, std::pair<std::chrono::milliseconds, Task>> m_timers; // loop thread only
    Task m_termination;
};

} // namespace testsupport

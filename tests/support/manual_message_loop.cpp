// A message loop the test drives by hand: posted tasks run when the test says, timers fire on demand.
#include "tests/support/manual_message_loop.h"

namespace testsupport {

// The lock covers only the push. The notify after it wakes a Run blocked on another thread, so
// Post may be called from any thread.
void ManualMessageLoop::Post(Task task) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_all();
}

// Setting an id again replaces its period and task. Run never fires timers; only FireTimer calls
// them, and the map is read and written without the mutex.
void ManualMessageLoop::SetTimer(unsigned id, std::chrono::milliseconds period, Task onTick) {
    m_timers[id] = {period, std::move(onTick)};
}

bool ManualMessageLoop::KillTimer(unsigned id) {
    return m_timers.erase(id) > 0;
}

// The lock is held while checking the queue and released while a task runs, so the task may itself
// Post or Quit without a deadlock.
int ManualMessageLoop::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_quitCode) {
        if (m_tasks.empty()) {
            // wait_for returns false when the predicate still fails after m_idleLimit. With the
            // default, 5000 ms with no Post and no Quit gives -1.
            if (!m_wake.wait_for(lock, m_idleLimit, [this] { return !m_tasks.empty() || m_quitCode; }))
                return -1;
            continue;
        }
        Task task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
    // A Quit made before Run starts makes Run return at once, and tasks still queued are left
    // unrun.
    return *m_quitCode;
}

void ManualMessageLoop::Quit(int code) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quitCode = code;
    }
    m_wake.notify_all();
}

// Takes one task at a time under the lock and runs it unlocked, so tasks posted meanwhile join the
// same pass. A task that always posts another keeps this from ever returning.
std::size_t ManualMessageLoop::RunPending() {
    std::size_t count = 0;
    for (;;) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_tasks.empty())
                return count;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
        ++count;
    }
}

bool ManualMessageLoop::FireTimer(unsigned id) {
    const auto it = m_timers.find(id);
    if (it == m_timers.end())
        return false;
    Task task = it->second.second; // the task may kill or replace its own timer
    task();
    return true;
}

std::optional<std::chrono::milliseconds> ManualMessageLoop::TimerPeriod(unsigned id) const {
    const auto it = m_timers.find(id);
    if (it == m_timers.end())
        return std::nullopt;
    return it->second.first;
}

std::optional<int> ManualMessageLoop::QuitCode() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_quitCode;
}

} // namespace testsupport

// A Shell that records every target instead of starting a program.
#include "tests/support/recording_shell.h"

namespace testsupport {

bool RecordingShell::Open(const std::string& target) {
    bool result;
    {
        std::lock_guard lock(m_mutex);
        m_targets.push_back(target);
        result = m_result;
    }
    // The notify comes after the lock is released, so a woken WaitForCount can take m_mutex at
    // once.
    m_changed.notify_all();
    return result;
}

void RecordingShell::SetResult(bool result) {
    std::lock_guard lock(m_mutex);
    m_result = result;
}

std::vector<std::string> RecordingShell::Targets() const {
    std::lock_guard lock(m_mutex);
    return m_targets;
}

bool RecordingShell::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // The predicate also guards against spurious wakeups. It returns true at once when enough
    // targets were already recorded.
    return m_changed.wait_for(lock, timeout, [&] { return m_targets.size() >= count; });
}

} // namespace testsupport

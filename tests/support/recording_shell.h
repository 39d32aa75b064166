// A Shell that records every target instead of starting a program, for tests of what the client opens.
#pragma once

#include "platform/shell.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class RecordingShell final : public platform::Shell {
public:
    // Thread-safe. Records the target and answers what SetResult last set (true at first).
    bool Open(const std::string& target) override;

    // Makes later Open calls report a failed start, as when the opener program is missing.
    void SetResult(bool result);
    std::vector<std::string> Targets() const;
    // Waits until at least `count` targets were recorded; false when the timeout passes first.
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_targets; // guarded by m_mutex
    bool m_result = true;               // guarded by m_mutex
};

} // namespace testsupport

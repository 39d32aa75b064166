// Runs part of a test as another account of the machine (user and group 65534, no supplementary
// groups) in a forked child, to see what the client offers to other users. Only root can switch.
#pragma once

#include "tests/support/child_process.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

inline constexpr std::uint32_t kNobodyUser = 65534;

// Empty when this process can act as another user; otherwise why not, for GTEST_SKIP.
std::string OtherUserUnavailable();

class OtherUserProcess {
public:
    // The child's exit code when it could not become the other user.
    static constexpr int kCannotSwitch = 120;

    // Forks at once. The child becomes the other user and exits with what body returns. The test
    // process has threads: body may make only async-signal-safe calls, on data prepared before.
    explicit OtherUserProcess(const std::function<int()>& body);

    // The child's exit code; nullopt when it did not end within timeout, and it is then killed.
    std::optional<int> Wait(std::chrono::milliseconds timeout);

private:
    ChildProcess m_child; // killed and reaped with this object
};

// For a forked child, async-signal-safe: sends request to 127.0.0.1:port and counts the bytes the
// server sends before it closes. -1 when no connection could be made, -2 when the server neither
// answered nor closed within timeoutMs.
long RawExchange(std::uint16_t port, std::string_view request, int timeoutMs);

} // namespace testsupport

// Runs a message loop until a condition holds.
#include "tests/support/run_loop_until.h"

namespace testsupport {

bool RunLoopUntil(platform::MessageLoop& loop, const std::function<bool()>& done,
                  std::chrono::milliseconds deadline) {
    // An id no part of the program uses.
    constexpr unsigned kCheckTimer = 0x7E57;
    if (done())
        return true;
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool met = false;
    loop.SetTimer(kCheckTimer, std::chrono::milliseconds(5), [&] {
        met = done();
        if (met || std::chrono::steady_clock::now() > end)
            loop.Quit(0);
    });
    loop.Run();
    loop.KillTimer(kCheckTimer);
    return met;
}

} // namespace testsupport

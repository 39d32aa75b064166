// Worker threads when the system refuses a thread: the hub logs it and goes on, and the next tick tries
// again. The refusal is real: a child process is held to no more processes than its user already has.
#include "app/worker_threads.h"
#include "tests/app/app_fixture.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace {

using apptest::HubFixture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the child reports through its exit code.
enum ChildResult : int {
    kSurvived = 0,         // both refusals logged, the process went on, and the next tick ran its cycle
    kCannotStarve = 10,    // the limit does not stop threads here: nothing to test
    kEscaped = 11,         // the failure escaped from the start function
    kSyncNotLogged = 12,   // no "Could not start the synchronization thread: <reason>" line
    kConfigNotLogged = 13, // no "Could not start the configuration server thread: <reason>" line
    kNoRetry = 14,         // the tick after the limit was lifted ran no cycle
};

constexpr uid_t kNobody = 65534;

std::string Describe(int result) {
    switch (result) {
    case kSurvived:
        return "survived";
    case kEscaped:
        return "the failure escaped from the start function";
    case kSyncNotLogged:
        return "the synchronization thread's failure was not logged";
    case kConfigNotLogged:
        return "the configuration server thread's failure was not logged";
    case kNoRetry:
        return "the next tick ran no cycle";
    default:
        return result > 128 ? "ended by signal " + std::to_string(result - 128)
                            : "exit code " + std::to_string(result);
    }
}

// Runs body in a forked child and returns its exit code, or 128 + the signal that ended it. A child that
// has not ended by the deadline is killed.
int RunInChild(const std::function<int()>& body) {
    testsupport::ChildProcess child(body);
    if (const std::optional<int> exitCode = child.Wait(60s))
        return *exitCode;
    return child.Kill().value_or(-1);
}

// True when a log line starts with prefix and goes on with a reason.
bool Logged(HubFixture& hub, const std::string& prefix) {
    for (const std::string& line : hub.LogMessages()) {
        if (line.size() > prefix.size() && line.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

bool WaitFor(const std::atomic<int>& counter, int value) {
    const auto deadline = Clock::now() + 20s;
    while (counter.load() < value) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// In the child: no new process or thread may start until the soft limit is raised again. Root is exempt
// from the limit, so a root child first becomes an ordinary user.
bool Starve(rlimit& saved) {
    if (::geteuid() == 0 &&
        (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0))
        return false;
    if (::getrlimit(RLIMIT_NPROC, &saved) != 0)
        return false;
    const rlimit none{0, saved.rlim_max};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0)
        return false;
    try {
        std::thread([] {}).join();
        return false;
    } catch (const std::system_error&) {
        return true;
    }
}

TEST(WorkerThreads, AThreadThatCannotStartIsLoggedAndTheNextTickTriesAgain) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the child as another user whose process count the limit can hold";
    HubFixture hub;
    std::atomic<int> cycles{0};
    std::atomic<int> configServerRuns{0};
    hub.dlg->SetWorkers([&](CClientDlg&) { ++cycles; }, [&](CClientDlg&) { ++configServerRuns; });

    const int result = RunInChild([&]() -> int {
        rlimit saved{};
        if (!Starve(saved))
            return kCannotStarve;
        try {
            hub.dlg->WindowProc(WM_TIMER, kPollingTimerId, 0);
            StartConfigServerThread(hub.dlg.get());
        } catch (...) {
            return kEscaped;
        }
        if (!Logged(hub, "Could not start the synchronization thread: "))
            return kSyncNotLogged;
        if (!Logged(hub, "Could not start the configuration server thread: "))
            return kConfigNotLogged;
        if (::setrlimit(RLIMIT_NPROC, &saved) != 0)
            return kCannotStarve;
        try {
            hub.dlg->WindowProc(WM_TIMER, kPollingTimerId, 0);
        } catch (...) {
            return kEscaped;
        }
        return WaitFor(cycles, 1) ? kSurvived : kNoRetry;
    });
    if (result == kCannotStarve)
        GTEST_SKIP() << "this system starts threads beyond RLIMIT_NPROC for uid " << kNobody;
    EXPECT_EQ(Describe(result), Describe(kSurvived));
    EXPECT_EQ(cycles.load(), 0) << "the child's cycles ran in the child only";
}

} // namespace

// The epoll message loop run for real: posted tasks from many threads, timers, fd watches, prepare
// hooks, Quit and the termination signals.
#include "platform/linux/epoll_message_loop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kWatchdogTimer = 0xFFFF;

class EpollMessageLoopTest : public ::testing::Test {
protected:
    // Ends a run that would otherwise hang, as a failure rather than a stuck test.
    void ArmWatchdog(std::chrono::milliseconds limit = 10s) {
        m_loop.SetTimer(kWatchdogTimer, limit, [this] {
            ADD_FAILURE() << "the loop was still running at the deadline";
            m_loop.Quit(-1);
        });
    }

    platform::EpollMessageLoop m_loop;
};

struct Pipe {
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error("pipe2 failed");
        readEnd.Reset(fds[0]);
        writeEnd.Reset(fds[1]);
    }
    void Write(const std::string& text) const {
        ASSERT_EQ(::write(writeEnd.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    platform::UniqueFd readEnd;
    platform::UniqueFd writeEnd;
};

TEST_F(EpollMessageLoopTest, TasksFromManyThreadsKeepEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kTasksPerThread = 2000;
    std::vector<std::vector<int>> seen(kThreads); // loop thread only
    int total = 0;

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kTasksPerThread; ++i) {
                m_loop.Post([&, t, i] {
                    seen[static_cast<std::size_t>(t)].push_back(i);
                    if (++total == kThreads * kTasksPerThread)
                        m_loop.Quit(0);
                });
            }
        });
    }
    ArmWatchdog();
    EXPECT_EQ(m_loop.Run(), 0);
    for (auto& poster : posters)
        poster.join();

    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const auto& numbers = seen[static_cast<std::size_t>(t)];
        ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kTasksPerThread));
        for (int i = 0; i < kTasksPerThread; ++i)
            ASSERT_EQ(numbers[static_cast<std::size_t>(i)], i);
    }
}

TEST_F(EpollMessageLoopTest, TaskPostedByATaskRunsInTheNextBatch) {
    std::vector<std::string> order;
    m_loop.Post([&] {
        order.push_back("first");
        m_loop.Post([&] {
            order.push_back("posted by first");
            m_loop.Quit(0);
        });
    });
    m_loop.Post([&] { order.push_back("second"); });
    ArmWatchdog();
    EXPECT_EQ(m_loop.Run(), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "posted by first"}));
}

TEST_F(EpollMessageLoopTest, QuitLeavesTheRestOfTheBatchForTheNextRun) {
    std::vector<std::string> order;
    m_loop.Post([&] {
        order.push_back("a");
        m_loop.Quit(5);
    });
    m_loop.Post([&] {
        order.push_back("b");
        m_loop.Quit(6);
    });
    ArmWatchdog();
    EXPECT_EQ(m_loop.Run(), 5);
    EXPECT_EQ(order, std::vector<std::string>{"a"});
    EXPECT_EQ(m_loop.Run(), 6);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

TEST_F(EpollMessageLoopTest, TasksPostedAfterTheLoopStoppedAreKeptOrReleased) {
    auto loop = std::make_unique<platform::EpollMessageLoop>();
    loop->Quit(0);
    EXPECT_EQ(loop->Run(), 0); // a Quit before Run ends the run at once

    auto payload = std::make_shared<int>(42);
    int ran = 0;
    std::thread([&] { loop->Post([&ran, payload] { ran = *payload; }); }).join();
    EXPECT_EQ(payload.use_count(), 2);

    loop->Post([&] { loop->Quit(1); });
    EXPECT_EQ(loop->Run(), 1);
    EXPECT_EQ(ran, 42);
    EXPECT_EQ(payload.use_count(), 1);

    std::thread([&] { loop->Post([payload] {}); }).join();
    EXPECT_EQ(payload.use_count(), 2);
    loop.reset();
    EXPECT_EQ(payload.use_count(), 1);
}

TEST_F(EpollMessageLoopTest, SettingATimerAgainReplacesItsPeriod) {
    int slowTicks = 0;
    Clock::duration elapsed{};
    const auto start = Clock::now();
    m_loop.SetTimer(1, 10s, [&] { ++slowTicks; });
    m_loop.SetTimer(1, 100ms, [&] {
        elapsed = Clock::now() - start;
        m_loop.Quit(0);
    });
    ArmWatchdog(5s);
    EXPECT_EQ(m_loop.Run(), 0);
    EXPECT_EQ(slowTicks, 0);
    EXPECT_GE(elapsed, 95ms);
}

TEST_F(EpollMessageLoopTest, TimerKilledInItsOwnCallbackNeverFiresAgain) {
    int ticks = 0;
    m_loop.SetTimer(1, 20ms, [&] {
        ++ticks;
        EXPECT_TRUE(m_loop.KillTimer(1));
    });
    m_loop.SetTimer(2, 250ms, [&] { m_loop.Quit(0); });
    ArmWatchdog();
    EXPECT_EQ(m_loop.Run(), 0);
    EXPECT_EQ(ticks, 1);
    EXPECT_FALSE(m_loop.KillTimer(1));
    EXPECT_FALSE(m_loop.KillTimer(77));
}

TEST_F(EpollMessageLoopTest, TimerMayReplaceItselfFromItsCallback) {
    std::vector<std::string> ticks;
    m_loop.SetTimer(1, 20ms, [&] {
        ticks.push_back("original");
        m_loop.SetTimer(1, 30ms, [&] {
            ticks.push_back("replacement");
            m_loop.Quit(0);
        });
    });
    ArmWatchdog();
    EXPECT_EQ(m_loop.Run(), 0);
    EXPECT_EQ(ticks, (std::vector<std::string>{"original", "replacement"}));
}

TEST_F(EpollMessageLoopTest, LateTimerFiresOnce) {
    int ticks = 0;
    int ticksSeenAfterFirst = -1;
    m_loop.SetTimer(1, 20ms, [&] {
        if (++ticks == 1)
            m_loop.Post([&] {
                ticksSeenAfterFirst = ticks;
                m_loop.Quit(0);
            });
    });
    // Keeps the loop busy for about ten periods, so the timer is well overdue when it is read.
    m_loop.Post([] { std::this_thread::sleep_for(200ms); });
    ArmWatchdog();
    EXPECT_EQ(m_loop.Run(), 0);
    // One tick for the ten missed periods; a second only if another whole period passed meanwhile.
    EXPECT_GE(ticksSeenAfterFirst, 1);
    EXPECT_LE(ticksSeenAfterFirst, 2);
}

TEST_F(EpollMessageLoopTest, WatchedFdReportsDataWrittenByAnotherThread) {
    Pipe pipe;
    std::string received;
    std::uint32_t reported = 0;
    m_loop.WatchFd(pipe.readEnd.Get(), platform::kFdReadable, [&](std::uint32_t events) {
        reported = events;
        char buffer[16];
        const ssize_t got = ::read(pipe.readEnd.Get(), buffer, sizeof buffer);
        if (got > 0)
            received.append(buffer, static_cast<std::size_t>(got));
        m_loop.UnwatchFd(pipe.readEnd.Get());
        m_loop.Quit(0);
    });
    std::thread writer([&] { pipe.Write("ping"); });
    ArmWatchdog();
    EXPECT_EQ(m_loop.Run(), 0);
    writer.join();
    EXPECT_EQ(received, "ping");
    EXPECT_TRUE(reported & platform::kFdReadable);
}

TEST_F(EpollMessageLoopTest, ModifyFdChangesWhatIsWatched) {
    Pipe pipe;
    bool modified = false;
    int calls = 0;
    // A pipe's write end is always writable, but nothing is asked for yet.
    m_loop.WatchFd(pipe.writeEnd.Get(), 0, [&](std::uint32_t events) {
        ++calls;
        EXPECT_TRUE(modified) << "notified before being asked to";
        EXPECT_TRUE(events & platform::kFdWritable);
        m_loop.UnwatchFd(pipe.writeEnd.Get());
        m_loop.Quit(0);
    });
    m_loop.SetTimer(1, 50ms, [&] {
        m_loop.KillTimer(1);
        modified = true;
        m_loop.ModifyFd(pipe.writeEnd.Get(), platform::kFdWritable);
    });
    ArmWatchdog();
    EXPECT_EQ(m_loop.Run(), 0);
    EXPECT_EQ(calls, 1);
}

TEST_F(EpollMessageLoopTest, WatchRemovedByAnEarlierCallbackOfTheSameWakeUpIsNotCalled) {
    // Both pipes are readable before the loop waits, so one epoll_wait reports both.
    auto first = std::make_unique<Pipe>();
    auto second = std::make_unique<Pipe>();
    first->Write("1");
    second->Write("2");
    std::vector<std::unique_ptr<Pipe>> replacements;
    int calls = 0;
    bool replacementCalled = false;
    auto onReadable = [&](std::uint32_t) {
        ++calls;
        m_loop.UnwatchFd(first->readEnd.Get());
        m_loop.UnwatchFd(second->readEnd.Get());
        // The two new pipes take the four fd numbers just freed, so a watch on a reused number
        // must not receive the event that was reported for the old one.
        first.reset();
        second.reset();
        for (int i = 0; i < 2; ++i) {
            replacements.push_back(std::make_unique<Pipe>());
            m_loop.WatchFd(replacements.back()->readEnd.Get(), platform::kFdReadable,
                           [&](std::uint32_t) { replacementCalled = true; });
        }
        m_loop.Post([&] { m_loop.Quit(0); });
    };
    m_loop.WatchFd(first->readEnd.Get(), platform::kFdReadable, onReadable);
    m_loop.WatchFd(second->readEnd.Get(), platform::kFdReadable, onReadable);
    ArmWatchdog();
    EXPECT_EQ(m_loop.Run(), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(replacementCalled);
    for (const auto& pipe : replacements)
        m_loop.UnwatchFd(pipe->readEnd.Get());
}

TEST_F(EpollMessageLoopTest, QuitFromAnotherThreadEndsTheRun) {
    std::promise<void> running;
    m_loop.Post([&] { running.set_value(); });
    std::thread other([&] {
        running.get_future().wait();
        m_loop.Quit(7);
    });
    ArmWatchdog();
    EXPECT_EQ(m_loop.Run(), 7);
    other.join();
}

TEST_F(EpollMessageLoopTest, PrepareHooksRunBeforeEveryWaitAndBoundIt) {
    int unboundedCalls = 0;
    int boundedCalls = 0;
    m_loop.AddPrepareHook([&] {
        ++unboundedCalls;
        return -1;
    });
    // Nothing else will wake the loop: only the hook's 20 ms bound brings it back.
    m_loop.AddPrepareHook([&] {
        if (++boundedCalls == 4)
            m_loop.Quit(0);
        return 20;
    });
    ArmWatchdog();
    EXPECT_EQ(m_loop.Run(), 0);
    EXPECT_EQ(boundedCalls, 4);
    EXPECT_EQ(unboundedCalls, 4);
}

TEST_F(EpollMessageLoopTest, TerminationSignalsReachTheLoopThread) {
    // As main() does; every thread this test process starts from here on inherits the mask.
    platform::BlockTerminationSignals();

    struct Case {
        const char* name;
        int signal;
        bool withHandler;
        int expectedCode;
    };
    const Case kCases[] = {
        {"SIGTERM calls the handler", SIGTERM, true, 3},
        {"SIGINT calls the handler", SIGINT, true, 3},
        {"SIGTERM without a handler quits with 0", SIGTERM, false, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        platform::EpollMessageLoop loop;
        int handled = 0;
        std::thread::id handlerThread;
        if (c.withHandler) {
            loop.SetTerminationHandler([&] {
                ++handled;
                handlerThread = std::this_thread::get_id();
                loop.Quit(3);
            });
        }
        loop.Post([&] { ::kill(::getpid(), c.signal); });
        loop.SetTimer(kWatchdogTimer, 10s, [&] {
            ADD_FAILURE() << "the signal did not arrive";
            loop.Quit(-1);
        });
        EXPECT_EQ(loop.Run(), c.expectedCode);
        EXPECT_EQ(handled, c.withHandler ? 1 : 0);
        if (c.withHandler) {
            EXPECT_EQ(handlerThread, std::this_thread::get_id());
        }
        sigset_t pending;
        sigpending(&pending);
        EXPECT_FALSE(sigismember(&pending, c.signal)) << "the signal was left pending";
    }
}

int FdsWithoutCloexec() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            ++count;
    }
    return count;
}

TEST(EpollMessageLoopFds, EveryDescriptorIsCloseOnExec) {
    // Anything without CLOEXEC would be inherited by the opener and the browser it starts.
    const int before = FdsWithoutCloexec();
    platform::EpollMessageLoop loop;
    loop.SetTimer(1, 1s, [] {});
    loop.SetTimer(2, 1s, [] {});
    EXPECT_EQ(FdsWithoutCloexec(), before);
}

} // namespace

// The hub's handlers: the activity log, the tray commands, polling and the worker threads.
#include "app/worker_threads.h"
#include "resources/resource.h"
#include "tests/app/app_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace {

using apptest::HubFixture;
using namespace std::chrono_literals;

// Pins the process time zone to UTC for this object's lifetime, so the log's clock stamp is
// predictable. On destruction it restores the earlier TZ, or unsets it if there was none. tzset
// makes each change take effect.
class UtcZone {
public:
    UtcZone() {
        if (const char* tz = std::getenv("TZ"))
            m_saved = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~UtcZone() {
        if (m_saved)
            setenv("TZ", m_saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was unset, which the destructor tells apart from a TZ set to an empty value.
    std::optional<std::string> m_saved;
};

TEST(Log, StampIsFollowedDirectlyByTheMessage) {
    UtcZone utc;
    HubFixture hub;
    // Rounds 1,700,000,000 down to a whole day (86400 s), then adds 14 h, 3 min and 7 s, which is
    // 50,587 seconds past midnight. The stamp therefore reads <14:03:07>.
    hub.clock.Set(1'700'000'000 - (1'700'000'000 % 86400) + 14 * 3600 + 3 * 60 + 7); // 14:03:07 UTC
    hub.dlg->Log("Launching status page");
    EXPECT_EQ(hub.dlg->LogLines(), std::vector<std::string>{"<14:03:07>Launching status page"});
}

TEST(Log, KeepsTheNewest500Lines) {
    HubFixture hub;
    for (int i = 1; i <= 501; ++i)
        hub.dlg->Log("line " + std::to_string(i));
    const std::vector<std::string> messages = hub.LogMessages();
    ASSERT_EQ(messages.size(), 500u);
    EXPECT_EQ(messages.front(), "line 2");
    EXPECT_EQ(messages.back(), "line 501");
}

// Four threads log 100 lines each, 400 in all, which is below the 500-line cap. Any count short of
// 400 therefore means lines were lost, not trimmed.
TEST(Log, ManyThreadsLoseNoLine) {
    HubFixture hub;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&hub, t] {
            for (int i = 0; i < 100; ++i)
                hub.dlg->Log("thread " + std::to_string(t));
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(hub.dlg->LogLines().size(), 400u);
}

// Valid stored settings start polling, which gives the first log line. The published port 38123
// makes the status and preferences pages local URLs. The first three commands run while the folder
// exists. Once it is removed, Launch folder opens the invalid-directory page instead. Item 16 adds
// nothing, and no command quits the loop.
TEST(Commands, TrayCommandsReachTheirHandlers) {
    HubFixture hub;
    const std::string folder = hub.home.Join("sync");
    std::filesystem::create_directory(folder);
    hub.LoadStoredSettings("ann", "pw", folder);
    hub.dlg->PublishPort(38123);

    hub.dlg->PostMessage(WM_COMMAND, ID_TRAY_STATUS);
    hub.dlg->PostMessage(WM_COMMAND, ID_TRAY_PREFERENCES);
    hub.dlg->PostMessage(WM_COMMAND, ID_TRAY_LAUNCH_FOLDER);
    hub.loop.RunPending();
    std::filesystem::remove(folder);
    hub.dlg->PostMessage(WM_COMMAND, ID_TRAY_LAUNCH_FOLDER);
    hub.dlg->PostMessage(WM_COMMAND, 16); // the About item of a system menu: no effect
    hub.loop.RunPending();

    EXPECT_EQ(hub.shell.Targets(), (std::vector<std::string>{"http://localhost:38123/Status.htm",
                                                             "http://localhost:38123/Prefs.htm", folder + "/",
                                                             hub.Page("/msg_invaliddirectory.aspx")}));
    EXPECT_EQ(hub.LogMessages(), (std::vector<std::string>{"Starting polling thread", "Launching status page",
                                                           "Launching preferences page"}));
    EXPECT_FALSE(hub.loop.QuitCode());
}

// Exit makes DoModal return 0. The only trace in the log is the build line written at
// initialisation, and no line mentions Exit.
TEST(Commands, ExitEndsTheRunWithoutALogLine) {
    HubFixture hub;
    hub.dlg->PostMessage(WM_COMMAND, ID_TRAY_EXIT);
    EXPECT_EQ(hub.dlg->DoModal(), 0);
    EXPECT_EQ(hub.LogMessages().front(), "Starting Velmora Build #414");
    for (const std::string& line : hub.LogMessages())
        EXPECT_EQ(line.find("Exit"), std::string::npos);
}

TEST(Commands, TerminationSignalEndsTheRunLikeExit) {
    HubFixture hub;
    // Terminate is posted from another thread, as a signal handler would do it. DoModal returns 0
    // just as it does for Exit.
    std::thread signaller([&hub] { hub.loop.Post([&hub] { hub.loop.Terminate(); }); });
    EXPECT_EQ(hub.dlg->DoModal(), 0);
    signaller.join();
}

TEST(Startup, InitialisationLogsTheBuildAndLoadsSettingsOnce) {
    HubFixture hub;
    std::atomic<int> configServerRuns{0};
    // The sync worker is left empty. The config-server worker counts its runs, which happen on
    // another thread.
    hub.dlg->SetWorkers({}, [&](CClientDlg&) { ++configServerRuns; });
    hub.loop.Post([&hub] { hub.dlg->PostMessage(WM_CLOSE); });
    hub.dlg->DoModal();
    EXPECT_EQ(hub.dlg->Status().status, "Velmora needs credentials");
    const std::vector<std::string> log = hub.LogMessages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "Starting Velmora Build #414");
    EXPECT_EQ(log[1], "User configuration not set, launching preferences page");
    // Waits up to about five seconds (500 × 10 ms) for the config-server thread, then checks that
    // it ran exactly once.
    for (int i = 0; i < 500 && configServerRuns == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(configServerRuns, 1);
}

TEST(Polling, StartPollingArmsOneTimerAndTicksAtOnce) {
    HubFixture hub;
    EXPECT_EQ(hub.dlg->StartPolling(), S_OK);
    hub.dlg->PostMessage(WM_START_POLLING);
    // The first tick of each start, and the second start itself.
    EXPECT_EQ(hub.loop.RunPending(), 3u);
    // Polling repeats every 10 seconds.
    EXPECT_EQ(hub.loop.TimerPeriod(kPollingTimerId), std::chrono::milliseconds(10000));
    EXPECT_EQ(hub.LogMessages(),
              (std::vector<std::string>{"Starting polling thread", "Starting polling thread"}));
}

// The sync worker records the id of the thread it runs on. A WM_TIMER tick must run it on a thread
// other than the test's.
TEST(Polling, ATickRunsACycleOnItsOwnThread) {
    HubFixture hub;
    struct Shared {
        std::mutex mutex;
        std::condition_variable cycled;
        std::optional<std::thread::id> thread;
    };
    // Held in a shared_ptr that the worker copies, so the state outlives this scope even if the
    // worker thread finishes later.
    auto shared = std::make_shared<Shared>();
    hub.dlg->SetWorkers(
        [shared](CClientDlg&) {
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->thread = std::this_thread::get_id();
            }
            shared->cycled.notify_all();
        },
        {});
    hub.dlg->WindowProc(WM_TIMER, kPollingTimerId, 0);
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        ASSERT_TRUE(shared->cycled.wait_for(lock, 10s, [&] { return shared->thread.has_value(); }));
        EXPECT_NE(*shared->thread, std::this_thread::get_id());
    }
    // The worker lets go of the right to a cycle only after it is done with the hub.
    std::lock_guard<std::timed_mutex> done(g_syncMutex);
}

TEST(Polling, NoCycleStartsBeforePolling) {
    HubFixture hub;
    std::atomic<int> cycles{0};
    hub.dlg->SetWorkers([&](CClientDlg&) { ++cycles; }, {});
    hub.dlg->LoadSettings();
    hub.loop.RunPending();
    EXPECT_FALSE(hub.loop.TimerPeriod(kPollingTimerId));
    EXPECT_EQ(cycles, 0);
}

// While the first call is held inside its cycle, a second SyncThreadProc returns at once without
// running the worker. After release, a third call runs a second cycle, so the count ends at 2.
TEST(SyncThread, ATickDuringACycleEndsAtOnce) {
    HubFixture hub;
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    int cycles = 0;
    hub.dlg->SetWorkers(
        [&](CClientDlg&) {
            std::unique_lock<std::mutex> lock(mutex);
            ++cycles;
            inside = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        },
        {});
    std::thread first([&] { SyncThreadProc(hub.dlg.get()); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside; }));
    }
    EXPECT_EQ(SyncThreadProc(hub.dlg.get()), 1u); // returns without running a second cycle
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(cycles, 1);
        release = true;
    }
    changed.notify_all();
    first.join();
    SyncThreadProc(hub.dlg.get());
    EXPECT_EQ(cycles, 2);
}

// The first cycle throws. SyncThreadProc catches the exception and logs it once, and the next call
// runs the worker normally. Two calls thus give two cycles and a single log line.
TEST(SyncThread, AnExceptionIsLoggedOnceAndPollingGoesOn) {
    HubFixture hub;
    int cycles = 0;
    hub.dlg->SetWorkers(
        [&](CClientDlg&) {
            if (++cycles == 1)
                throw std::runtime_error("boom");
        },
        {});
    SyncThreadProc(hub.dlg.get());
    SyncThreadProc(hub.dlg.get());
    EXPECT_EQ(cycles, 2);
    EXPECT_EQ(hub.LogMessages(), std::vector<std::string>{"Sync thread threw exception"});
}

TEST(ConfigServerThread, AnExceptionIsLogged) {
    HubFixture hub;
    // The worker throws an int rather than a std::exception, and the thread still catches and logs
    // it.
    hub.dlg->SetWorkers({}, [](CClientDlg&) { throw 42; });
    ConfigServerThreadProc(hub.dlg.get());
    EXPECT_EQ(hub.LogMessages(), std::vector<std::string>{"Config server thread threw exception"});
}

} // namespace

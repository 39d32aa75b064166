// The spawning opener with a recording script in place of xdg-open: targets arrive verbatim, the
// opener starts with a clean signal state in its own session, and no child is left behind.
#include "platform/linux/spawn_shell.h"

#include "platform/linux/epoll_message_loop.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The source directory comes from the build, so the recorder script is found wherever the tests
// run from.
const std::string kRecorder = std::string(VELMORA_SOURCE_DIR) + "/tests/support/record_opener.sh";
// One timer id for every RunUntil call; it is killed after each run so the next call can set it
// again.
constexpr unsigned kPollTimer = 0xFFFE;

// Our children, running or not yet reaped, found through /proc without reaping any of them.
int ChildProcesses() {
    // A child that exited but was not reaped still lists this pid as parent, so zombies count too;
    // /proc entries without a stat file fail getline and are skipped.
    int count = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream statFile(entry.path() / "stat");
        std::string stat;
        if (!std::getline(statFile, stat))
            continue;
        // pid (comm) state ppid ...; comm may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        // rfind takes the last ')': for "12 (a) b) S 7 ..." the fields after it read state "S" and
        // parent "7".
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        std::string ppid;
        rest >> state >> ppid;
        if (ppid == self)
            ++count;
    }
    return count;
}

// A missing file gives an empty vector, which the waits below treat as nothing recorded yet.
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class SpawnShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before any thread starts; the openers inherit it.
        ::setenv("OPEN_LOG", m_log.c_str(), 1);
    }

    // Runs the loop until `done` holds, checking every 20 ms; false at the deadline.
    bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool met = false;
        // The check runs on the loop's own thread every 20 ms; the deadline is tested only while
        // done() is false, and met is read after Run returns.
        m_loop.SetTimer(kPollTimer, 20ms, [&] {
            if (done()) {
                met = true;
                m_loop.Quit(0);
            } else if (std::chrono::steady_clock::now() > deadline) {
                m_loop.Quit(1);
            }
        });
        m_loop.Run();
        // Killed here, not in the callback, so a later RunUntil can set the same id again.
        m_loop.KillTimer(kPollTimer);
        return met;
    }

    // Declared before m_log, whose initializer calls m_dir.Join; members are built in declaration
    // order.
    testsupport::TempDir m_dir;
    const std::string m_log = m_dir.Join("open.log");
    platform::EpollMessageLoop m_loop;
};

TEST_F(SpawnShellTest, TargetsReachTheOpenerVerbatimAndNoChildRemains) {
    // Spaces, quotes, backticks, a semicolon, percent escapes and non-ASCII bytes: any shell
    // expansion or splitting would change the recorded line.
    const std::vector<std::string> targets = {
        "https://www.velmora.example/msg_alreadyrunning.aspx?a=1&b=two%20words",
        "http://localhost:43125/Prefs.htm",
        m_dir.Join("My Shared  Folder/"),
        "/home/u/it's \"$HOME\" `id` ; rm x",
        "/home/u/Schreibtisch/Velmora \xc3\xbc",
    };
    platform::SpawnShell shell(m_loop, kRecorder);
    for (const auto& target : targets)
        EXPECT_TRUE(shell.Open(target)) << target;

    // Waiting for zero children as well checks that every opener was reaped, not only that it ran.
    EXPECT_TRUE(RunUntil([&] { return Lines(m_log).size() >= targets.size() && ChildProcesses() == 0; }))
        << "recorded " << Lines(m_log).size() << ", children left " << ChildProcesses();
    // The openers run side by side, so their lines may come in any order.
    auto recorded = Lines(m_log);
    // Both lists are sorted so only the multiset of targets is compared.
    auto expected = targets;
    std::sort(recorded.begin(), recorded.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recorded, expected);
}

TEST_F(SpawnShellTest, OpenFromOtherThreadsWhileTheLoopRuns) {
    platform::SpawnShell shell(m_loop, kRecorder);
    constexpr int kThreads = 4;
    constexpr int kOpensPerThread = 3;
    std::vector<std::thread> openers;
    for (int t = 0; t < kThreads; ++t) {
        // Open is called from these threads while the loop runs on the test thread; the threads
        // are joined only after the loop stops.
        openers.emplace_back([&, t] {
            for (int i = 0; i < kOpensPerThread; ++i)
                EXPECT_TRUE(shell.Open("/target/" + std::to_string(t) + "/" + std::to_string(i)));
        });
    }
    const bool done = RunUntil([&] {
        return Lines(m_log).size() >= static_cast<std::size_t>(kThreads * kOpensPerThread) &&
               ChildProcesses() == 0;
    });
    for (auto& opener : openers)
        opener.join();
    // Only the count is checked; the targets are distinct, so a lost or doubled call would show in
    // the total.
    EXPECT_TRUE(done) << "recorded " << Lines(m_log).size() << ", children left " << ChildProcesses();
}

TEST_F(SpawnShellTest, OpenerStartsWithCleanSignalsInItsOwnSessionWithoutOurStdin) {
    // The opener reports its own signal masks, session and stdin instead of opening anything. Perl,
    // not sh: dash clears an inherited signal mask itself and would hide a wrong one.
    const std::string probe = m_dir.Join("probe.pl");
    {
        std::ofstream script(probe);
        script << "#!/usr/bin/perl\n"
                  "open(my $log, '>>', $ENV{OPEN_LOG}) or die;\n"
                  "open(my $status, '<', '/proc/self/status') or die;\n"
                  "print $log grep { /^(SigBlk|SigIgn):/ } <$status>;\n"
                  "open(my $stat, '<', '/proc/self/stat') or die;\n"
                  "print $log 'stat: ', scalar(<$stat>);\n"
                  "print $log 'stdin: ', readlink('/proc/self/fd/0'), \"\\n\";\n";
    }
    ::chmod(probe.c_str(), 0755);

    // What the client's main thread has: SIGTERM blocked, and here also an ignored signal.
    sigset_t blocked;
    // Saved so the test thread's mask and SIGUSR2's handler can be restored right after Open.
    sigset_t previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    // SIGTERM is blocked only for this thread, but the ignored SIGUSR2 applies to the whole
    // process.
    struct sigaction ignore {};
    struct sigaction previousAction {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &ignore, &previousAction);

    platform::SpawnShell shell(m_loop, probe);
    const bool opened = shell.Open("/anything");
    ::sigaction(SIGUSR2, &previousAction, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ASSERT_TRUE(opened);
    // Four lines are expected: SigBlk, SigIgn, stat and stdin.
    ASSERT_TRUE(RunUntil([&] { return Lines(m_log).size() >= 4 && ChildProcesses() == 0; }));

    std::string sigBlk, sigIgn, stat, stdinTarget;
    for (const auto& line : Lines(m_log)) {
        // rfind with position 0 only matches at the start, so it is a prefix test.
        if (line.rfind("SigBlk:", 0) == 0)
            sigBlk = line.substr(7);
        else if (line.rfind("SigIgn:", 0) == 0)
            sigIgn = line.substr(7);
        else if (line.rfind("stat: ", 0) == 0)
            stat = line.substr(6);
        else if (line.rfind("stdin: ", 0) == 0)
            stdinTarget = line.substr(7);
    }
    // /proc reports the masks in hex; signal n is bit n-1, so on x86 Linux SIGUSR2 (12) is bit 11,
    // or 0x800.
    const unsigned long long blockedBits = std::strtoull(sigBlk.c_str(), nullptr, 16);
    const unsigned long long ignoredBits = std::strtoull(sigIgn.c_str(), nullptr, 16);
    EXPECT_EQ(blockedBits, 0u) << "SigBlk:" << sigBlk;
    EXPECT_EQ(ignoredBits & (1ull << (SIGUSR2 - 1)), 0u) << "SigIgn:" << sigIgn;
    EXPECT_EQ(stdinTarget, "/dev/null");

    // A session leader's session id is its own pid (fields: pid comm state ppid pgrp session ...).
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    // A session id equal to the opener's own pid means it is a session leader, and the next check
    // shows it is not the test's session.
    EXPECT_EQ(session, stat.substr(0, stat.find(' '))) << stat;
    EXPECT_NE(session, std::to_string(::getsid(0)));
}

TEST_F(SpawnShellTest, FailingOpenerIsReapedAndItsExitCodeLogged) {
    // "false" exits with code 1 at once, which the shell must log when it reaps the child.
    platform::SpawnShell shell(m_loop, "false");
    // Capture spans the loop run, because the exit is only logged once the child is reaped.
    testing::internal::CaptureStderr();
    const bool opened = shell.Open("https://www.velmora.example/");
    const bool reaped = RunUntil([] { return ChildProcesses() == 0; });
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(opened);
    EXPECT_TRUE(reaped);
    EXPECT_NE(logged.find("exited with code 1"), std::string::npos) << logged;
    EXPECT_NE(logged.find("https://www.velmora.example/"), std::string::npos) << logged;
}

TEST_F(SpawnShellTest, MissingOpenerFailsWithoutAChild) {
    // One name found through PATH and one absolute path; both must fail in Open itself and leave
    // no child.
    for (const std::string program : {"velmora-no-such-opener", "/nonexistent/folder/opener"}) {
        SCOPED_TRACE(program);
        platform::SpawnShell shell(m_loop, program);
        testing::internal::CaptureStderr();
        const bool opened = shell.Open("/some/folder");
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(opened);
        EXPECT_NE(logged.find("cannot start " + program), std::string::npos) << logged;
        EXPECT_EQ(ChildProcesses(), 0);
    }
}

TEST_F(SpawnShellTest, TargetsThatWouldBeReadAsOptionsAreRefused) {
    platform::SpawnShell shell(m_loop, kRecorder);
    // An empty target, two that begin with '-', and one with an embedded zero byte (length 4 keeps
    // the byte) must all be refused.
    for (const std::string& target : std::vector<std::string>{"", "--help", "-x", std::string("/a\0b", 4)}) {
        SCOPED_TRACE(target);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(shell.Open(target));
        // The captured messages are thrown away; only refusal and the absence of children matter
        // here.
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(ChildProcesses(), 0);
    // The recorder creates the log on its first run, so a missing log shows it never ran.
    EXPECT_FALSE(std::filesystem::exists(m_log));
}

} // namespace

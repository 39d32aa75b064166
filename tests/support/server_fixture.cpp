// Runs the built velmora-server for a test and stops it afterwards.
#include "tests/support/server_fixture.h"

#include "platform/ascii.h"

#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#ifndef VELMORA_SERVER_PATH
// With an empty path, Start throws at once instead of trying to run nothing.
#define VELMORA_SERVER_PATH ""
#endif

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Starting under the sanitizers on a busy machine can take a while.
constexpr auto kStartDeadline = std::chrono::seconds(30);
constexpr auto kStopGrace = std::chrono::seconds(10);

} // namespace

// Default options bring one account.
ServerFixture::ServerFixture() : ServerFixture(ServerFixtureOptions{}) {}

ServerFixture::ServerFixture(std::vector<ServerAccount> accounts)
    : m_strDataDir(m_temp.Join("data")), m_strLogPath(m_temp.Join("server.log")) {
    ServerFixtureOptions options;
    options.accounts = std::move(accounts);
    Start(options);
}

ServerFixture::ServerFixture(ServerFixtureOptions options)
    : m_strDataDir(m_temp.Join("data")), m_strLogPath(m_temp.Join("server.log")) {
    Start(options);
}

ServerFixture::~ServerFixture() {
    // A server that dies of a sanitizer's report, or does not end on SIGTERM, fails the test that used
    // it, even when the report came after the test's last request.
    const bool running = m_child.Pid() > 0;
    if (!Stop() && running)
        ADD_FAILURE() << "velmora-server did not exit cleanly when stopped";
    // The log is printed only when the test has already failed, so passing runs stay quiet.
    if (::testing::Test::HasFailure())
        std::fprintf(stderr, "--- velmora-server log ---\n%s--- end of log ---\n", Log().c_str());
}

std::string ServerFixture::Address() const {
    return "127.0.0.1:" + std::to_string(m_nPort);
}

void ServerFixture::Start(const ServerFixtureOptions& options) {
    const std::string binary = VELMORA_SERVER_PATH;
    if (binary.empty())
        throw std::runtime_error("this build does not know where velmora-server is");

    // Listening on port 0 lets the system pick a free port. The server must then report that port
    // as the first line of its standard output.
    std::vector<std::string> arguments{binary, "--listen", "127.0.0.1:0", "--data", m_strDataDir};
    for (const ServerAccount& account : options.accounts) {
        arguments.push_back("--account");
        arguments.push_back(account.name + ":" + account.password);
    }
    arguments.insert(arguments.end(), options.extraArguments.begin(), options.extraArguments.end());
    Pipe output = MakePipe();
    // The log receives the server's standard error. The file is truncated, so WaitForLog never
    // matches text from an earlier run.
    platform::UniqueFd log(::open(m_strLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!log.Valid())
        throw std::runtime_error("cannot open the server's log");
    ChildProgram program;
    program.arguments = std::move(arguments);
    program.standardOutput = output.writeEnd.Get();
    program.standardError = log.Get();
    m_child = ChildProcess(program);
    // The parent's copy of the write end is closed. Once the child closes its copy, the read sees
    // end of file instead of waiting out the deadline.
    output.writeEnd.Reset();

    const std::string line = ReadUntilNewline(output.readEnd.Get(), kStartDeadline);
    // The read end stays open while the server runs. If it were closed, any later write by the
    // server to standard output would fail.
    m_stdout = std::move(output.readEnd);

    const std::size_t end = line.find('\n');
    // A line without a newline gives no port. Port 0 is rejected as well, since it is not a port
    // anyone can connect to.
    const auto port = end == std::string::npos ? std::nullopt : platform::ParsePort(line.substr(0, end));
    if (!port || *port == 0) {
        // A throwing constructor skips the destructor, so the child is stopped and reaped here.
        Stop();
        throw std::runtime_error("velmora-server did not report its port; it said \"" + line +
                                 "\" and logged:\n" + Log());
    }
    m_nPort = *port;
}

std::string ServerFixture::Log() const {
    // A missing log file gives an empty string. The whole file is re-read on every call.
    std::ifstream in(m_strLogPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ServerFixture::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    // Text that is already present returns true even with a zero timeout. Otherwise the log is
    // polled every 10 ms.
    while (Log().find(text) == std::string::npos) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool ServerFixture::Stop() {
    // Without a running child, this returns the answer recorded by an earlier Stop, or false if
    // the child never started.
    if (m_child.Pid() <= 0)
        return m_bCleanExit;
    m_child.Signal(SIGTERM);
    const std::optional<int> exitCode = m_child.Wait(kStopGrace);
    // Only an exit code of 0 within the grace period counts as clean. A timeout (std::nullopt) or
    // any other code counts as not clean.
    m_bCleanExit = exitCode == 0;
    // Kill runs either way, so a server that ignored SIGTERM is still ended.
    m_child.Kill();
    m_stdout.Reset();
    return m_bCleanExit;
}

} // namespace testsupport

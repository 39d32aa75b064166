// Runs the built velmora-server for a test and stops it afterwards.
#include "tests/support/server_fixture.h"

#include "platform/ascii.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#ifndef VELMORA_SERVER_PATH
#define VELMORA_SERVER_PATH ""
#endif

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Starting under the sanitizers on a busy machine can take a while.
constexpr auto kStartDeadline = std::chrono::seconds(30);
constexpr auto kStopGrace = std::chrono::seconds(10);

} // namespace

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
    Stop();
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

    std::vector<std::string> arguments{binary, "--listen", "127.0.0.1:0", "--data", m_strDataDir};
    for (const ServerAccount& account : options.accounts) {
        arguments.push_back("--account");
        arguments.push_back(account.name + ":" + account.password);
    }
    arguments.insert(arguments.end(), options.extraArguments.begin(), options.extraArguments.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    platform::UniqueFd readEnd(pipeFds[0]);
    platform::UniqueFd writeEnd(pipeFds[1]);
    platform::UniqueFd log(::open(m_strLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!log.Valid() || !null.Valid())
        throw std::runtime_error("cannot open the server's log or /dev/null");

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the test process may have other threads.
        if (::dup2(null.Get(), 0) < 0 || ::dup2(writeEnd.Get(), 1) < 0 || ::dup2(log.Get(), 2) < 0)
            ::_exit(127);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        // Sockets and files the test holds open must not live on in the server.
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        static const char kExecFailed[] = "velmora-server: exec failed\n";
        [[maybe_unused]] const ssize_t ignored = ::write(2, kExecFailed, sizeof kExecFailed - 1);
        ::_exit(127);
    }
    m_pid = pid;
    writeEnd.Reset();

    std::string line;
    const auto deadline = Clock::now() + kStartDeadline;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd watch{readEnd.Get(), POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[64];
        const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    m_stdout = std::move(readEnd);

    const std::size_t end = line.find('\n');
    const auto port = end == std::string::npos ? std::nullopt : platform::ParsePort(line.substr(0, end));
    if (!port || *port == 0) {
        Stop();
        throw std::runtime_error("velmora-server did not report its port; it said \"" + line +
                                 "\" and logged:\n" + Log());
    }
    m_nPort = *port;
}

std::string ServerFixture::Log() const {
    std::ifstream in(m_strLogPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ServerFixture::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (Log().find(text) == std::string::npos) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool ServerFixture::Stop() {
    if (m_pid <= 0)
        return m_bCleanExit;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    pid_t reaped = 0;
    const auto deadline = Clock::now() + kStopGrace;
    while ((reaped = ::waitpid(m_pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (reaped == 0) {
        ::kill(m_pid, SIGKILL);
        while ((reaped = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) {
        }
        m_bCleanExit = false;
    } else {
        m_bCleanExit = reaped == m_pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    m_pid = -1;
    m_stdout.Reset();
    return m_bCleanExit;
}

} // namespace testsupport

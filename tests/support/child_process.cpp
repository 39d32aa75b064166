// Forks, starts, waits for and kills the child processes of tests.
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

// The test process's own environment, passed on when a program has no environment of its own.
extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// How often Wait checks whether the child has exited.
constexpr auto kPollStep = std::chrono::milliseconds(5);

// Pointers into each string's buffer plus the null terminator exec needs; texts must stay alive
// and unchanged while the pointers are used.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Returns 0 in the child and its pid in the parent; failure throws rather than returning a
// negative pid.
pid_t Fork() {
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    return pid;
}

} // namespace

Pipe MakePipe() {
    int fds[2];
    // O_CLOEXEC keeps the ends out of programs a child executes unless they are moved onto 0 to 2.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    return Pipe{platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

// The result may hold bytes after the first newline, since reads take up to 256 bytes; on timeout,
// end of file or error, whatever was read so far is returned.
std::string ReadUntilNewline(int fd, std::chrono::milliseconds timeout) {
    std::string text;
    const auto deadline = Clock::now() + timeout;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd watch{fd, POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        // EINTR retries; the next pass recomputes the time left from the fixed deadline.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// The same id is used for user and group; groups go first because once the uid is dropped the
// process may no longer change them, and geteuid confirms the switch.
bool SwitchUser(unsigned id) {
    const gid_t group = id;
    const uid_t user = id;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(group, group, group) == 0 &&
           ::setresuid(user, user, user) == 0 && ::geteuid() == user;
}

ChildProcess::ChildProcess(const std::function<int()>& body) {
    m_pid = Fork();
    if (m_pid == 0)
        ::_exit(body());
}

ChildProcess::ChildProcess(const ChildProgram& program) {
    // Everything the child needs is made before the fork: the test process may have other threads.
    std::vector<std::string> arguments = program.arguments;
    if (arguments.empty())
        throw std::invalid_argument("a child program needs at least its name");
    std::vector<char*> argv = Pointers(arguments);
    std::vector<std::string> environment = program.environment.value_or(std::vector<std::string>());
    std::vector<char*> envp = Pointers(environment);
    // An environment given, even an empty one, is used exactly; none given inherits the test's
    // environ.
    char** const childEnvironment = program.environment ? envp.data() : environ;
    const std::string execFailed = arguments[0] + ": exec failed\n";
    platform::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null.Valid())
        throw std::runtime_error("cannot open /dev/null");
    const int streams[3] = {program.standardInput, program.standardOutput, program.standardError};
    const char* const directory =
        program.workingDirectory.empty() ? nullptr : program.workingDirectory.c_str();
    const std::optional<unsigned> user = program.runAsUser;
    // Taken before the fork so the child can compare its parent later.
    const pid_t parent = ::getpid();

    m_pid = Fork();
    if (m_pid != 0)
        return;
    for (int stream = 0; stream < 3; ++stream) {
        // A negative stream means /dev/null; dup2 leaves 0 to 2 without close-on-exec, so they
        // survive exec.
        if (::dup2(streams[stream] >= 0 ? streams[stream] : null.Get(), stream) < 0)
            ::_exit(kCannotExecute);
    }
    // The test's signal mask and descriptors are not the program's business.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close_range(3, ~0U, 0);
    if (user && !SwitchUser(*user))
        ::_exit(kCannotSwitchUser);
    // After the switch, which would clear it; a parent that ended before this line is caught by the check.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(kCannotExecute);
    if (directory != nullptr && ::chdir(directory) != 0)
        ::_exit(kCannotEnterDirectory);
    ::execvpe(argv[0], argv.data(), childEnvironment);
    // Written straight to descriptor 2 with the message built before the fork, so no allocation
    // happens in the child.
    [[maybe_unused]] const ssize_t ignored = ::write(2, execFailed.data(), execFailed.size());
    ::_exit(kCannotExecute);
}

ChildProcess::~ChildProcess() {
    // Kills and reaps any child still running, so a child never outlives its object.
    Kill();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_exitCode(std::exchange(other.m_exitCode, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Kills and reaps this object's own child before taking over the other one.
        Kill();
        m_pid = std::exchange(other.m_pid, -1);
        m_exitCode = std::exchange(other.m_exitCode, std::nullopt);
    }
    return *this;
}

bool ChildProcess::Signal(int signal) const {
    // False when there is no child or kill fails.
    return m_pid > 0 && ::kill(m_pid, signal) == 0;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (m_pid <= 0)
        return m_exitCode;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG polls every 5 ms; a timeout returns nullopt and keeps the pid, so Wait or Kill
        // can be called again.
        const pid_t reaped = ::waitpid(m_pid, &status, WNOHANG);
        if (reaped == m_pid) {
            m_pid = -1;
            // A normal exit gives its status, a signal gives 128 plus its number: SIGKILL (9)
            // gives 137; later calls return this cached value.
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_exitCode;
        }
        if (reaped < 0 && errno != EINTR)
            return std::nullopt;
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(kPollStep);
    }
}

std::optional<int> ChildProcess::Kill() {
    if (m_pid <= 0)
        return m_exitCode;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // Cleared even when waitpid fails, leaving m_exitCode as it was.
    m_pid = -1;
    if (reaped > 0)
        m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_exitCode;
}

} // namespace testsupport

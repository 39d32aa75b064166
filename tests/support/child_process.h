// A child process of a test, owned: a function run in a forked copy of the test, or a program with the
// standard streams it is given. It is killed and reaped when the owner goes, so none outlives its test.
#pragma once

#include "platform/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A program to run and what it starts with.
struct ChildProgram {
    std::vector<std::string> arguments; // the first is the program: a path, or a name looked up in PATH
    // The whole environment; nullopt passes on the test's own.
    std::optional<std::vector<std::string>> environment;
    // Descriptors that become the program's standard input, output and error; -1 means /dev/null.
    int standardInput = -1;
    int standardOutput = -1;
    int standardError = -1;
    std::string workingDirectory; // empty: the test's own
    // Runs the program as this user and group, without supplementary groups (root only).
    std::optional<unsigned> runAsUser;
};

// Both ends of a pipe, closed on exec.
struct Pipe {
    platform::UniqueFd readEnd;
    platform::UniqueFd writeEnd;
};
// Throws std::runtime_error when the system refuses one.
Pipe MakePipe();

// Reads fd until a newline arrives, it ends, or timeout passes; everything read so far.
std::string ReadUntilNewline(int fd, std::chrono::milliseconds timeout);

// For a forked child, async-signal-safe: becomes user and group id with no supplementary groups.
bool SwitchUser(unsigned id);

class ChildProcess {
public:
    // Exit codes of a program's child that did not get as far as the program.
    static constexpr int kCannotSwitchUser = 125;
    static constexpr int kCannotEnterDirectory = 126;
    static constexpr int kCannotExecute = 127;

    // No child.
    ChildProcess() = default;
    // Forks at once; the child runs body and exits with what it returns, without exit handlers or the
    // test framework's teardown. The test process may have other threads: body should make only
    // async-signal-safe calls, on data prepared before. Throws std::runtime_error when fork fails.
    explicit ChildProcess(const std::function<int()>& body);
    // Starts program, with an empty signal mask and no other descriptors of the test. It is killed when
    // the thread that started it ends, so a test that dies leaves no program behind. Throws
    // std::runtime_error when fork fails; a program that cannot start ends with an exit code above.
    explicit ChildProcess(const ChildProgram& program);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The child's process id while it has not been reaped, else -1.
    pid_t Pid() const { return m_pid; }
    // False when the child has been reaped or the signal could not be sent.
    bool Signal(int signal) const;
    // The exit code, or 128 + the signal that ended it; nullopt while it still runs after timeout. Once
    // reaped, the same answer every time.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // Kills the child if it still runs and reaps it; the answer of Wait, or nullopt without a child.
    std::optional<int> Kill();

private:
    pid_t m_pid = -1;
    std::optional<int> m_exitCode;
};

} // namespace testsupport

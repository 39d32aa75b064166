// Starts the opener program with posix_spawnp and reaps it through a pidfd watched on the loop.
#include "platform/linux/spawn_shell.h"

#include "platform/message_loop.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

extern char** environ;

namespace platform {
namespace {

// Frees the spawn attributes and file actions however Open returns.
class SpawnSetup {
public:
    SpawnSetup() {
        m_attrOk = ::posix_spawnattr_init(&m_attr) == 0;
        m_actionsOk = ::posix_spawn_file_actions_init(&m_actions) == 0;
    }
    ~SpawnSetup() {
        if (m_attrOk)
            ::posix_spawnattr_destroy(&m_attr);
        if (m_actionsOk)
            ::posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The opener, and the browser it starts, must not inherit our blocked SIGTERM, any handler, our
    // session (a terminal's hang-up would end the browser) or our stdin.
    int Prepare() {
        if (!m_attrOk || !m_actionsOk)
            return ENOMEM;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        int rc = ::posix_spawnattr_setflags(
            &m_attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID));
        if (rc == 0)
            rc = ::posix_spawnattr_setsigmask(&m_attr, &none);
        if (rc == 0)
            rc = ::posix_spawnattr_setsigdefault(&m_attr, &all);
        if (rc == 0)
            rc = ::posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        return rc;
    }
    const posix_spawnattr_t* Attributes() const { return &m_attr; }
    const posix_spawn_file_actions_t* Actions() const { return &m_actions; }

private:
    posix_spawnattr_t m_attr{};
    posix_spawn_file_actions_t m_actions{};
    bool m_attrOk = false;
    bool m_actionsOk = false;
};

void ReportExit(const std::string& program, const std::string& target, int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "velmora: %s exited with code %d opening %s\n", program.c_str(),
                     WEXITSTATUS(status), target.c_str());
    else if (WIFSIGNALED(status))
        std::fprintf(stderr, "velmora: %s was ended by signal %d opening %s\n", program.c_str(),
                     WTERMSIG(status), target.c_str());
}

// Reaps one opener once its pidfd turns readable, which it does when the process has ended; false
// while it still runs.
bool Reap(pid_t pid, const std::string& program, const std::string& target) {
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0)
        return false;
    if (reaped == pid)
        ReportExit(program, target, status);
    return true;
}

} // namespace

SpawnShell::SpawnShell(MessageLoop& loop, std::string program)
    : m_loop(loop), m_program(std::move(program)) {}

bool SpawnShell::Open(const std::string& target) {
    if (target.empty() || target.find('\0') != std::string::npos || target[0] == '-') {
        std::fprintf(stderr, "velmora: not opening \"%s\": not an address or a folder path\n",
                     target.c_str());
        return false;
    }
    SpawnSetup setup;
    int rc = setup.Prepare();
    pid_t pid = -1;
    if (rc == 0) {
        std::string program = m_program;
        std::string argument = target;
        char* argv[] = {program.data(), argument.data(), nullptr};
        rc = ::posix_spawnp(&pid, m_program.c_str(), setup.Actions(), setup.Attributes(), argv, environ);
    }
    if (rc != 0) {
        std::fprintf(stderr, "velmora: cannot start %s to open %s: %s\n", m_program.c_str(), target.c_str(),
                     std::strerror(rc));
        return false;
    }

    // The child is ours until reaped, so its pid cannot be reused before then and the pidfd names it
    // even if it has already ended. No SIGCHLD handler: that would take exit statuses from anyone else
    // in the process who waits for a child.
    auto pidfd = std::make_shared<UniqueFd>(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd->Valid()) {
        // Kernels before 5.3 have no pidfd: one short-lived thread waits for this child instead.
        std::thread([pid, program = m_program, target] {
            int status = 0;
            pid_t reaped;
            do {
                reaped = ::waitpid(pid, &status, 0);
            } while (reaped < 0 && errno == EINTR);
            if (reaped == pid)
                ReportExit(program, target, status);
        }).detach();
        return true;
    }
    // Watches are the loop thread's; the pidfd stays readable until it is watched, so nothing is lost
    // while the task waits in the queue.
    MessageLoop& loop = m_loop;
    m_loop.Post([&loop, pidfd, pid, program = m_program, target] {
        const int fd = pidfd->Get();
        loop.WatchFd(fd, kFdReadable, [&loop, pidfd, pid, program, target](std::uint32_t) {
            if (Reap(pid, program, target))
                loop.UnwatchFd(pidfd->Get());
        });
    });
    return true;
}

} // namespace platform

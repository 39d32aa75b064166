// Runs part of a test as another account of the machine in a forked child.
#include "tests/support/other_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

// Empty when the effective uid is 0; otherwise a reason that names the current uid.
std::string OtherUserUnavailable() {
    if (::geteuid() != 0)
        return "acting as another user needs root; this test runs as uid " + std::to_string(::geteuid());
    return {};
}

// The lambda is the child's body in the forked process and reaches body by reference.
OtherUserProcess::OtherUserProcess(const std::function<int()>& body)
    : m_child([&body] {
          // A failed switch exits with kCannotSwitch instead of running body with this process's
          // rights.
          if (!SwitchUser(kNobodyUser))
              return kCannotSwitch;
          // After the switch, which would clear it.
          ::prctl(PR_SET_PDEATHSIG, SIGKILL);
          return body();
      }) {}

std::optional<int> OtherUserProcess::Wait(std::chrono::milliseconds timeout) {
    const std::optional<int> exitCode = m_child.Wait(timeout);
    // On time-out the child is killed so it cannot outlive the test; nullopt tells the caller it
    // never finished.
    if (!exitCode)
        m_child.Kill();
    return exitCode;
}

// Works on a raw fd with a stack buffer and closes it on every path before returning.
long RawExchange(std::uint16_t port, std::string_view request, int timeoutMs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // closed on us: what came back still tells
        sent += static_cast<std::size_t>(n);
    }
    // received counts bytes until an orderly close (recv 0) or an error. A poll that times out
    // replaces the total with -2 even after data came: 120 bytes followed by silence gives -2.
    long received = 0;
    char buffer[4096];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        // Each poll waits the full timeoutMs afresh, so a server that sends bytes slowly can
        // stretch the exchange well past timeoutMs in total.
        const int polled = ::poll(&ready, 1, timeoutMs);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0) {
            received = -2;
            break;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        received += n;
    }
    ::close(fd);
    return received;
}

} // namespace testsupport

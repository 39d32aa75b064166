// A connected TCP socket with a bounded connect and an idle time-out on every send and receive.
#include "platform/linux/tcp_stream.h"

#include "platform/http.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// With the GNU strerror_r, the returned pointer is used rather than the buffer.
std::string ErrorText(int error) {
    char buffer[256];
    // The GNU variant returns the message, which may or may not be in buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

// Past deadlines give 0, so poll returns at once. Values beyond int's range are capped, since poll
// takes its time-out in int milliseconds.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Polls one descriptor until an event or the deadline; false on time-out. EINTR restarts with what is left.
bool PollUntil(int fd, short events, Clock::time_point deadline, short& revents) {
    while (true) {
        pollfd entry{fd, events, 0};
        // The time left is recomputed on each pass, so an EINTR restart does not extend the
        // deadline.
        const int result = ::poll(&entry, 1, RemainingMs(deadline));
        if (result > 0) {
            revents = entry.revents;
            return true;
        }
        if (result == 0)
            return false;
        if (errno != EINTR)
            throw InternetException("waiting on a connection failed: " + ErrorText(errno), errno);
    }
}

} // namespace

TcpStream::TcpStream(UniqueFd fd, std::chrono::milliseconds idleTimeout, std::string label)
    : m_fd(std::move(fd)), m_idleTimeout(idleTimeout), m_strLabel(std::move(label)) {}

TcpStream TcpStream::Connect(const std::string& host, std::uint16_t port,
                             std::chrono::milliseconds connectTimeout,
                             std::chrono::milliseconds idleTimeout) {
    // IPv6 literals are bracketed in messages: "::1" and port 80 give "[::1]:80".
    std::string label =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    // One deadline covers every address that will be tried.
    const Clock::time_point deadline = Clock::now() + connectTimeout;

    // No AI_ADDRCONFIG: on a machine with only a loopback interface it would hide 127.0.0.1.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is always passed as a decimal string, so no service lookup is needed.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) {
        // errno is meaningful only for EAI_SYSTEM; other failures carry code 0.
        const int error = resolved == EAI_SYSTEM ? errno : 0;
        throw InternetException("cannot resolve \"" + host + "\": " +
                                    (resolved == EAI_SYSTEM ? ErrorText(errno) : ::gai_strerror(resolved)),
                                error);
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    std::size_t count = 0;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
        ++count;

    int lastError = 0;
    bool timedOut = false;
    std::size_t index = 0;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next, ++index) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            timedOut = true;
            break;
        }
        // The time left is split evenly over the addresses not yet tried. With 15000 ms and 3
        // addresses the first gets 5000 ms. If it fails at once, the second gets half of what
        // remains.
        const Clock::time_point attemptDeadline = Clock::now() + left / static_cast<long>(count - index);
        // The socket is non-blocking, so the connect can be bounded by poll rather than the
        // kernel's own time-out.
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd.Valid()) {
            lastError = errno;
            timedOut = false;
            continue;
        }
        int error = 0;
        if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            // An in-progress connect ends when the socket turns writable. SO_ERROR then tells
            // success from failure.
            if (error == EINPROGRESS || error == EINTR) {
                short revents = 0;
                // A time-out on one address moves on to the next. It is reported as a time-out
                // only if no later attempt ends otherwise.
                if (!PollUntil(fd.Get(), POLLOUT, attemptDeadline, revents)) {
                    lastError = ETIMEDOUT;
                    timedOut = true;
                    continue;
                }
                socklen_t size = sizeof error;
                if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                    error = errno;
            }
        }
        // Clearing timedOut makes the final message describe the last attempt's error rather than
        // an earlier time-out.
        if (error != 0) {
            lastError = error;
            timedOut = false;
            continue;
        }
        // We assemble whole requests ourselves; Nagle would only hold back the last piece.
        const int one = 1;
        ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return TcpStream(std::move(fd), idleTimeout, std::move(label));
    }

    // If the overall deadline ran out, or the last attempt timed out, a time-out is reported.
    // Otherwise refusal is reported specially, and anything else is reported with its system text.
    if (timedOut)
        throw InternetException("connecting to " + label + " timed out after " +
                                    std::to_string(connectTimeout.count()) + " ms",
                                ETIMEDOUT);
    if (lastError == ECONNREFUSED)
        throw InternetException("connection to " + label + " refused", lastError);
    throw InternetException("cannot connect to " + label + ": " + ErrorText(lastError), lastError);
}

bool TcpStream::Wait(short events, const char* doing, Clock::time_point deadline) const {
    // Each wait restarts the idle window, so the idle time-out measures time without progress, not
    // total time.
    const Clock::time_point idleDeadline = Clock::now() + m_idleTimeout;
    short revents = 0;
    if (PollUntil(m_fd.Get(), events, std::min(idleDeadline, deadline), revents))
        return true;
    // Returns false only when the caller's deadline came first. For example, with 60000 ms idle
    // and a deadline 20 s away, poll waits 20 s and returns false. An idle expiry throws
    // ETIMEDOUT.
    if (deadline < idleDeadline)
        return false;
    throw InternetException(std::string(doing) + " " + m_strLabel + " timed out after " +
                                std::to_string(m_idleTimeout.count()) + " ms without progress",
                            ETIMEDOUT);
}

// Sends both buffers with gathered sendmsg calls until every byte has gone. Empty pieces are
// skipped, and a null second piece is fine when its length is 0.
void TcpStream::SendAll(const void* first, std::size_t firstLength, const void* second,
                        std::size_t secondLength) {
    iovec pieces[2] = {{const_cast<void*>(first), firstLength}, {const_cast<void*>(second), secondLength}};
    std::size_t current = 0;
    while (current < 2) {
        if (pieces[current].iov_len == 0) {
            ++current;
            continue;
        }
        msghdr message{};
        // Only the pieces not yet fully sent are handed to sendmsg.
        message.msg_iov = pieces + current;
        message.msg_iovlen = 2 - current;
        // MSG_NOSIGNAL: a server that closes early must cost us an error, not the process (SIGPIPE).
        const ssize_t sent = ::sendmsg(m_fd.Get(), &message, MSG_NOSIGNAL);
        if (sent < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                Wait(POLLOUT, "sending to");
                continue;
            }
            if (error == EPIPE || error == ECONNRESET)
                throw InternetException("the connection to " + m_strLabel + " was closed while sending",
                                        error);
            throw InternetException("sending to " + m_strLabel + " failed: " + ErrorText(error), error);
        }
        // Partial sends advance the pieces. A send can finish the first piece and run into the
        // second.
        auto left = static_cast<std::size_t>(sent);
        while (left > 0) {
            const std::size_t step = left < pieces[current].iov_len ? left : pieces[current].iov_len;
            pieces[current].iov_base = static_cast<char*>(pieces[current].iov_base) + step;
            pieces[current].iov_len -= step;
            left -= step;
            if (pieces[current].iov_len == 0)
                ++current;
        }
    }
}

std::optional<std::size_t> TcpStream::Receive(void* buffer, std::size_t capacity,
                                              Clock::time_point deadline) {
    while (true) {
        // recv returns 0 when the peer has closed its side, which Fill reports as the end.
        const ssize_t received = ::recv(m_fd.Get(), buffer, capacity, 0);
        if (received >= 0)
            return static_cast<std::size_t>(received);
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // Returns nullopt only when the caller's deadline passes with nothing received; the
            // idle time-out throws inside Wait.
            if (!Wait(POLLIN, "waiting for", deadline))
                return std::nullopt;
            continue;
        }
        if (error == ECONNRESET)
            throw InternetException("the connection to " + m_strLabel + " was reset", error);
        throw InternetException("receiving from " + m_strLabel + " failed: " + ErrorText(error), error);
    }
}

bool TcpStream::IsIdle() const {
    pollfd entry{m_fd.Get(), POLLIN | POLLRDHUP, 0};
    // A stream is idle when nothing is readable and the peer has not hung up. A pending byte, a
    // close or a poll error all make it not idle.
    return ::poll(&entry, 1, 0) == 0;
}

} // namespace platform

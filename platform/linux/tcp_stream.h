// A connected TCP socket with time-outs: a bounded connect, and an idle time-out on every wait to send or
// receive, so that a silent server cannot hold the caller for ever. Failures raise InternetException.
#pragma once

#include "platform/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

class TcpStream {
public:
    using Clock = std::chrono::steady_clock;

    // Resolves host (a name or an IPv4/IPv6 literal) and tries its addresses in turn until one accepts,
    // all within connectTimeout; each address gets an equal share of what is left.
    static TcpStream Connect(const std::string& host, std::uint16_t port,
                             std::chrono::milliseconds connectTimeout, std::chrono::milliseconds idleTimeout);

    TcpStream(TcpStream&&) noexcept = default;
    TcpStream& operator=(TcpStream&&) noexcept = default;

    // Sends all of first, then all of second, in as few system calls as the socket allows.
    void SendAll(const void* first, std::size_t firstLength, const void* second = nullptr,
                 std::size_t secondLength = 0);
    // At least one byte, or 0 when the peer has closed its side; nullopt when deadline came before any
    // byte did (the idle time-out raises when it comes first). Bytes already there are returned even past
    // the deadline: the caller judges them.
    std::optional<std::size_t> Receive(void* buffer, std::size_t capacity, Clock::time_point deadline);
    // True while the peer has neither sent anything nor closed: an idle kept connection is only worth
    // reusing then.
    bool IsIdle() const;

    // "host:port" as used in error messages.
    const std::string& Label() const noexcept { return m_strLabel; }
    int Fd() const noexcept { return m_fd.Get(); }

private:
    TcpStream(UniqueFd fd, std::chrono::milliseconds idleTimeout, std::string label);
    // Waits until the socket is ready for events, or throws after the idle time-out; false when deadline
    // came first.
    bool Wait(short events, const char* doing, Clock::time_point deadline = Clock::time_point::max()) const;

    UniqueFd m_fd;
    std::chrono::milliseconds m_idleTimeout;
    std::string m_strLabel;
};

} // namespace platform

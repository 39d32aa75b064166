// A slow link in front of a local server, for watching transfers while they move.
#include "tests/support/throttled_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace testsupport {

namespace {

platform::UniqueFd Listen(std::uint16_t& port) {
    platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!socket.Valid() || ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.Get(), 16) != 0 ||
        ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return platform::UniqueFd();
    port = ntohs(address.sin_port);
    return socket;
}

platform::UniqueFd Connect(std::uint16_t port) {
    platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (!socket.Valid() ||
        ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return platform::UniqueFd();
    return socket;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

} // namespace

ThrottledRelay::ThrottledRelay(const Options& options) : m_options(options) {
    std::uint16_t port = 0;
    m_listener = Listen(port);
    if (!m_listener.Valid())
        return;
    m_port = port;
    m_acceptor = std::thread([this] { Accept(); });
}

ThrottledRelay::~ThrottledRelay() {
    m_stopping = true;
    // Shutting a socket down wakes the thread blocked on it; the fds are closed only after the joins.
    if (m_listener.Valid())
        ::shutdown(m_listener.Get(), SHUT_RDWR);
    if (m_acceptor.joinable())
        m_acceptor.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const platform::UniqueFd& socket : m_sockets)
        ::shutdown(socket.Get(), SHUT_RDWR);
    for (std::thread& pump : m_pumps)
        pump.join();
}

void ThrottledRelay::Accept() {
    while (!m_stopping) {
        platform::UniqueFd client(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.Valid()) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // shut down
        }
        platform::UniqueFd server = Connect(m_options.upstreamPort);
        if (!server.Valid())
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
        const int toServer = server.Get();
        const int toClient = client.Get();
        m_sockets.push_back(std::move(client));
        m_sockets.push_back(std::move(server));
        m_pumps.emplace_back([this, toClient, toServer] {
            Pump(toClient, toServer, m_options.bytesPerSecond, std::chrono::milliseconds(0));
        });
        m_pumps.emplace_back(
            [this, toClient, toServer] { Pump(toServer, toClient, 0, m_options.answerDelay); });
    }
}

void ThrottledRelay::Pump(int from, int to, std::size_t bytesPerSecond, std::chrono::milliseconds delay) {
    constexpr std::size_t kPiece = 16 * 1024;
    char buffer[kPiece];
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t passed = 0;
    while (!m_stopping) {
        if (bytesPerSecond > 0) {
            // Sleep until the bytes passed so far are within the rate.
            const auto due = start + std::chrono::microseconds(passed * 1000000 / bytesPerSecond);
            std::this_thread::sleep_until(due);
        }
        const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (delay.count() > 0)
            std::this_thread::sleep_for(delay);
        if (!WriteAll(to, buffer, static_cast<std::size_t>(got)))
            break;
        passed += static_cast<std::uint64_t>(got);
    }
    // The other side sees the end too, as it would through a real link.
    ::shutdown(to, SHUT_WR);
}

} // namespace testsupport

// A slow link in front of a local server, for watching transfers while they move.
#include "tests/support/throttled_relay.h"

#include "tests/support/loopback_socket.h"

#include <sys/socket.h>

#include <cerrno>

namespace testsupport {

ThrottledRelay::ThrottledRelay(const Options& options) : m_options(options) {
    std::uint16_t port = 0;
    m_listener = ListenOnLoopback(16, port);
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
        platform::UniqueFd server = ConnectToLoopback(m_options.upstreamPort);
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
        if (!SendAll(to, std::string_view(buffer, static_cast<std::size_t>(got))))
            break;
        passed += static_cast<std::uint64_t>(got);
    }
    // The other side sees the end too, as it would through a real link.
    ::shutdown(to, SHUT_WR);
}

} // namespace testsupport

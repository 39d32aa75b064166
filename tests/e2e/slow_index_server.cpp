// The slow-index server: a thread per connection, requests told apart by their deciphered request block.
#include "tests/e2e/slow_index_server.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/loopback_socket.h"

#include "tests/tools/protocol_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace e2e {

namespace {

// Each request body starts with a 128-byte block that Serve deciphers with servertest::Rc4; a
// shorter body gets no kind and a 400 reply.
constexpr std::size_t kRequestBlockSize = 128;
// The kind is read little-endian from bytes 124 to 127 of the deciphered block: 01 00 00 00 there
// gives 1, kIndex.
constexpr std::size_t kKindOffset = 124;
// ReadRequest gives up on a connection whose buffer passes 16384 bytes without a blank line, or
// whose Content-Length exceeds 1 MiB.
constexpr std::size_t kMaxHead = 16384;
constexpr std::size_t kMaxBody = 1 << 20;
constexpr int kReadWaitMs = 30000;

const std::string kEmptyIndex = "Content-Length: 0\r\n\r\n";

std::string Reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Content-Length of a request head, case-insensitively; nullopt-like -1 when absent or malformed.
long long ContentLength(const std::string& head) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // The leading CRLF lets only the start of a header line match, never the request line; the
    // head was lowered above, so any letter case matches.
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos)
        return -1;
    std::size_t k = at + 17;
    while (k < lower.size() && lower[k] == ' ')
        ++k;
    long long value = 0;
    bool digits = false;
    // Digits stop being taken once the value reaches 2^40, which is far from overflow and still
    // above kMaxBody. For example, "Content-Length: 42" gives 4, then 42; no digit at all gives
    // -1.
    while (k < lower.size() && std::isdigit(static_cast<unsigned char>(lower[k])) && value < (1LL << 40)) {
        value = value * 10 + (lower[k++] - '0');
        digits = true;
    }
    return digits ? value : -1;
}

} // namespace

// Either failure throws before the acceptor starts; the acceptor is started last because it reads
// m_listen.
SlowIndexServer::SlowIndexServer() : m_wake(::eventfd(0, EFD_CLOEXEC)) {
    m_listen = testsupport::ListenOnLoopback(16, m_nPort);
    if (!m_listen.Valid() || !m_wake.Valid())
        throw std::runtime_error("the slow index server cannot listen");
    m_acceptor = std::thread([this] { Accept(); });
}

SlowIndexServer::~SlowIndexServer() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        // Shutting down each served socket makes its pending recv or poll return, so its Serve
        // loop ends; notify_all below ends a held reply's wait.
        m_bStopping = true;
        for (const int socket : m_sockets)
            ::shutdown(socket, SHUT_RDWR);
    }
    m_changed.notify_all();
    const std::uint64_t one = 1;
    // The eventfd is written once and never read, so it stays readable for every poll in Accept
    // and WaitReadable, now and later.
    [[maybe_unused]] const ssize_t written = ::write(m_wake.Get(), &one, sizeof one);
    // The acceptor is joined before the thread list is taken, so no thread is added after the
    // swap; serving threads are joined outside the lock, since each takes it as it ends.
    m_acceptor.join();
    {
        std::lock_guard lock(m_mutex);
        threads.swap(m_threads);
    }
    for (std::thread& thread : threads)
        thread.join();
}

std::vector<SlowIndexServer::Request> SlowIndexServer::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t SlowIndexServer::Count(std::uint32_t kind) const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_requests.begin(), m_requests.end(),
                                                  [kind](const Request& r) { return r.kind == kind; }));
}

bool SlowIndexServer::WaitForCount(std::uint32_t kind, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(m_requests.begin(), m_requests.end(),
                                                      [kind](const Request& r) { return r.kind == kind; })) >=
               count;
    });
}

// True only once the hold has begun and Serve has cleared m_bHolding after sending the held reply.
bool SlowIndexServer::HoldIsOver() const {
    std::lock_guard lock(m_mutex);
    return m_bHeld && !m_bHolding;
}

void SlowIndexServer::Release() {
    {
        std::lock_guard lock(m_mutex);
        m_bReleased = true;
    }
    m_changed.notify_all();
}

void SlowIndexServer::Accept() {
    for (;;) {
        pollfd watch[2] = {{m_listen.Get(), POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
        if (::poll(watch, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake descriptor wins over a pending connection, so none is accepted once stopping
        // has begun.
        if (watch[1].revents != 0)
            return;
        const int socket = ::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        std::lock_guard lock(m_mutex);
        // Checked under the destructor's lock: a socket accepted while stopping is closed here,
        // since the destructor would never shut it down.
        if (m_bStopping) {
            ::close(socket);
            return;
        }
        m_sockets.push_back(socket);
        m_threads.emplace_back([this, socket] { Serve(socket); });
    }
}

bool SlowIndexServer::WaitReadable(int socket) {
    pollfd watch[2] = {{socket, POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(watch, 2, kReadWaitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0 && watch[1].revents == 0;
    }
}

bool SlowIndexServer::ReadRequest(int socket, std::string& buffer, std::string& body) {
    std::size_t headEnd;
    long long length = -1;
    for (;;) {
        // The buffer may already hold bytes of this request, read along with the one before, so it
        // is searched before any read.
        headEnd = buffer.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            length = ContentLength(buffer.substr(0, headEnd + 2));
            // A head without Content-Length ends the connection, so every request must carry one,
            // even with an empty body.
            if (length < 0 || static_cast<std::size_t>(length) > kMaxBody)
                return false;
            if (buffer.size() >= headEnd + 4 + static_cast<std::size_t>(length))
                break;
        } else if (buffer.size() > kMaxHead) {
            return false;
        }
        if (!WaitReadable(socket))
            return false;
        char chunk[16384];
        const ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    body = buffer.substr(headEnd + 4, static_cast<std::size_t>(length));
    buffer.erase(0, headEnd + 4 + static_cast<std::size_t>(length));
    return true;
}

void SlowIndexServer::Serve(int socket) {
    // The lock_guard at the end is destroyed before this, so the socket leaves m_sockets before it
    // is closed.
    platform::UniqueFd owned(socket);
    std::string buffer;
    std::string body;
    while (ReadRequest(socket, buffer, body)) {
        Request request;
        request.kind = ~0u;
        if (body.size() >= kRequestBlockSize) {
            const std::string block = servertest::Rc4(body.substr(0, kRequestBlockSize));
            request.kind = 0;
            for (int n = 3; n >= 0; --n)
                request.kind = (request.kind << 8) | static_cast<unsigned char>(block[kKindOffset + n]);
        }
        bool hold = false;
        {
            std::lock_guard lock(m_mutex);
            // Read before this request can start the hold, so the held index request itself is
            // recorded with duringHold false.
            request.duringHold = m_bHolding;
            m_requests.push_back(request);
            if (request.kind == kIndex && !m_bHeld && !m_bReleased) {
                m_bHeld = true;
                m_bHolding = true;
                hold = true;
            }
        }
        m_changed.notify_all();
        if (hold) {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_bStopping || m_bReleased; });
        }
        std::string reply;
        if (request.kind == kLogin)
            reply = Reply("Yay");
        else if (request.kind == kIndex)
            reply = Reply(kEmptyIndex);
        else
            reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        const bool sent = testsupport::SendAll(socket, reply);
        // m_bHolding is cleared only after the reply has been written, so duringHold covers the
        // whole time until the held reply went out.
        if (hold) {
            {
                std::lock_guard lock(m_mutex);
                m_bHolding = false;
            }
            m_changed.notify_all();
        }
        if (!sent)
            break;
    }
    std::lock_guard lock(m_mutex);
    std::erase(m_sockets, socket);
}

} // namespace e2e

// A raw-socket server on the loopback address that records requests byte for byte and plays scripted replies.
#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Bound on a request head, so that a client gone wrong cannot make the test process grow without limit.
constexpr std::size_t kMaxHeadBytes = 1024 * 1024;

// Only ASCII A to Z are folded; every other byte is compared as it is, whatever the locale.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Example: "content-length" matches "Content-Length"; strings of different length never match.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    }
    return true;
}

// Only spaces and tabs are removed, the whitespace that may surround a header value.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Starts after the first CRLF, so the request line is never taken for a header. Each line must end
// in CRLF to be examined, and a line without a colon is skipped. Example: "GET / HTTP/1.1\r\nHost:
// a\r\n\r\n" with "host" gives "a". Only the first match is returned.
std::optional<std::string> FindHeader(std::string_view head, std::string_view name) {
    std::size_t lineStart = head.find("\r\n");
    while (lineStart != std::string_view::npos) {
        lineStart += 2;
        const std::size_t lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos)
            break;
        const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && EqualNoCase(line.substr(0, colon), name))
            return std::string(Trim(line.substr(colon + 1)));
        // lineEnd points at the CRLF, and the next pass adds 2 to step over it. The empty blank
        // line has no colon; the search after it finds no CRLF and ends.
        lineStart = lineEnd;
    }
    return std::nullopt;
}

} // namespace

// ---- Script -------------------------------------------------------------------------------------------

ScriptedServer::Script& ScriptedServer::Script::ReadRequest() {
    // Each builder appends one Step and returns *this, so calls chain and the steps run in the
    // order written.
    m_steps.push_back({Kind::ReadRequest, {}, 0, {}});
    return *this;
}

ScriptedServer::Script& ScriptedServer::Script::Send(std::string bytes) {
    m_steps.push_back({Kind::Send, std::move(bytes), 0, {}});
    return *this;
}

ScriptedServer::Script& ScriptedServer::Script::SendInPieces(std::string bytes, std::size_t pieceSize,
                                                             std::chrono::milliseconds delay) {
    // A piece size of 0 already means "all at once" in SendStep.
    if (pieceSize == 0)
        throw std::invalid_argument("SendInPieces needs a piece size of at least 1");
    m_steps.push_back({Kind::Send, std::move(bytes), pieceSize, delay});
    return *this;
}

ScriptedServer::Script& ScriptedServer::Script::Pause(std::chrono::milliseconds delay) {
    m_steps.push_back({Kind::Pause, {}, 0, delay});
    return *this;
}

ScriptedServer::Script& ScriptedServer::Script::Hang() {
    m_steps.push_back({Kind::Hang, {}, 0, {}});
    return *this;
}

ScriptedServer::Script& ScriptedServer::Script::Close() {
    m_steps.push_back({Kind::Close, {}, 0, {}});
    return *this;
}

ScriptedServer::Script& ScriptedServer::Script::Reset() {
    m_steps.push_back({Kind::Reset, {}, 0, {}});
    return *this;
}

ScriptedServer::Script ScriptedServer::Script::Reply(std::string bytes) {
    Script script;
    script.ReadRequest().Send(std::move(bytes));
    return script;
}

// ---- Request ------------------------------------------------------------------------------------------

std::string ScriptedServer::Request::RequestLine() const {
    // If the head holds no CRLF, the whole head is returned, because substr with npos takes the
    // rest.
    return head.substr(0, head.find("\r\n"));
}

std::optional<std::string> ScriptedServer::Request::Header(std::string_view name) const {
    return FindHeader(head, name);
}

// ---- One connection -----------------------------------------------------------------------------------

class ScriptedServer::Session {
public:
    // index is this connection's slot in m_server.m_connections. The slot is found by index under
    // the lock, so it holds even when the vector reallocates as connections are appended.
    Session(ScriptedServer& server, platform::UniqueFd fd, std::size_t index)
        : m_server(server), m_fd(std::move(fd)), m_nIndex(index) {}

    // Each step reports whether the connection is still usable; once it is not, the remaining
    // steps are skipped.
    void Run(const Script& script) {
        bool open = true;
        for (const Script::Step& step : script.m_steps) {
            if (!open)
                break;
            switch (step.kind) {
            case Script::Kind::ReadRequest:
                open = ReadRequest();
                break;
            case Script::Kind::Send:
                open = SendStep(step);
                break;
            case Script::Kind::Pause:
                open = Sleep(step.delay);
                break;
            case Script::Kind::Hang:
                Hang();
                open = false;
                break;
            case Script::Kind::Close:
                CloseOrderly();
                break;
            case Script::Kind::Reset:
                // Bytes read but not yet used are saved as trailing first, because the reset
                // discards the socket.
                AppendTrailing(m_strPending);
                m_strPending.clear();
                // Linger of zero turns close into a reset.
                {
                    // l_onoff 1 with l_linger 0.
                    const linger abort{1, 0};
                    ::setsockopt(m_fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                }
                m_fd.Reset();
                break;
            }
            // After Close or Reset the descriptor is gone, which also ends the loop.
            if (!m_fd.Valid())
                open = false;
        }
        // This returns at once when a step already closed the socket. finished is set only after
        // the close, so WaitForConnections never counts a socket that is still open.
        CloseOrderly();
        std::lock_guard lock(m_server.m_mutex);
        m_server.m_connections[m_nIndex].finished = true;
        m_server.m_changed.notify_all();
    }

private:
    enum class Ready { Yes, TimedOut, Stopping };

    // Watches the client socket together with m_wake, and m_wake stays readable once Stop wrote to
    // it, so every later wait returns Stopping. The max deadline means no limit (timeout -1); a
    // deadline already passed becomes a timeout of 0, a mere readiness check.
    Ready WaitFor(short events, Clock::time_point deadline) {
        while (true) {
            pollfd entries[2] = {{m_fd.Get(), events, 0}, {m_server.m_wake.Get(), POLLIN, 0}};
            int timeout = -1;
            if (deadline != Clock::time_point::max()) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
            }
            const int result = ::poll(entries, 2, timeout);
            if (result < 0 && errno == EINTR)
                continue;
            // A signalled m_wake wins even when the client socket is ready too.
            if (result < 0 || entries[1].revents != 0)
                return Ready::Stopping;
            if (result == 0)
                return Ready::TimedOut;
            // Readiness can also be a hang-up or an error; the following recv or send then fails
            // and the caller treats the connection as ended.
            return Ready::Yes;
        }
    }

    // Appends what the client sends to m_strPending; false when it closed, failed, went silent or the
    // server is stopping.
    bool ReceiveMore(Clock::time_point deadline) {
        while (true) {
            if (WaitFor(POLLIN, deadline) != Ready::Yes)
                return false;
            char buffer[16384];
            // The socket is non-blocking (accept4 with SOCK_NONBLOCK), so EAGAIN after a readiness
            // report just retries.
            const ssize_t received = ::recv(m_fd.Get(), buffer, sizeof buffer, 0);
            if (received > 0) {
                m_strPending.append(buffer, static_cast<std::size_t>(received));
                return true;
            }
            if (received < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            // 0 means the client closed its side; any other error also ends the read.
            return false;
        }
    }

    // Each ReceiveMore gets a fresh deadline, so kReadTimeout limits silence between chunks, not
    // the whole request. Bytes after the head stay in m_strPending as the body, or as the next
    // pipelined request.
    bool ReadRequest() {
        Request request;
        std::size_t headEnd;
        while ((headEnd = m_strPending.find("\r\n\r\n")) == std::string::npos) {
            // The size check runs before each receive, so the head can pass kMaxHeadBytes by up to
            // one 16384-byte buffer. A partial head is recorded only when bytes arrived; a client
            // that connects and closes silently leaves no request.
            if (m_strPending.size() > kMaxHeadBytes || !ReceiveMore(Clock::now() + kReadTimeout)) {
                request.head = std::move(m_strPending);
                m_strPending.clear();
                if (!request.head.empty())
                    Record(std::move(request));
                return false;
            }
        }
        // The +4 keeps the blank line in head, and FindHeader needs it to examine the last header
        // line.
        request.head = m_strPending.substr(0, headEnd + 4);
        m_strPending.erase(0, headEnd + 4);

        std::size_t length = 0;
        if (const auto value = FindHeader(request.head, "Content-Length")) {
            try {
                // stoul reads leading digits, so "12x" gives 12, while "abc" throws and counts as
                // no body.
                length = std::stoul(*value);
            } catch (const std::exception&) {
                length = 0;
            }
        }
        while (m_strPending.size() < length) {
            if (!ReceiveMore(Clock::now() + kReadTimeout)) {
                // A short body is recorded with complete still false, holding what arrived.
                request.body = std::move(m_strPending);
                m_strPending.clear();
                Record(std::move(request));
                return false;
            }
        }
        // Bytes beyond Content-Length remain pending, for the next ReadRequest or as trailing at
        // close.
        request.body = m_strPending.substr(0, length);
        m_strPending.erase(0, length);
        request.complete = true;
        Record(std::move(request));
        return true;
    }

    // send may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL turns a write
    // to a closed peer into an error return instead of SIGPIPE. When the socket buffer is full,
    // the loop waits without limit for room, a socket error or Stop.
    bool SendAll(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(m_fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(sent));
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && errno == EAGAIN) {
                if (WaitFor(POLLOUT, Clock::time_point::max()) != Ready::Yes)
                    return false;
                continue;
            }
            return false;
        }
        return true;
    }

    // Example: 10 bytes with pieceSize 4 go out as 4, 4 and 2, with delay after the first two
    // pieces and none after the last.
    bool SendStep(const Script::Step& step) {
        if (step.pieceSize == 0)
            return SendAll(step.bytes);
        std::string_view rest = step.bytes;
        while (!rest.empty()) {
            const std::size_t size = std::min(step.pieceSize, rest.size());
            if (!SendAll(rest.substr(0, size)))
                return false;
            rest.remove_prefix(size);
            if (!rest.empty() && !Sleep(step.delay))
                return false;
        }
        return true;
    }

    // Polls only m_wake, so Stop ends the pause at once with false. After EINTR the remaining time
    // is recomputed, and a delay of 0 returns true at once.
    bool Sleep(std::chrono::milliseconds delay) {
        const Clock::time_point deadline = Clock::now() + delay;
        while (true) {
            pollfd entry{m_server.m_wake.Get(), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return true;
            const int result = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (result > 0)
                return false;
            if (result < 0 && errno != EINTR)
                return false;
        }
    }

    // Keeps reading so the client's sends never block, and keeps the bytes as trailing. It returns
    // on client close, error or Stop, and Run then ends the script.
    void Hang() {
        while (true) {
            if (WaitFor(POLLIN, Clock::time_point::max()) != Ready::Yes)
                return;
            char buffer[16384];
            const ssize_t received = ::recv(m_fd.Get(), buffer, sizeof buffer, 0);
            if (received > 0) {
                AppendTrailing(std::string_view(buffer, static_cast<std::size_t>(received)));
                continue;
            }
            if (received < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            return;
        }
    }

    void CloseOrderly() {
        if (!m_fd.Valid())
            return;
        // Take what has already arrived: closing with unread bytes would send a reset instead of a FIN.
        AppendTrailing(m_strPending);
        m_strPending.clear();
        char buffer[16384];
        ssize_t received;
        // MSG_DONTWAIT takes only what is already queued; the first empty read, EAGAIN or close
        // ends the drain.
        while ((received = ::recv(m_fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            AppendTrailing(std::string_view(buffer, static_cast<std::size_t>(received)));
        m_fd.Reset();
    }

    // Notifies so that WaitForRequests sees the new request.
    void Record(Request request) {
        std::lock_guard lock(m_server.m_mutex);
        m_server.m_connections[m_nIndex].requests.push_back(std::move(request));
        m_server.m_changed.notify_all();
    }

    // No notify here: trailing bytes alone satisfy no wait.
    void AppendTrailing(std::string_view bytes) {
        if (bytes.empty())
            return;
        std::lock_guard lock(m_server.m_mutex);
        m_server.m_connections[m_nIndex].trailing.append(bytes);
    }

    ScriptedServer& m_server;
    platform::UniqueFd m_fd;
    std::size_t m_nIndex;
    std::string m_strPending;
};

// ---- Server -------------------------------------------------------------------------------------------

ScriptedServer::ScriptedServer(std::string host) : m_strHost(std::move(host)) {
    // sockaddr_storage fits either family, and v4 and v6 view the same bytes. The port stays 0 so
    // bind picks a free one, which getsockname then reads back.
    sockaddr_storage address{};
    socklen_t size = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    // IPv4 is tried first; text that fails both parses is rejected.
    if (::inet_pton(AF_INET, m_strHost.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, m_strHost.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        size = sizeof *v6;
    } else {
        throw std::invalid_argument("ScriptedServer: not an IP address: " + m_strHost);
    }
    m_listen.Reset(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The eventfd counter starts at 0, so it is not readable until Stop writes. Nothing reads it,
    // so it then stays readable.
    m_wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_listen.Valid() || !m_wake.Valid())
        throw std::runtime_error(std::string("ScriptedServer: socket: ") + std::strerror(errno));
    // The backlog of 16 holds connections that arrive while one session is being served on the
    // thread.
    if (::bind(m_listen.Get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::listen(m_listen.Get(), 16) != 0 ||
        ::getsockname(m_listen.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("ScriptedServer: listen on " + m_strHost + ": " + std::strerror(errno));
    // getsockname filled the same storage, so the port is read from the field of its family.
    m_nPort = ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    // The thread starts last, once every member Run uses is set.
    m_thread = std::thread([this] { Run(); });
}

std::string ScriptedServer::Address() const {
    // A colon marks an IPv6 literal, which gets brackets: "::1" with port 8080 gives "[::1]:8080".
    const bool v6 = m_strHost.find(':') != std::string::npos;
    return (v6 ? "[" + m_strHost + "]" : m_strHost) + ":" + std::to_string(m_nPort);
}

ScriptedServer::~ScriptedServer() {
    Stop();
}

// A second Stop only adds to the counter and finds the thread no longer joinable. The listening
// socket closes after the join, so Run never polls a closed descriptor.
void ScriptedServer::Stop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake.Get(), &one, sizeof one);
    if (m_thread.joinable())
        m_thread.join();
    m_listen.Reset();
}

void ScriptedServer::AddScript(Script script) {
    std::lock_guard lock(m_mutex);
    m_scripts.push_back(std::move(script));
}

void ScriptedServer::Run() {
    while (true) {
        pollfd entries[2] = {{m_listen.Get(), POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // m_wake is checked before accept, so Stop wins even when a client is waiting.
        if (entries[1].revents != 0)
            return;
        platform::UniqueFd client(::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        // A failed accept, such as a client already gone, just returns to the poll.
        if (!client.Valid())
            continue;

        Script script;
        std::size_t index;
        {
            std::lock_guard lock(m_mutex);
            Connection connection;
            // Scripts are taken first in, first out. Without one, a single ReadRequest runs, and
            // the closing step in Session::Run then closes without a reply.
            if (!m_scripts.empty()) {
                script = std::move(m_scripts.front());
                m_scripts.pop_front();
            } else {
                connection.scripted = false;
                script.ReadRequest();
            }
            // The slot is added before serving, so Connections() shows a connection in progress.
            index = m_connections.size();
            m_connections.push_back(std::move(connection));
            m_changed.notify_all();
        }
        // The session runs on this thread, so the next accept waits until it returns.
        Session(*this, std::move(client), index).Run(script);
    }
}

template <typename Predicate>
bool ScriptedServer::WaitFor(std::chrono::milliseconds timeout, Predicate predicate) const {
    std::unique_lock lock(m_mutex);
    // The predicate runs under m_mutex. It is checked when Record, Run or the end of Session::Run
    // notify, and once at the start.
    return m_changed.wait_for(lock, timeout, [&] { return predicate(); });
}

// A Hang counts only after the client closes or Stop interrupts it.
bool ScriptedServer::WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor(timeout, [&] {
        std::size_t finished = 0;
        for (const Connection& connection : m_connections)
            finished += connection.finished ? 1 : 0;
        return finished >= count;
    });
}

// Incomplete requests count too.
bool ScriptedServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor(timeout, [&] {
        std::size_t requests = 0;
        for (const Connection& connection : m_connections)
            requests += connection.requests.size();
        return requests >= count;
    });
}

std::vector<ScriptedServer::Connection> ScriptedServer::Connections() const {
    std::lock_guard lock(m_mutex);
    return m_connections;
}

// Flattened in connection order, then in request order within each connection.
std::vector<ScriptedServer::Request> ScriptedServer::Requests() const {
    std::lock_guard lock(m_mutex);
    std::vector<Request> requests;
    for (const Connection& connection : m_connections)
        requests.insert(requests.end(), connection.requests.begin(), connection.requests.end());
    return requests;
}

// Other codes get the reason "Status": Response(302, "") gives "HTTP/1.1 302
// Status\r\nContent-Length: 0\r\n\r\n".
std::string ScriptedServer::Response(unsigned status, std::string_view body) {
    const char* reason = "Status";
    switch (status) {
    case 200:
        reason = "OK";
        break;
    case 404:
        reason = "Not Found";
        break;
    case 500:
        reason = "Internal Server Error";
        break;
    default:
        break;
    }
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

} // namespace testsupport

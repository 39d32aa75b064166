// One HTTP request: head and body out, reply head and framed body in.
#include "platform/linux/socket_http_file.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace platform {

namespace {

// Kept connections are pooled under the address actually connected to, so a proxied request is
// pooled under the proxy's host and port. Host "h" and port 8080 give "h:8080".
std::string PoolKey(const HttpRoute& route) {
    return route.connectHost + ":" + std::to_string(route.connectPort);
}

} // namespace

// The pool is held weakly, so a request that outlives its session does not keep the pool alive. In
// that case Close simply drops the connection.
SocketHttpFile::SocketHttpFile(Setup setup, std::weak_ptr<SocketConnectionPool> pool)
    : m_setup(std::move(setup)), m_pPool(std::move(pool)) {}

// Close catches any failure from skipping the rest of the reply, so the destructor does not throw
// it.
SocketHttpFile::~SocketHttpFile() {
    Close();
}

// Each public call needs one state: Ready, then Streaming or Reply, then Reply. Closed and Broken
// get their own messages, so misuse can be told from an earlier failure. For example, Read after
// SendRequestEx without EndRequest finds Streaming and raises "Read out of order".
void SocketHttpFile::RequireState(State wanted, const char* operation) const {
    if (m_state == wanted)
        return;
    switch (m_state) {
    case State::Closed:
        throw InternetException(std::string(operation) + " on a closed request");
    case State::Broken:
        throw InternetException(std::string(operation) + " on a request that already failed");
    default:
        throw InternetException(std::string(operation) + " out of order");
    }
}

// The pool is tried only when the connection is to be kept. m_bReused records whether the stream
// came from the pool, and Transmit uses it to decide whether a failed exchange may be sent again.
// If the session has gone or the pool has no stream for the key, a new connection is opened.
void SocketHttpFile::Connect() {
    if (m_setup.keepConnection) {
        if (auto pool = m_pPool.lock()) {
            m_stream = pool->Take(PoolKey(m_setup.route));
            m_bReused = m_stream.has_value();
            if (m_bReused)
                return;
        }
    }
    m_stream = TcpStream::Connect(m_setup.route.connectHost, m_setup.route.connectPort,
                                  m_setup.connectTimeout, m_setup.idleTimeout);
}

// Content-Length is always sent, even for an empty body ("Content-Length: 0"), so the server never
// has to guess where the body ends. Proxy-Authorization is added only when the route goes through
// a proxy.
std::string SocketHttpFile::Head(std::uint64_t contentLength) const {
    std::string head =
        m_setup.verb + " " + m_setup.requestTarget + " HTTP/1.1\r\nHost: " + m_setup.hostHeader + "\r\n";
    if (!m_setup.userAgent.empty())
        head += "User-Agent: " + m_setup.userAgent + "\r\n";
    head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    if (m_setup.route.viaProxy && !m_setup.route.proxyAuthorization.empty())
        head += "Proxy-Authorization: " + m_setup.route.proxyAuthorization + "\r\n";
    // Without it a server would hold the connection open for a next request that never comes.
    if (!m_setup.keepConnection)
        head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

// The whole body is in hand, so the exchange is replayable. Any failure, including one from
// Connect, breaks the request so that later calls raise.
void SocketHttpFile::SendRequest(const void* body, std::size_t length) {
    RequireState(State::Ready, "SendRequest");
    try {
        Connect();
        const std::string head = Head(length);
        Transmit(head.data(), head.size(), static_cast<const char*>(body), length, true);
        m_state = State::Reply;
    } catch (...) {
        Break();
        throw;
    }
}

// The head is only buffered here, so it leaves together with the first body bytes. Reserving
// kSendBufferSize lets Write append up to that size without reallocating.
void SocketHttpFile::SendRequestEx(std::uint64_t totalLength) {
    RequireState(State::Ready, "SendRequestEx");
    try {
        Connect();
        m_strSendBuffer = Head(totalLength);
        m_strSendBuffer.reserve(kSendBufferSize);
        m_nAnnounced = totalLength;
        m_nWritten = 0;
        m_state = State::Streaming;
    } catch (...) {
        Break();
        throw;
    }
}

void SocketHttpFile::Write(const void* data, std::size_t length) {
    RequireState(State::Streaming, "Write");
    try {
        // Never put more on the wire than the head announced: the excess would be read as a next request.
        if (length > m_nAnnounced - m_nWritten)
            throw InternetException("the request body would exceed its announced " +
                                    std::to_string(m_nAnnounced) + " bytes");
        // Pieces that fit are gathered. A piece that would overflow is sent in one gathered call
        // together with the buffer, not copied. For example, 60 KiB buffered plus an 8 KiB write
        // is 68 KiB, more than 64 KiB, so both go out at once and the buffer empties.
        if (m_strSendBuffer.size() + length <= kSendBufferSize) {
            m_strSendBuffer.append(static_cast<const char*>(data), length);
        } else {
            m_stream->SendAll(m_strSendBuffer.data(), m_strSendBuffer.size(), data, length);
            m_strSendBuffer.clear();
            // Once body bytes are on the wire they are no longer held, so EndRequest can no longer
            // replay the request.
            m_bFlushed = true;
        }
        m_nWritten += length;
    } catch (...) {
        Break();
        throw;
    }
}

void SocketHttpFile::EndRequest() {
    RequireState(State::Streaming, "EndRequest");
    try {
        // The length is checked before anything is sent, so a short body never reaches the server
        // framed as complete.
        if (m_nWritten != m_nAnnounced)
            throw InternetException("the request body ended after " + std::to_string(m_nWritten) +
                                    " of its announced " + std::to_string(m_nAnnounced) + " bytes");
        // Replayable only when nothing was flushed: only then does the buffer still hold the
        // entire head and body.
        Transmit(m_strSendBuffer.data(), m_strSendBuffer.size(), nullptr, 0, !m_bFlushed);
        // Assigning a fresh string releases the reserved capacity, which clear would keep.
        m_strSendBuffer = std::string();
        m_state = State::Reply;
    } catch (...) {
        Break();
        throw;
    }
}

void SocketHttpFile::Transmit(const char* head, std::size_t headLength, const char* body,
                              std::size_t bodyLength, bool replayable) {
    try {
        SendAndReadHead(head, headLength, body, bodyLength);
    } catch (const InternetException& e) {
        // A kept connection can be closed by the server just as we reuse it; the request then never got an
        // answer, and sending it again on a new connection is safe. A time-out is not that case.
        if (!replayable || !m_bReused || m_bReplyStarted || e.Error() == ETIMEDOUT)
            throw;
        // Parser and receive positions are reset, so nothing from the failed attempt is read as
        // part of the new reply. The new stream comes from Connect, not from the pool.
        m_stream.reset();
        m_bReused = false;
        m_parser = HttpResponseParser();
        m_nPos = m_nEnd = 0;
        m_stream = TcpStream::Connect(m_setup.route.connectHost, m_setup.route.connectPort,
                                      m_setup.connectTimeout, m_setup.idleTimeout);
        SendAndReadHead(head, headLength, body, bodyLength);
    }
}

void SocketHttpFile::SendAndReadHead(const char* head, std::size_t headLength, const char* body,
                                     std::size_t bodyLength) {
    m_stream->SendAll(head, headLength, body, bodyLength);
    // The low-speed window opens only after the request is sent, so upload time is not charged to
    // the reply.
    StartPace();
    while (!m_parser.HeadComplete()) {
        if (m_nPos == m_nEnd) {
            // When the server closes before the head is complete, FinishReply hands that end to
            // the parser. Any error it raises carries the server's label.
            if (!Fill()) {
                FinishReply();
                break;
            }
            continue;
        }
        std::string_view none;
        // A body limit of 0 makes the parser stop at the body, so body bytes stay in the receive
        // buffer for Read.
        m_nPos += Parse(0, none);
    }
}

void SocketHttpFile::StartPace() {
    m_paceStart = TcpStream::Clock::now();
    m_nPaceBytes = 0;
}

bool SocketHttpFile::Fill() {
    if (!m_pReceive)
        m_pReceive = std::make_unique<char[]>(kReceiveBufferSize);
    // Fill is only called once every buffered byte has been consumed, so the buffer restarts from
    // the front.
    m_nPos = m_nEnd = 0;
    // The window's byte quota is the limit times the window length in milliseconds, divided by
    // 1000. For example, 1024 B/s over 60000 ms gives 61440 bytes. A quota of 0 turns pacing off,
    // and the idle time-out alone applies.
    const std::uint64_t windowBytes = static_cast<std::uint64_t>(m_setup.lowSpeedLimit) *
                                      static_cast<std::uint64_t>(m_setup.lowSpeedTime.count()) / 1000;
    const bool limited = windowBytes > 0;
    const auto windowEnd = limited ? m_paceStart + m_setup.lowSpeedTime : TcpStream::Clock::time_point::max();
    const std::optional<std::size_t> received =
        m_stream->Receive(m_pReceive.get(), kReceiveBufferSize, windowEnd);
    // Receive yields nothing when the window ends before any byte arrives; that counts as too
    // slow.
    if (!received)
        ThrowTooSlow();
    m_nEnd = *received;
    if (m_nEnd > 0)
        m_bReplyStarted = true;
    if (limited && m_nEnd > 0) {
        // Bytes that waited in the socket while the caller was busy count for the window they are read in,
        // so a slow reader does not blame a fast server.
        m_nPaceBytes += m_nEnd;
        // Reaching the quota reopens the window at the current time. If the quota is still short
        // when the window's end has passed, the reply fails. For example, 30000 of 61440 bytes by
        // the 60 s mark throws.
        if (m_nPaceBytes >= windowBytes)
            StartPace();
        else if (TcpStream::Clock::now() >= windowEnd)
            ThrowTooSlow();
    }
    return m_nEnd > 0;
}

void SocketHttpFile::ThrowTooSlow() const {
    throw InternetException("the reply from " + m_stream->Label() + " came slower than " +
                                std::to_string(m_setup.lowSpeedLimit) + " bytes/s over " +
                                std::to_string(m_setup.lowSpeedTime.count()) + " ms",
                            ETIMEDOUT);
}

// Parser errors are re-raised with the server's label, keeping their error code.
std::size_t SocketHttpFile::Parse(std::size_t maxBody, std::string_view& body) {
    try {
        return m_parser.Consume(m_pReceive.get() + m_nPos, m_nEnd - m_nPos, maxBody, body);
    } catch (const InternetException& e) {
        throw InternetException("HTTP reply from " + m_stream->Label() + ": " + e.what(), e.Error());
    }
}

void SocketHttpFile::FinishReply() {
    try {
        m_parser.Finish();
    } catch (const InternetException& e) {
        throw InternetException("HTTP reply from " + m_stream->Label() + ": " + e.what(), e.Error());
    }
}

// Returns false until the reply head has been parsed, for example before EndRequest or after a
// failure ahead of the head.
bool SocketHttpFile::QueryInfoStatusCode(std::uint32_t& status) const {
    if (!m_parser.HeadComplete())
        return false;
    status = m_parser.Status();
    return true;
}

std::size_t SocketHttpFile::Read(void* buffer, std::size_t count) {
    RequireState(State::Reply, "Read");
    try {
        auto* out = static_cast<char*>(buffer);
        std::size_t copied = 0;
        // Returns 0 only when the parser already reports the body done on entry.
        while (copied < count && !m_parser.Done()) {
            if (m_nPos == m_nEnd) {
                // When the server closes, FinishReply either accepts the close as the body's end
                // (the loop then stops on Done) or throws for a cut body.
                if (!Fill())
                    FinishReply();
                continue;
            }
            std::string_view body;
            // Capping the parser at count - copied keeps the copy within the caller's buffer.
            m_nPos += Parse(count - copied, body);
            if (!body.empty()) {
                std::memcpy(out + copied, body.data(), body.size());
                copied += body.size();
            }
        }
        return copied;
    } catch (...) {
        // Breaking makes every later Read raise, as the header describes.
        Break();
        throw;
    }
}

void SocketHttpFile::Close() {
    try {
        // Reuse is considered only after a complete request (state Reply), with a live stream, and
        // only when keeping was asked for.
        if (m_state == State::Reply && m_stream && m_setup.keepConnection) {
            // Take the rest of the body only if it has already arrived: closing must not wait on the server.
            while (!m_parser.Done() && m_nPos < m_nEnd) {
                std::string_view skipped;
                const std::size_t used = m_parser.Consume(m_pReceive.get() + m_nPos, m_nEnd - m_nPos,
                                                          std::numeric_limits<std::size_t>::max(), skipped);
                if (used == 0)
                    break;
                m_nPos += used;
            }
            auto pool = m_pPool.lock();
            // The stream is given back only when the reply is done, the parser reports keep-alive,
            // and no byte beyond the reply is buffered, since such a byte would be read as the
            // next reply.
            if (pool && m_parser.Done() && m_parser.KeepAlive() && m_nPos == m_nEnd)
                pool->Give(PoolKey(m_setup.route), std::move(*m_stream));
        }
    } catch (...) {
        // A reply that turns out malformed while skipping its rest just costs the connection.
    }
    // Resetting the optional after a move to the pool leaves nothing owned here. The Closed state
    // makes further calls raise.
    m_stream.reset();
    m_pReceive.reset();
    m_state = State::Closed;
}

// noexcept so that it can run inside the catch blocks. The parser is kept, so QueryInfoStatusCode
// still answers after a failure.
void SocketHttpFile::Break() noexcept {
    m_stream.reset();
    m_state = State::Broken;
}

} // namespace platform

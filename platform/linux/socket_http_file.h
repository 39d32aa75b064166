// One HTTP request on its own socket (or a kept one): sends the head and body, reads the reply head, and
// hands out the reply body with its framing removed.
//
// How a caller tells a complete body from a cut one: Read returns 0 only at the true end of the body (its
// Content-Length reached, the last chunk and trailers read, or the server's close for a close-delimited
// body). A body that ends early (the connection closes before Content-Length bytes or inside a chunk), a
// reset, a time-out or malformed framing raise InternetException from the Read that discovers it, and from
// every Read after it; bytes that Read had already placed in the buffer during that call are not counted.
// A reply that comes slower than the low-speed limit raises the same way, with ETIMEDOUT as a time-out does.
#pragma once

#include "platform/http.h"
#include "platform/linux/http_response_parser.h"
#include "platform/linux/proxy_settings.h"
#include "platform/linux/socket_connection_pool.h"
#include "platform/linux/tcp_stream.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class SocketHttpFile : public HttpFile {
public:
    // Writes of a streamed body are gathered up to this size, so that small pieces do not each cost a
    // system call.
    static constexpr std::size_t kSendBufferSize = 64 * 1024;
    static constexpr std::size_t kReceiveBufferSize = 64 * 1024;

    struct Setup {
        HttpRoute route;
        std::string hostHeader;    // "host" or "host:port"
        std::string requestTarget; // "/Data.htm", or "http://host:port/Data.htm" through a proxy
        std::string verb;
        std::string userAgent; // sent as given; no header when empty
        bool keepConnection = false;
        std::chrono::milliseconds connectTimeout{0};
        std::chrono::milliseconds idleTimeout{0};
        std::size_t lowSpeedLimit = 0; // bytes a second; 0 turns the limit off
        std::chrono::milliseconds lowSpeedTime{0};
    };

    SocketHttpFile(Setup setup, std::weak_ptr<SocketConnectionPool> pool);
    ~SocketHttpFile() override;

    // Connects, sends the head with Content-Length and the whole body, and reads the reply head (interim
    // 1xx replies are skipped).
    void SendRequest(const void* body, std::size_t length) override;
    // Connects and starts a request whose body is exactly totalLength bytes.
    void SendRequestEx(std::uint64_t totalLength) override;
    // Throws, and abandons the request without sending the excess, when the body would grow past the
    // announced length.
    void Write(const void* data, std::size_t length) override;
    // Throws, and abandons the request, when fewer bytes were written than announced; otherwise sends what
    // is buffered and reads the reply head.
    void EndRequest() override;
    bool QueryInfoStatusCode(std::uint32_t& status) const override;
    // Fills the buffer unless the body ends first; see the top of this file for how the end is reported.
    std::size_t Read(void* buffer, std::size_t count) override;
    // Keeps the connection for the session's next request only when asked to, and when the reply has been
    // read to its end (or its rest already arrived), so that no stale bytes can be taken for the next reply.
    void Close() override;

private:
    enum class State { Ready, Streaming, Reply, Closed, Broken };

    void RequireState(State wanted, const char* operation) const;
    void Connect();
    std::string Head(std::uint64_t contentLength) const;
    // Sends head and body and reads the reply head. replayable: every byte of the request is in hand, so a
    // kept connection that the server closed meanwhile can be replaced once.
    void Transmit(const char* head, std::size_t headLength, const char* body, std::size_t bodyLength,
                  bool replayable);
    void SendAndReadHead(const char* head, std::size_t headLength, const char* body, std::size_t bodyLength);
    // The low-speed limit's window opens when the request has gone and the reply is awaited.
    void StartPace();
    // Receives more reply bytes; false when the server has closed its side. Throws when the reply has come
    // slower than the low-speed limit over a whole window.
    bool Fill();
    [[noreturn]] void ThrowTooSlow() const;
    std::size_t Parse(std::size_t maxBody, std::string_view& body);
    void FinishReply();
    // Drops the connection after a failure; later calls raise.
    void Break() noexcept;

    Setup m_setup;
    std::weak_ptr<SocketConnectionPool> m_pPool;
    State m_state = State::Ready;
    std::optional<TcpStream> m_stream;
    bool m_bReused = false;
    std::string m_strSendBuffer;
    bool m_bFlushed = false;
    std::uint64_t m_nAnnounced = 0;
    std::uint64_t m_nWritten = 0;
    HttpResponseParser m_parser;
    std::unique_ptr<char[]> m_pReceive;
    std::size_t m_nPos = 0;
    std::size_t m_nEnd = 0;
    bool m_bReplyStarted = false;
    // The low-speed window: when it opened and the reply bytes received since. It opens again each time
    // enough bytes have come, so every stretch of the reply is held to the limit, not only the average.
    TcpStream::Clock::time_point m_paceStart;
    std::uint64_t m_nPaceBytes = 0;
};

} // namespace platform

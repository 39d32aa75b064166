// Our HTTP/1.1 client, shaped like the session / connection / request objects the engine was designed
// around. Every failure of the network or of the reply's framing is raised as InternetException.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

class InternetException : public std::runtime_error {
public:
    explicit InternetException(const std::string& what, int error = 0)
        : std::runtime_error(what), m_nError(error) {}
    int Error() const noexcept { return m_nError; }

private:
    int m_nError;
};

// One request on a connection. Not thread-safe; one thread uses it.
class HttpFile {
public:
    virtual ~HttpFile() = default;
    // Sends the request line, headers (with Content-Length) and the whole body, then reads the reply
    // headers.
    virtual void SendRequest(const void* body, std::size_t length) = 0;
    // Starts a request whose body of exactly totalLength bytes follows through Write; EndRequest sends
    // what is buffered and reads the reply headers.
    virtual void SendRequestEx(std::uint64_t totalLength) = 0;
    virtual void Write(const void* data, std::size_t length) = 0;
    virtual void EndRequest() = 0;
    // The reply's status code; false when no reply has been read.
    virtual bool QueryInfoStatusCode(std::uint32_t& status) const = 0;
    // Up to count bytes of the reply body, framing removed; 0 at its end. 0 means the true end of the body:
    // a body cut short (the connection closed before its Content-Length or inside a chunk), a reset or a
    // time-out raises InternetException instead, so a short reply is never taken for a complete one.
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    virtual void Close() = 0;
};

class HttpConnection {
public:
    virtual ~HttpConnection() = default;
    // flags: kFlagKeepConnection asks to reuse an existing connection to the same server.
    virtual std::unique_ptr<HttpFile> OpenRequest(const std::string& verb, const std::string& object,
                                                  std::uint32_t flags) = 0;
    virtual void Close() = 0;
};

class InternetSession {
public:
    virtual ~InternetSession() = default;
    virtual std::unique_ptr<HttpConnection> GetHttpConnection(const std::string& server,
                                                              std::uint16_t port) = 0;
    virtual void Close() = 0;
};

// Makes sessions; the engine makes one per synchronisation cycle.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual std::unique_ptr<InternetSession> OpenSession(const std::string& userAgent) = 0;
};

inline constexpr std::uint32_t kFlagKeepConnection = 0x20000000;

} // namespace platform

// Incremental parser of one HTTP/1.x reply: status line, headers and body framing. Pure (bytes in, framing
// out, no I/O) so that it can be tested with tables and fuzzed; every malformed reply raises
// InternetException.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class HttpResponseParser {
public:
    // Bound on the reply head, interim 1xx heads included, and separately on a chunked body's trailers: a
    // server that never ends its head must not make us buffer without limit.
    static constexpr std::size_t kMaxHeadBytes = 64 * 1024;
    // Bound on one chunk-size line, extensions included.
    static constexpr std::size_t kMaxChunkLineBytes = 4096;

    enum class Framing {
        None,       // no body (204, 304)
        Length,     // Content-Length bytes
        Chunked,    // chunked transfer coding, trailers discarded
        UntilClose, // the body ends when the server closes the connection
    };

    // Consumes a prefix of data. Body bytes found are reported through body, a view into data of at most
    // maxBody bytes. The parser returns early at the end of the head and as soon as it has reported body
    // bytes, so the caller hands in the rest of its data again. Apart from that every byte is consumed
    // (partial lines are kept inside) until the reply is complete or maxBody stops the body; bytes after
    // the end of the reply are left unconsumed. Throws InternetException on a malformed reply, and again on
    // every later call.
    std::size_t Consume(const char* data, std::size_t length, std::size_t maxBody, std::string_view& body);
    // The server closed the connection: ends a close-delimited body, and throws InternetException if the
    // reply is incomplete (no reply at all, a cut head, a body shorter than announced, a cut chunk).
    void Finish();

    bool HeadComplete() const noexcept { return m_bHeadComplete; }
    bool Done() const noexcept { return m_state == State::Done; }

    // Valid once HeadComplete().
    std::uint32_t Status() const noexcept { return m_nStatus; }
    const std::string& Reason() const noexcept { return m_strReason; }
    Framing BodyFraming() const noexcept { return m_framing; }
    // Announced body length for Framing::Length.
    std::uint64_t ContentLength() const noexcept { return m_nContentLength; }
    // First header of that name, compared without regard to case.
    std::optional<std::string_view> Header(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& Headers() const noexcept { return m_headers; }
    // Whether the connection may carry another request once Done(): HTTP/1.1, no "Connection: close", and
    // a body whose end is known from the framing.
    bool KeepAlive() const noexcept { return m_bKeepAlive; }

private:
    enum class State {
        StatusLine,
        HeaderLines,
        Body,
        ChunkSize,
        ChunkData,
        ChunkDataEnd,
        Trailers,
        UntilClose,
        Done,
        Failed,
    };

    [[noreturn]] void Fail(const std::string& what);
    // Collects one line into m_strLine; true once the line is complete (terminator removed).
    bool TakeLine(const char* data, std::size_t length, std::size_t& pos, std::size_t limit,
                  std::size_t& budget, const char* tooLong);
    void ParseStatusLine(std::string_view line);
    void ParseHeaderLine(std::string_view line, bool store);
    void EndOfHead();
    void ParseChunkSize(std::string_view line);

    State m_state = State::StatusLine;
    bool m_bHeadComplete = false;
    bool m_bAnyByte = false;
    std::string m_strLine;
    std::size_t m_nHeadBudget = kMaxHeadBytes;
    std::size_t m_nTrailerBudget = kMaxHeadBytes;
    std::uint32_t m_nStatus = 0;
    int m_nMinorVersion = 1;
    std::string m_strReason;
    std::vector<std::pair<std::string, std::string>> m_headers;
    Framing m_framing = Framing::None;
    std::uint64_t m_nContentLength = 0;
    std::uint64_t m_nRemaining = 0;
    std::uint64_t m_nReceived = 0;
    bool m_bKeepAlive = false;
    std::string m_strError;
};

} // namespace platform

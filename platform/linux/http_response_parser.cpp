// Incremental parser of one HTTP/1.x reply. Strict on purpose: whatever it accepts, the engine trusts as the
// server's answer, so doubtful framing (conflicting lengths, unknown codings, folded lines) is refused.
#include "platform/linux/http_response_parser.h"

#include "platform/ascii.h"
#include "platform/http.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace platform {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c))
        return true;
    // The c != '\0' test is needed because strchr also finds the string's terminating NUL, which
    // would otherwise make a NUL byte count as a token character.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Visible text, spaces, tabs and 8-bit bytes; never other control characters (NUL, a bare CR, DEL).
bool IsFieldText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        // The unsigned cast makes bytes 0x80 to 0xFF pass the c >= 0x20 test instead of comparing
        // as negative values.
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
}

std::string_view TrimWhitespace(std::string_view text) {
    return TrimChars(text, " \t");
}

// Calls f on every element of a comma-separated header list, trimmed; empty elements are skipped, as the
// list syntax allows them.
template <typename F> void ForEachListElement(std::string_view value, F f) {
    // A value with no comma is one element, because substr with npos takes the rest of the string.
    // For "close, , keep-alive", f sees "close" and then "keep-alive"; the blank middle element is
    // skipped.
    while (true) {
        const std::size_t comma = value.find(',');
        const std::string_view element = TrimWhitespace(value.substr(0, comma));
        if (!element.empty())
            f(element);
        if (comma == std::string_view::npos)
            return;
        value.remove_prefix(comma + 1);
    }
}

// Accepts only a nonempty run of ASCII digits, with no sign and no spaces; value is left untouched
// on failure.
bool ParseDecimal(std::string_view text, std::uint64_t& value) {
    if (text.empty())
        return false;
    std::uint64_t result = 0;
    for (const char c : text) {
        if (!IsDigit(c))
            return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Refuses before result * 10 + digit could wrap. With the maximum 18446744073709551615, a
        // result of 1844674407370955161 still passes for digit 5 but not for digit 6.
        if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

} // namespace

// Records the message before throwing, so every later Consume or Finish finds the Failed state and
// rethrows the same error.
void HttpResponseParser::Fail(const std::string& what) {
    m_state = State::Failed;
    m_strError = what;
    throw InternetException(what);
}

// Appends bytes up to and including the next LF, or every remaining byte when there is none, so a
// partial line survives across calls. Both checks count the terminator as well: limit 2 admits
// exactly "\r\n". The budget is shared by all lines of one head or trailer section, while limit
// bounds only the line being collected.
bool HttpResponseParser::TakeLine(const char* data, std::size_t length, std::size_t& pos, std::size_t limit,
                                  std::size_t& budget, const char* tooLong) {
    const char* start = data + pos;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', length - pos));
    const std::size_t take = newline ? static_cast<std::size_t>(newline - start) + 1 : length - pos;
    if (take > budget || m_strLine.size() + take > limit)
        Fail(tooLong);
    budget -= take;
    m_strLine.append(start, take);
    pos += take;
    if (!newline)
        return false;
    // Removes the LF, then one optional CR, so a bare LF also ends a line; a CR anywhere else
    // stays in the text for the field checks to refuse.
    m_strLine.pop_back();
    if (!m_strLine.empty() && m_strLine.back() == '\r')
        m_strLine.pop_back();
    return true;
}

void HttpResponseParser::ParseStatusLine(std::string_view line) {
    // "HTTP/1.x 200 Reason"; the reason may be empty or, from some servers, missing with its space.
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !IsDigit(line[7]) || line[8] != ' ' ||
        !IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11]) ||
        (line.size() > 12 && line[12] != ' '))
        Fail("the reply's status line is malformed");
    // Fixed offsets: the minor version digit is at 7 and the three status digits at 9 to 11.
    // "HTTP/1.1 200" is exactly 12 characters, the shortest line accepted.
    m_nMinorVersion = line[7] - '0';
    m_nStatus = static_cast<std::uint32_t>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
    if (m_nStatus < 100 || m_nStatus > 599)
        Fail("the reply's status code " + std::to_string(m_nStatus) + " is out of range");
    // Skips the separating space at offset 12; a line of exactly 13 characters gives an empty
    // reason.
    const std::string_view reason = line.size() > 12 ? line.substr(13) : std::string_view();
    if (!IsFieldText(reason))
        Fail("the reply's status line contains control characters");
    m_strReason.assign(reason);
}

// Only nonempty lines reach this, since an empty line ends the head or the trailers first, so
// front() is valid. With store false, trailer lines get the same checks but are discarded.
void HttpResponseParser::ParseHeaderLine(std::string_view line, bool store) {
    if (line.front() == ' ' || line.front() == '\t')
        Fail("the reply has a folded header line");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        Fail("the reply has a header line without a name");
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar))
        Fail("the reply has an invalid header name");
    // Only the value is trimmed: a space before the colon stays in the name and fails the token
    // test.
    const std::string_view value = TrimWhitespace(line.substr(colon + 1));
    if (!IsFieldText(value))
        Fail("the reply has control characters in a header value");
    if (store)
        m_headers.emplace_back(std::string(name), std::string(value));
}

void HttpResponseParser::EndOfHead() {
    if (m_nStatus < 200) {
        // We never ask to switch protocols; any other 1xx is an interim reply before the real one.
        if (m_nStatus == 101)
            Fail("the server switched protocols unasked");
        // An interim 1xx head is dropped and parsing restarts at a new status line.
        // m_bHeadComplete stays false, so Consume keeps reading. The head budget is not refilled,
        // so all heads together stay within kMaxHeadBytes.
        m_headers.clear();
        m_strReason.clear();
        m_nStatus = 0;
        m_state = State::StatusLine;
        return;
    }
    m_bHeadComplete = true;

    bool close = false;
    bool transferEncoding = false;
    bool chunked = false;
    bool contentLength = false;
    std::uint64_t length = 0;
    // Repeated fields accumulate across headers. "chunked" appearing twice, in one header or split
    // over several, fails. Content-Length "5, 5" is accepted, while "5, 6" is refused.
    for (const auto& [name, value] : m_headers) {
        if (EqualsNoCase(name, "Connection")) {
            ForEachListElement(value, [&](std::string_view token) {
                if (EqualsNoCase(token, "close"))
                    close = true;
            });
        } else if (EqualsNoCase(name, "Transfer-Encoding")) {
            transferEncoding = true;
            ForEachListElement(value, [&](std::string_view coding) {
                // We send no TE or Accept-Encoding, so chunked is the only coding we can decode; a body in
                // another coding would reach the engine as garbage.
                if (!EqualsNoCase(coding, "chunked") || chunked)
                    Fail("the reply uses an unsupported transfer coding");
                chunked = true;
            });
        } else if (EqualsNoCase(name, "Content-Length")) {
            bool any = false;
            ForEachListElement(value, [&](std::string_view element) {
                std::uint64_t parsed = 0;
                if (!ParseDecimal(element, parsed))
                    Fail("the reply's Content-Length is not a valid number");
                if (contentLength && parsed != length)
                    Fail("the reply has conflicting Content-Length values");
                contentLength = true;
                any = true;
                length = parsed;
            });
            if (!any)
                Fail("the reply's Content-Length is empty");
        }
    }
    if (transferEncoding && !chunked)
        Fail("the reply's Transfer-Encoding is empty");
    if (transferEncoding && m_nMinorVersion == 0)
        Fail("an HTTP/1.0 reply uses Transfer-Encoding");
    // Both at once is how replies are smuggled past intermediaries; no honest server sends it.
    if (transferEncoding && contentLength)
        Fail("the reply has both Transfer-Encoding and Content-Length");

    // 204 and 304 never carry a body, whatever their headers announce. With neither
    // Transfer-Encoding nor Content-Length, the body runs until the connection closes.
    if (m_nStatus == 204 || m_nStatus == 304)
        m_framing = Framing::None;
    else if (chunked)
        m_framing = Framing::Chunked;
    else if (contentLength)
        m_framing = Framing::Length;
    else
        m_framing = Framing::UntilClose;
    m_nContentLength = m_framing == Framing::Length ? length : 0;
    // A close-delimited body uses up the connection, so it is never kept alive.
    m_bKeepAlive = m_nMinorVersion >= 1 && !close && m_framing != Framing::UntilClose;

    switch (m_framing) {
    case Framing::None:
        m_state = State::Done;
        break;
    case Framing::Length:
        m_nRemaining = length;
        // A Content-Length of 0 completes the reply at once.
        m_state = length == 0 ? State::Done : State::Body;
        break;
    case Framing::Chunked:
        m_state = State::ChunkSize;
        break;
    case Framing::UntilClose:
        m_state = State::UntilClose;
        break;
    }
}

void HttpResponseParser::ParseChunkSize(std::string_view line) {
    std::size_t i = 0;
    std::uint64_t size = 0;
    // Reads the leading hex digits; HexDigitValue's negative result for any other character ends
    // the number.
    for (; i < line.size() && HexDigitValue(line[i]) >= 0; ++i) {
        // A size above max >> 4 would lose its top bits in the shift. Sixteen F digits therefore
        // pass, and a seventeenth significant digit is refused.
        if (size > (std::numeric_limits<std::uint64_t>::max() >> 4))
            Fail("a chunk size of the reply is too large");
        size = (size << 4) | static_cast<std::uint64_t>(HexDigitValue(line[i]));
    }
    if (i == 0)
        Fail("a chunk size of the reply is not a hexadecimal number");
    std::string_view rest = line.substr(i);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    // Chunk extensions carry nothing we use; they only have to be clean text.
    if (!rest.empty() && (rest.front() != ';' || !IsFieldText(rest)))
        Fail("a chunk size line of the reply is malformed");
    m_nRemaining = size;
    // A zero-size chunk is the last one; the trailer lines and their closing blank line follow.
    m_state = size == 0 ? State::Trailers : State::ChunkData;
}

std::size_t HttpResponseParser::Consume(const char* data, std::size_t length, std::size_t maxBody,
                                        std::string_view& body) {
    // Cleared first, so a call that reports no body bytes never leaves a stale view from the
    // previous call.
    body = {};
    if (m_state == State::Failed)
        Fail(m_strError);
    // Lets Finish tell a connection closed before any byte from one cut inside the status line.
    if (length > 0)
        m_bAnyByte = true;

    std::size_t pos = 0;
    while (pos < length) {
        switch (m_state) {
        case State::StatusLine:
            // A false return means the data ran out inside a line; pos now equals length, so the
            // loop ends.
            if (!TakeLine(data, length, pos, kMaxHeadBytes, m_nHeadBudget, "the reply's head is too large"))
                break;
            ParseStatusLine(m_strLine);
            m_strLine.clear();
            m_state = State::HeaderLines;
            break;
        case State::HeaderLines:
            if (!TakeLine(data, length, pos, kMaxHeadBytes, m_nHeadBudget, "the reply's head is too large"))
                break;
            if (m_strLine.empty()) {
                m_strLine.clear();
                EndOfHead();
                // Stop at the end of the head, so that a fault in the body's framing is reported by the
                // read that reaches it, after the caller has seen the status.
                if (m_bHeadComplete)
                    return pos;
                break;
            }
            ParseHeaderLine(m_strLine, true);
            m_strLine.clear();
            break;
        case State::Body:
        case State::ChunkData: {
            // The view points into data, so no bytes are copied. n is bounded by this call's
            // bytes, by maxBody and by what the body or chunk still owes. With maxBody 0, nothing
            // is consumed and pos is returned unchanged.
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(m_nRemaining, std::min(length - pos, maxBody)));
            if (n == 0)
                return pos;
            body = std::string_view(data + pos, n);
            pos += n;
            m_nRemaining -= n;
            m_nReceived += n;
            if (m_nRemaining == 0)
                m_state = m_state == State::Body ? State::Done : State::ChunkDataEnd;
            return pos;
        }
        case State::ChunkSize: {
            // Chunk-size lines have no shared budget, only the per-line limit, so a fresh
            // unlimited budget is passed on each call.
            std::size_t unbounded = std::numeric_limits<std::size_t>::max();
            if (!TakeLine(data, length, pos, kMaxChunkLineBytes, unbounded,
                          "a chunk size line of the reply is too long"))
                break;
            ParseChunkSize(m_strLine);
            m_strLine.clear();
            break;
        }
        case State::ChunkDataEnd: {
            std::size_t unbounded = std::numeric_limits<std::size_t>::max();
            // Limit 2 fits only the CRLF after the chunk data. Any data byte beyond the announced
            // size makes the line nonempty or too long.
            if (!TakeLine(data, length, pos, 2, unbounded, "a chunk of the reply is longer than its size"))
                break;
            if (!m_strLine.empty())
                Fail("a chunk of the reply is longer than its size");
            m_state = State::ChunkSize;
            break;
        }
        case State::Trailers:
            if (!TakeLine(data, length, pos, kMaxHeadBytes, m_nTrailerBudget,
                          "the reply's trailers are too large"))
                break;
            // Trailers draw on their own budget, separate from the head's, and their lines are
            // checked but not stored.
            if (m_strLine.empty())
                m_state = State::Done;
            else
                ParseHeaderLine(m_strLine, false);
            m_strLine.clear();
            break;
        case State::UntilClose: {
            // No remaining count exists here, so bytes are passed on as they come until Finish
            // reports the close.
            const std::size_t n = std::min(length - pos, maxBody);
            if (n == 0)
                return pos;
            body = std::string_view(data + pos, n);
            m_nReceived += n;
            return pos + n;
        }
        // Bytes after a complete reply stay unconsumed; the returned pos tells the caller where
        // they start.
        case State::Done:
            return pos;
        case State::Failed:
            Fail(m_strError);
        }
    }
    return pos;
}

void HttpResponseParser::Finish() {
    // Every incomplete state throws, and since Fail never returns, no case falls through. A
    // close-delimited body is the only state that the close itself completes.
    switch (m_state) {
    case State::StatusLine:
        Fail(m_bAnyByte ? "the reply ended inside its head"
                        : "the server closed the connection without a reply");
    case State::HeaderLines:
        Fail("the reply ended inside its head");
    case State::Body:
        // For example, a Content-Length of 100 cut off after 40 bytes reports "40 of 100 bytes".
        Fail("the reply's body ended after " + std::to_string(m_nReceived) + " of " +
             std::to_string(m_nContentLength) + " bytes");
    case State::ChunkSize:
    case State::ChunkData:
    case State::ChunkDataEnd:
    case State::Trailers:
        Fail("the reply ended inside its chunked body");
    case State::UntilClose:
        m_state = State::Done;
        return;
    case State::Done:
        return;
    case State::Failed:
        Fail(m_strError);
    }
}

// A linear search that returns the first match, so a repeated name yields only its first value.
// The view points into m_headers.
std::optional<std::string_view> HttpResponseParser::Header(std::string_view name) const {
    for (const auto& [key, value] : m_headers) {
        if (EqualsNoCase(key, name))
            return std::string_view(value);
    }
    return std::nullopt;
}

} // namespace platform

// The head of a framed reply: separator, "Content-Length: " field and payload length.
#include "sync/framed_reply.h"

#include <cstring>
#include <limits>

namespace {

constexpr std::string_view kSeparator = "\r\n\r\n";
constexpr std::string_view kLengthField = "Content-Length: ";

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

} // namespace

bool ParseFramedReplyHead(std::string_view received, FramedReplyHead& head) {
    // The header is text: a NUL byte ends it as far as the search is concerned.
    const std::string_view text = received.substr(0, ::strnlen(received.data(), received.size()));
    const std::size_t separator = text.find(kSeparator);
    if (separator == std::string_view::npos)
        return false;
    // The field must stand before the separator; a length taken from payload bytes would be noise.
    const std::string_view header = text.substr(0, separator);
    const std::size_t field = header.find(kLengthField);
    if (field == std::string_view::npos)
        return false;

    std::size_t at = field + kLengthField.size();
    while (at < header.size() && IsSpace(header[at]))
        ++at;
    if (at < header.size() && header[at] == '-')
        return false;
    if (at < header.size() && header[at] == '+')
        ++at;
    const std::size_t digitsStart = at;
    std::uint64_t length = 0;
    constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    while (at < header.size() && header[at] >= '0' && header[at] <= '9') {
        const auto digit = static_cast<std::uint64_t>(header[at] - '0');
        if (length > (kLimit - digit) / 10)
            return false;
        length = length * 10 + digit;
        ++at;
    }
    if (at == digitsStart)
        return false;

    head.payloadOffset = separator + kSeparator.size();
    head.payloadLength = length;
    return true;
}

// The head of a framed reply (index and download): a plain-text header holding "Content-Length: " and
// the payload length, the separator "\r\n\r\n", then the enciphered payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The first read of a framed reply takes at most this many bytes; the head must lie within them.
inline constexpr std::size_t kFramedReplyHeadCapacity = 1023;

struct FramedReplyHead {
    std::size_t payloadOffset = 0;   // where the payload starts in the bytes given
    std::uint64_t payloadLength = 0; // the announced length
};

// Parses the head from the first bytes of a reply body. The header is read as text, so it ends at a NUL
// byte; "Content-Length: " is matched case-sensitively with exactly one space, and must stand in the
// header, before the separator. The length is decimal digits after optional white space and an
// optional '+', up to the first non-digit. False when the separator, the field or its digits are
// missing, or the number is negative or does not fit 63 bits.
bool ParseFramedReplyHead(std::string_view received, FramedReplyHead& head);

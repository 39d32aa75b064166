// Feeds arbitrary first reads of a framed reply to the head parser and checks what it claims.
#include "sync/framed_reply.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The engine never hands the parser more than its first read.
    if (size > kFramedReplyHeadCapacity)
        size = kFramedReplyHeadCapacity;
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    FramedReplyHead head;
    if (!ParseFramedReplyHead(received, head))
        return 0;
    // The payload starts right after the first separator, before any NUL, inside what was read, and
    // the announced length fits a signed 64-bit count.
    if (head.payloadOffset < 4 || head.payloadOffset > size)
        std::abort();
    if (received.substr(head.payloadOffset - 4, 4) != "\r\n\r\n")
        std::abort();
    if (received.find("\r\n\r\n") != head.payloadOffset - 4)
        std::abort();
    if (std::memchr(data, 0, head.payloadOffset) != nullptr)
        std::abort();
    if (received.substr(0, head.payloadOffset).find("Content-Length: ") == std::string_view::npos)
        std::abort();
    if (head.payloadLength > static_cast<std::uint64_t>(INT64_MAX))
        std::abort();
    return 0;
}

// Fuzzes the configuration server's request reading: the header's end, the route, the Host and Origin
// checks and the declared length, on arbitrary received bytes.
#include "config_server/request_header.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxRequestHeader + 64)
        return 0;
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    std::size_t length = 0;
    if (CRequestHeader::FindEnd(received, length) != CRequestHeader::Scan::Complete)
        return 0;
    if (length > size || received.substr(0, length).find("\r\n\r\n") != length - 4)
        std::abort();

    const std::string_view text = received.substr(0, length);
    const CRequestHeader header(text);
    const ConfigRoute route = header.Route();
    if (route == ConfigRoute::Status && text.find("Status.htm") == std::string_view::npos)
        std::abort();
    static_cast<void>(header.HostIsLocal());
    static_cast<void>(header.OriginAllowed(static_cast<int>(size % 65536)));
    static_cast<void>(header.ContentLength());
    return 0;
}

// Time-outs, the low-speed limit and the proxy shared by a client's sessions, connections and requests.
#pragma once

#include "platform/linux/proxy_settings.h"

#include <chrono>
#include <cstddef>

namespace platform {

struct SocketHttpOptions {
    // The whole connect, all of the server's addresses together; name resolution keeps the resolver's own
    // time-outs.
    std::chrono::milliseconds connectTimeout{15000};
    // Longest wait for any progress while sending the request or receiving the reply.
    std::chrono::milliseconds idleTimeout{60000};
    // A reply (its status line, headers and body together) must come at lowSpeedLimit bytes a second or
    // faster, averaged over lowSpeedTime; otherwise it fails as a time-out does. The idle time-out alone
    // would let a server that drips a byte now and then hold the caller for ever. 0 in either turns the
    // limit off.
    std::size_t lowSpeedLimit = 1024;
    std::chrono::milliseconds lowSpeedTime{60000};
    ProxySettings proxy;
};

} // namespace platform

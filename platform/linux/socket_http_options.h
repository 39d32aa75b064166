// Time-outs and proxy shared by a client's sessions, connections and requests.
#pragma once

#include "platform/linux/proxy_settings.h"

#include <chrono>

namespace platform {

struct SocketHttpOptions {
    // The whole connect, all of the server's addresses together; name resolution keeps the resolver's own
    // time-outs.
    std::chrono::milliseconds connectTimeout{15000};
    // Longest wait for any progress while sending the request or receiving the reply.
    std::chrono::milliseconds idleTimeout{60000};
    ProxySettings proxy;
};

} // namespace platform

// Idle kept-alive connections of one session, so that the requests of a cycle can share a connection when
// the caller asks for it. One thread uses a session and everything made from it.
#pragma once

#include "platform/linux/tcp_stream.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class SocketConnectionPool {
public:
    // Hands out an idle connection to key ("host:port" of the connect target, proxy included), dropping any
    // that the server has closed or written to in the meantime.
    std::optional<TcpStream> Take(const std::string& key);
    // Keeps a connection whose last reply was read to its end.
    void Give(const std::string& key, TcpStream stream);
    void Clear() noexcept { m_idle.clear(); }

private:
    // One per target is all a sequential caller can use.
    std::vector<std::pair<std::string, TcpStream>> m_idle;
};

} // namespace platform

// Idle kept-alive connections of one session.
#include "platform/linux/socket_connection_pool.h"

namespace platform {

std::optional<TcpStream> SocketConnectionPool::Take(const std::string& key) {
    for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
        if (it->first != key)
            continue;
        TcpStream stream = std::move(it->second);
        m_idle.erase(it);
        // A server that closed the connection (or sent something unasked) must not receive our next
        // request: it would be lost without a reply.
        if (!stream.IsIdle())
            return std::nullopt;
        return stream;
    }
    return std::nullopt;
}

void SocketConnectionPool::Give(const std::string& key, TcpStream stream) {
    for (auto& [existing, idle] : m_idle) {
        if (existing == key) {
            idle = std::move(stream);
            return;
        }
    }
    m_idle.emplace_back(key, std::move(stream));
}

} // namespace platform

// A connection to one server and port: remembers where requests go (direct or through the proxy).
// The socket itself is opened by each request when it is sent.
#pragma once

#include "platform/http.h"
#include "platform/linux/socket_connection_pool.h"
#include "platform/linux/socket_http_options.h"

#include <memory>
#include <string>

namespace platform {

class SocketHttpConnection : public HttpConnection {
public:
    // host is already validated and without brackets.
    SocketHttpConnection(std::string host, std::uint16_t port, HttpRoute route, std::string userAgent,
                         const SocketHttpOptions& options, std::weak_ptr<SocketConnectionPool> pool);

    // object is a path, with or without its leading slash ("Data.htm" asks for "/Data.htm"). Throws
    // InternetException for a verb or object that cannot be sent in a request line, or after Close.
    std::unique_ptr<HttpFile> OpenRequest(const std::string& verb, const std::string& object,
                                          std::uint32_t flags) override;
    void Close() override { m_bClosed = true; }

private:
    std::string m_strHost;
    std::uint16_t m_nPort;
    HttpRoute m_route;
    std::string m_strUserAgent;
    std::chrono::milliseconds m_connectTimeout;
    std::chrono::milliseconds m_idleTimeout;
    std::size_t m_nLowSpeedLimit;
    std::chrono::milliseconds m_lowSpeedTime;
    std::weak_ptr<SocketConnectionPool> m_pPool;
    bool m_bClosed = false;
};

} // namespace platform

// One HTTP session: the user agent, the time-outs and proxy of its client, and the connections it keeps
// alive between requests. One thread uses a session and everything made from it.
#pragma once

#include "platform/http.h"
#include "platform/linux/socket_connection_pool.h"
#include "platform/linux/socket_http_options.h"

#include <memory>
#include <string>

namespace platform {

class SocketInternetSession : public InternetSession {
public:
    // Throws InternetException when userAgent holds control characters: it goes into a header line.
    SocketInternetSession(std::string userAgent, SocketHttpOptions options);
    ~SocketInternetSession() override;

    // server is a host name or an IPv4 or IPv6 literal (with or without brackets). Nothing is sent yet;
    // throws InternetException for an invalid name or port, or when the proxy it needs is unusable.
    std::unique_ptr<HttpConnection> GetHttpConnection(const std::string& server, std::uint16_t port) override;
    // Drops the kept connections; requests already open go on with theirs.
    void Close() override;

private:
    std::string m_strUserAgent;
    SocketHttpOptions m_options;
    // Shared with the requests, which hand their connection back when they close, if the session is
    // still there.
    std::shared_ptr<SocketConnectionPool> m_pPool;
};

} // namespace platform

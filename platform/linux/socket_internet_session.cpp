// One HTTP session: validates servers, chooses their route and keeps connections between requests.
#include "platform/linux/socket_internet_session.h"

#include "platform/linux/socket_http_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace platform {

namespace {

// Accepts tab and every byte from 0x20 upward except DEL, including bytes of 0x80 and above. CR
// and LF are refused, so text such as "a\r\nX: y" cannot start a header line of its own.
bool IsCleanHeaderText(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
}

// The name goes into the Host header and the request line through a proxy, so only what a host name or
// an IPv6 literal can hold gets through; "host:port" is not a server name.
bool NormalizeServer(const std::string& server, std::string& host) {
    // Brackets are stripped first. Then any name holding a colon must parse as an IPv6 literal, so
    // "host:8080" fails.
    std::string candidate = server;
    const bool bracketed = candidate.size() >= 2 && candidate.front() == '[' && candidate.back() == ']';
    if (bracketed)
        candidate = candidate.substr(1, candidate.size() - 2);
    if (bracketed || candidate.find(':') != std::string::npos) {
        in6_addr address{};
        if (::inet_pton(AF_INET6, candidate.c_str(), &address) != 1)
            return false;
        // The host is stored without brackets: "[::1]" becomes "::1".
        host = candidate;
        return true;
    }
    const bool valid = !candidate.empty() && candidate.size() <= 253 &&
                       std::all_of(candidate.begin(), candidate.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
                       });
    if (valid)
        host = candidate;
    return valid;
}

} // namespace

// Each session owns its own pool, so connections are never shared across sessions.
SocketInternetSession::SocketInternetSession(std::string userAgent, SocketHttpOptions options)
    : m_strUserAgent(std::move(userAgent)), m_options(std::move(options)),
      m_pPool(std::make_shared<SocketConnectionPool>()) {
    if (!IsCleanHeaderText(m_strUserAgent))
        throw InternetException("the user agent contains control characters");
}

SocketInternetSession::~SocketInternetSession() = default;

std::unique_ptr<HttpConnection> SocketInternetSession::GetHttpConnection(const std::string& server,
                                                                         std::uint16_t port) {
    std::string host;
    if (!NormalizeServer(server, host))
        throw InternetException("\"" + server + "\" is not a valid server name");
    if (port == 0)
        throw InternetException("port 0 is not a valid server port");
    // The proxy settings decide whether to connect directly or through the proxy.
    HttpRoute route = m_options.proxy.Route(host, port);
    return std::make_unique<SocketHttpConnection>(std::move(host), port, std::move(route), m_strUserAgent,
                                                  m_options, m_pPool);
}

void SocketInternetSession::Close() {
    // Only pooled connections are dropped. Requests hold the pool weakly and return their streams
    // here if the session still exists.
    m_pPool->Clear();
}

} // namespace platform

// A connection to one server and port; makes the requests.
#include "platform/linux/socket_http_connection.h"

#include "platform/linux/socket_http_file.h"

#include <algorithm>

namespace platform {

namespace {

// A request method must be a non-empty token of letters, digits and the listed punctuation: "GET"
// passes, while "GET /" fails on its space.
bool IsToken(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos);
    });
}

// A request target may not hold spaces or control bytes: either would end the request line early.
bool IsCleanTarget(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        // The cast to unsigned char lets bytes above 0x7f, such as UTF-8 in a path, pass; as a
        // signed char they would be negative and fail the c > 0x20 test.
        const auto c = static_cast<unsigned char>(ch);
        return c > 0x20 && c != 0x7f;
    });
}

} // namespace

SocketHttpConnection::SocketHttpConnection(std::string host, std::uint16_t port, HttpRoute route,
                                           std::string userAgent, const SocketHttpOptions& options,
                                           std::weak_ptr<SocketConnectionPool> pool)
    : m_strHost(std::move(host)), m_nPort(port), m_route(std::move(route)),
      m_strUserAgent(std::move(userAgent)), m_connectTimeout(options.connectTimeout),
      m_idleTimeout(options.idleTimeout), m_nLowSpeedLimit(options.lowSpeedLimit),
      m_lowSpeedTime(options.lowSpeedTime), m_pPool(std::move(pool)) {}

std::unique_ptr<HttpFile> SocketHttpConnection::OpenRequest(const std::string& verb,
                                                            const std::string& object, std::uint32_t flags) {
    // Close only sets this flag: each request opens its own socket, so there is nothing else to
    // shut.
    if (m_bClosed)
        throw InternetException("OpenRequest on a closed connection");
    if (!IsToken(verb))
        throw InternetException("\"" + verb + "\" is not a valid request method");
    if (!IsCleanTarget(object))
        throw InternetException("the request object contains spaces or control characters");

    SocketHttpFile::Setup setup;
    setup.route = m_route;
    // A host with a colon is an IPv6 literal stored without brackets, so the Host header adds
    // them: "::1" on port 8080 gives "[::1]:8080".
    setup.hostHeader = m_strHost.find(':') != std::string::npos ? "[" + m_strHost + "]" : m_strHost;
    // Port 80 is the HTTP default, so it is left out of the header.
    if (m_nPort != 80)
        setup.hostHeader += ":" + std::to_string(m_nPort);
    // "Data.htm" becomes "/Data.htm", and an empty object becomes "/".
    const std::string path = (object.empty() || object.front() != '/') ? "/" + object : object;
    // A proxy needs the absolute form to know where the request goes.
    setup.requestTarget = m_route.viaProxy ? "http://" + setup.hostHeader + path : path;
    setup.verb = verb;
    setup.userAgent = m_strUserAgent;
    setup.keepConnection = (flags & kFlagKeepConnection) != 0;
    setup.connectTimeout = m_connectTimeout;
    setup.idleTimeout = m_idleTimeout;
    setup.lowSpeedLimit = m_nLowSpeedLimit;
    setup.lowSpeedTime = m_lowSpeedTime;
    // The file gets the pool only as a weak_ptr, so an open request does not keep the session's
    // pool alive.
    return std::make_unique<SocketHttpFile>(std::move(setup), m_pPool);
}

} // namespace platform

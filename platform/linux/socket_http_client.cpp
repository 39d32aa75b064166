// HTTP/1.1 client over POSIX sockets: the factory of sessions.
#include "platform/linux/socket_http_client.h"

#include "platform/linux/socket_internet_session.h"

namespace platform {

SocketHttpClient::SocketHttpClient() {
    m_options.proxy = ProxySettings::FromEnvironment();
}

SocketHttpClient::SocketHttpClient(SocketHttpOptions options) : m_options(std::move(options)) {}

std::unique_ptr<InternetSession> SocketHttpClient::OpenSession(const std::string& userAgent) {
    return std::make_unique<SocketInternetSession>(userAgent, m_options);
}

} // namespace platform

// HTTP/1.1 client over POSIX sockets: the factory of sessions that the engine receives.
#pragma once

#include "platform/http.h"
#include "platform/linux/socket_http_options.h"

namespace platform {

class SocketHttpClient : public HttpClient {
public:
    // Default time-outs; the proxy from http_proxy / no_proxy, read once here.
    SocketHttpClient();
    explicit SocketHttpClient(SocketHttpOptions options);

    // Throws InternetException when the user agent cannot be sent as a header (line breaks, control bytes).
    std::unique_ptr<InternetSession> OpenSession(const std::string& userAgent) override;

private:
    SocketHttpOptions m_options;
};

} // namespace platform

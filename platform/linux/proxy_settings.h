// The preconfigured HTTP proxy, taken from http_proxy / HTTP_PROXY and no_proxy / NO_PROXY, and the choice
// of route for each server: through the proxy, or direct for loopback targets and no_proxy matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Where a request's connection goes.
struct HttpRoute {
    std::string connectHost; // a host name or a bare IP literal
    std::uint16_t connectPort = 0;
    bool viaProxy = false;          // the request target must then be in absolute form
    std::string proxyAuthorization; // value of Proxy-Authorization, or empty
};

class ProxySettings {
public:
    // No proxy: every route is direct.
    ProxySettings() = default;
    // Reads http_proxy (else HTTP_PROXY) and no_proxy (else NO_PROXY).
    static ProxySettings FromEnvironment();
    // httpProxy: "[http://][user[:password]@]host[:port][/]", port 80 when absent; empty means no proxy.
    // noProxy: host names (matching the name and its subdomains; a leading "." or "*." is allowed), IP
    // addresses, CIDR ranges, or "*" for all, separated by commas or white space; a ":port" is ignored.
    // A proxy setting we cannot use is kept as an error that Route raises, rather than silently bypassed.
    static ProxySettings Parse(std::string_view httpProxy, std::string_view noProxy);

    // Loopback targets never go through the proxy: the proxy's loopback is not ours.
    static bool IsLoopbackHost(std::string_view host);
    bool Bypasses(std::string_view host) const;
    // host is a name or a bare IP literal. Throws InternetException when the proxy is needed but its
    // setting is unusable. The message never contains the proxy's credentials.
    HttpRoute Route(const std::string& host, std::uint16_t port) const;

private:
    // The proxy http_proxy names: its address and credentials, or only why they cannot be used.
    struct ProxyAddress {
        std::string error; // empty when the setting is usable
        std::string host;
        std::uint16_t port = 80;
        std::string authorization; // value of Proxy-Authorization, or empty
    };
    // nullopt when http_proxy names no proxy.
    static std::optional<ProxyAddress> ParseProxyAddress(std::string_view httpProxy);
    // The no_proxy entries, each lower case, without brackets, port, leading "*" or trailing dot.
    static std::vector<std::string> ParseNoProxy(std::string_view list);

    std::optional<ProxyAddress> m_proxy;
    std::vector<std::string> m_noProxy;
};

} // namespace platform

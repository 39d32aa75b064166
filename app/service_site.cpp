// Where the client reaches the outside world: the service's web site and the synchronisation server.
#include "app/service_site.h"

#include "platform/ascii.h"
#include "platform/environment.h"

#include <string_view>
#include <utility>

CServiceSite::CServiceSite(std::string site, const std::string& server) : m_strBase(std::move(site)) {
    while (!m_strBase.empty() && m_strBase.back() == '/')
        m_strBase.pop_back();

    // "host", "host:port" or "[v6]:port"; an unusable port keeps the default rather than guessing.
    m_strServerHost = server;
    const std::string::size_type colon = server.rfind(':');
    const std::string::size_type bracket = server.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        const auto port = platform::ParsePort(std::string_view(server).substr(colon + 1));
        if (port && *port > 0) {
            m_nServerPort = *port;
            m_strServerHost = server.substr(0, colon);
        }
    }
    if (m_strServerHost.size() >= 2 && m_strServerHost.front() == '[' && m_strServerHost.back() == ']')
        m_strServerHost = m_strServerHost.substr(1, m_strServerHost.size() - 2);
}

CServiceSite CServiceSite::FromEnvironment(const platform::Environment& environment) {
    std::string site = VELMORA_DEFAULT_SITE;
    std::string server = VELMORA_DEFAULT_SERVER;
    if (auto value = environment.Get("VELMORA_SITE"); value && !value->empty())
        site = *value;
    if (auto value = environment.Get("VELMORA_SERVER"); value && !value->empty())
        server = *value;
    return CServiceSite(std::move(site), server);
}

std::string CServiceSite::Host() const {
    std::string host = m_strBase;
    if (const auto scheme = host.find("://"); scheme != std::string::npos)
        host.erase(0, scheme + 3);
    if (const auto slash = host.find('/'); slash != std::string::npos)
        host.erase(slash);
    if (const auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
        host.erase(colon);
    return host;
}

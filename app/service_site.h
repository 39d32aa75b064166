// Where the client reaches the outside world: the service's web site (pages it opens in the browser,
// the cookies it imports) and the synchronisation server.
#pragma once

#include <cstdint>
#include <string>

namespace platform {
class Environment;
}

inline constexpr const char* kBuildNumber = "414";

inline constexpr const char* kPageAlreadyRunning = "/msg_alreadyrunning.aspx";
inline constexpr const char* kPageInvalidDirectory = "/msg_invaliddirectory.aspx";
inline constexpr const char* kPageInvalidAccount = "/msg_invalidaccount.aspx";
inline constexpr const char* kPageDemo = "/demo_5-6.aspx";
inline constexpr const char* kPageOutOfDate = "/msg_outofdate.aspx";
inline constexpr const char* kPageSpaceExceeded = "/msg_spaceexceeded.aspx";

inline constexpr std::uint16_t kDefaultServerPort = 80;

class CServiceSite {
public:
    // site: scheme and host, no path; server: host or host:port (port 80 when absent).
    CServiceSite(std::string site, const std::string& server);
    // The compiled-in addresses, overridden by VELMORA_SITE and VELMORA_SERVER when set.
    static CServiceSite FromEnvironment(const platform::Environment& environment);

    const std::string& Base() const { return m_strBase; }
    // The site's host name, without scheme or port.
    std::string Host() const;
    // The base address followed by a page path such as kPageDemo.
    std::string PageUrl(const char* path) const { return m_strBase + path; }

    const std::string& ServerHost() const { return m_strServerHost; }
    std::uint16_t ServerPort() const { return m_nServerPort; }

private:
    std::string m_strBase;
    std::string m_strServerHost;
    std::uint16_t m_nServerPort = kDefaultServerPort;
};

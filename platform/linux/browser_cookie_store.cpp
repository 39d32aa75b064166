// The browser's cookies for a site, answered as "name=value" from the cookie sources in turn.
#include "platform/linux/browser_cookie_store.h"

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/linux/cookies_txt_source.h"
#include "platform/linux/firefox_cookie_source.h"
#include "platform/linux/firefox_profile.h"
#include "platform/linux/system_clock.h"

#include <cstring>
#include <limits>

namespace platform {

BrowserCookieStore::BrowserCookieStore(std::vector<std::unique_ptr<CookieSource>> sources, const Clock& clock)
    : m_sources(std::move(sources)), m_clock(clock) {}

BrowserCookieStore::BrowserCookieStore(const Environment& environment)
    : m_sources(DefaultSources(environment)), m_ownClock(std::make_unique<SystemClock>()),
      m_clock(*m_ownClock) {}

BrowserCookieStore::~BrowserCookieStore() = default;

std::vector<std::unique_ptr<CookieSource>>
BrowserCookieStore::DefaultSources(const Environment& environment) {
    std::vector<std::unique_ptr<CookieSource>> sources;
    if (auto profile = DefaultFirefoxProfile(environment)) {
        auto temp = environment.Get("TMPDIR");
        if (!temp || temp->empty() || temp->front() != '/')
            temp = "/tmp";
        sources.push_back(std::make_unique<FirefoxCookieSource>(std::move(*profile), std::move(*temp)));
    }
    if (auto file = environment.Get("VELMORA_COOKIES"); file && !file->empty())
        sources.push_back(std::make_unique<CookiesTxtSource>(std::move(*file)));
    return sources;
}

bool BrowserCookieStore::GetCookie(const std::string& url, const std::string& name, char* buffer,
                                   std::uint32_t& size) {
    const auto target = CookieUrl::Parse(url);
    if (!target || name.empty())
        return false;
    const std::int64_t now = m_clock.Now();
    for (const auto& source : m_sources) {
        const auto value = source->Find(*target, name, now);
        if (!value)
            continue;
        const std::string text = name + "=" + *value;
        if (text.size() >= std::numeric_limits<std::uint32_t>::max())
            return false;
        const auto needed = static_cast<std::uint32_t>(text.size() + 1);
        if (!buffer || needed > size) {
            size = needed;
            return false;
        }
        std::memcpy(buffer, text.c_str(), needed);
        size = needed;
        return true;
    }
    return false;
}

} // namespace platform

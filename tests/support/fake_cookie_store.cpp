// A cookie store holding the texts a test gives it.
#include "tests/support/fake_cookie_store.h"

#include <cstring>

namespace testsupport {

// Every asked URL is recorded before the lookup, so Urls() also lists requests for names that are
// missing. A missing name returns false and leaves size unchanged.
bool FakeCookieStore::GetCookie(const std::string& url, const std::string& name, char* buffer,
                                std::uint32_t& size) {
    std::lock_guard lock(m_lock);
    m_urls.push_back(url);
    const auto it = m_texts.find(name);
    if (it == m_texts.end())
        return false;
    // The size counts the NUL. For "a=b" needed is 4, so a null buffer or a size of 3 returns
    // false with size set to 4, and a second call offering 4 bytes copies the text.
    const auto needed = static_cast<std::uint32_t>(it->second.size() + 1);
    if (!buffer || needed > size) {
        size = needed;
        return false;
    }
    std::memcpy(buffer, it->second.c_str(), needed);
    size = needed;
    return true;
}

// Replaces any earlier text under the same name.
void FakeCookieStore::Set(const std::string& name, const std::string& text) {
    std::lock_guard lock(m_lock);
    m_texts[name] = text;
}

void FakeCookieStore::Remove(const std::string& name) {
    std::lock_guard lock(m_lock);
    m_texts.erase(name);
}

std::vector<std::string> FakeCookieStore::Urls() const {
    std::lock_guard lock(m_lock);
    return m_urls;
}

} // namespace testsupport

// A cookie store holding the texts a test gives it, answered with the same buffer contract as the
// browser's store: a text that does not fit the offered size with its NUL counts as missing.
#pragma once

#include "platform/cookie_store.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class FakeCookieStore final : public platform::CookieStore {
public:
    // Any URL is answered; Urls() tells which were asked.
    bool GetCookie(const std::string& url, const std::string& name, char* buffer,
                   std::uint32_t& size) override;

    // text is the whole answer, normally "name=value".
    void Set(const std::string& name, const std::string& text);
    void Remove(const std::string& name);
    std::vector<std::string> Urls() const;

private:
    mutable std::mutex m_lock;
    std::map<std::string, std::string> m_texts;
    std::vector<std::string> m_urls;
};

} // namespace testsupport

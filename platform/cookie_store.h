// The browser's cookies for a site, as a desktop cookie store answers them: "name=value".
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class CookieStore {
public:
    virtual ~CookieStore() = default;
    // Writes "name=value" and a NUL into buffer when the cookie exists and fits into size bytes; size
    // becomes the byte count written (NUL included) or needed. False when missing or too long.
    virtual bool GetCookie(const std::string& url, const std::string& name, char* buffer,
                           std::uint32_t& size) = 0;
};

} // namespace platform

// Cookies exported to a cookies.txt file in the Netscape format.
#include "platform/linux/cookies_txt_source.h"

#include "platform/linux/small_file.h"

#include <charconv>
#include <string_view>
#include <strings.h>

namespace platform {

namespace {

constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";

bool ParseFlag(std::string_view text, bool& flag) {
    if (text.size() == 4 && ::strncasecmp(text.data(), "TRUE", 4) == 0) {
        flag = true;
        return true;
    }
    if (text.size() == 5 && ::strncasecmp(text.data(), "FALSE", 5) == 0) {
        flag = false;
        return true;
    }
    return false;
}

} // namespace

CookiesTxtSource::CookiesTxtSource(std::string path) : m_strPath(std::move(path)) {}

bool CookiesTxtSource::ParseLine(std::string_view line, StoredCookie& cookie, std::string& name,
                                 std::string& value) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // The prefix marks an HttpOnly cookie; that only hides it from page scripts, not from us.
    if (line.substr(0, kHttpOnlyPrefix.size()) == kHttpOnlyPrefix)
        line.remove_prefix(kHttpOnlyPrefix.size());
    else if (line.empty() || line.front() == '#')
        return false;

    // domain, includeSubdomains, path, secure, expiry, name; the value is the rest of the line.
    std::string_view fields[7];
    for (int i = 0; i < 6; ++i) {
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos)
            return false;
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    fields[6] = line;

    if (fields[0].empty() || fields[2].empty() || fields[2].front() != '/' || fields[5].empty())
        return false;
    bool subdomains = false;
    bool secure = false;
    if (!ParseFlag(fields[1], subdomains) || !ParseFlag(fields[3], secure))
        return false;
    std::int64_t expiry = 0;
    const auto [end, error] = std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), expiry);
    if (error != std::errc() || end != fields[4].data() + fields[4].size() || expiry < 0)
        return false;

    cookie.domain = std::string(fields[0]);
    cookie.includeSubdomains = subdomains;
    cookie.path = std::string(fields[2]);
    cookie.secure = secure;
    // Expiry 0 marks a session cookie, which lives as long as the browser session that exported it.
    cookie.expiry = expiry == 0 ? std::nullopt : std::optional<std::int64_t>(expiry);
    name = std::string(fields[5]);
    value = std::string(fields[6]);
    return true;
}

std::optional<std::string> CookiesTxtSource::Find(const CookieUrl& url, const std::string& name,
                                                  std::int64_t now) {
    const SmallFile file = ReadSmallFile(m_strPath, kMaxFileSize);
    if (file.status != SmallFile::Status::Ok)
        return std::nullopt;
    const std::string_view text = file.content;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        StoredCookie cookie;
        std::string lineName;
        std::string value;
        if (ParseLine(line, cookie, lineName, value) && lineName == name && cookie.AppliesTo(url, now))
            return value;
    }
    return std::nullopt;
}

} // namespace platform

// Reads the header of one request to the configuration server: where it ends, which page it asks for,
// and whether it was sent by this machine's own pages.
#include "config_server/request_header.h"

#include "platform/ascii.h"

#include <charconv>
#include <string>

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

// Accepts one to five digits with a value up to 65535. Leading zeros pass, so 00080 is a port,
// while 65536 and 8a are not.
bool IsPort(std::string_view digits) {
    if (digits.empty() || digits.size() > 5)
        return false;
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return ec == std::errc() && end == digits.data() + digits.size() && port <= 65535;
}

} // namespace

// A NUL before the blank line makes the header malformed; a NUL after it belongs to the body and
// is ignored. A blank line found at index 20 gives a length of 24.
CRequestHeader::Scan CRequestHeader::FindEnd(std::string_view received, std::size_t& length) {
    const std::size_t end = received.find(kBlankLine);
    const std::size_t nul = received.find('\0');
    if (nul != std::string_view::npos && (end == std::string_view::npos || nul < end))
        return Scan::Malformed;
    if (end == std::string_view::npos)
        return Scan::NeedMore;
    length = end + kBlankLine.size();
    return Scan::Complete;
}

CRequestHeader::CRequestHeader(std::string_view header) : m_text(header) {
    // The first line is the request line; every later line up to the blank one is "name: value".
    std::size_t start = header.find("\r\n");
    // Each pass starts at a line's CRLF. A line without ':' adds no field, and the loop stops at
    // the empty line or at the end of the text.
    while (start != std::string_view::npos) {
        start += 2;
        const std::size_t end = header.find("\r\n", start);
        const std::string_view line =
            header.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.empty())
            break;
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            m_fields.push_back({line.substr(0, colon), platform::TrimChars(line.substr(colon + 1), " \t")});
        start = end;
    }
}

ConfigRoute CRequestHeader::Route() const {
    // "PrefsPost.htm" first: a post sent from the preferences page names "Prefs.htm" in its Referer.
    if (m_text.find("PrefsPost.htm") != std::string_view::npos)
        return ConfigRoute::PrefsPost;
    if (m_text.find("StatusPost.htm") != std::string_view::npos)
        return ConfigRoute::StatusPost;
    if (m_text.find("Prefs.htm") != std::string_view::npos)
        return ConfigRoute::Prefs;
    if (m_text.find("Status.htm") != std::string_view::npos)
        return ConfigRoute::Status;
    return ConfigRoute::None;
}

std::vector<std::string_view> CRequestHeader::Values(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const Field& field : m_fields) {
        if (platform::EqualsNoCase(field.name, name))
            values.push_back(field.value);
    }
    return values;
}

bool CRequestHeader::HostIsLocal() const {
    const std::vector<std::string_view> hosts = Values("Host");
    // Exactly one Host field is required; none, or a repeated one, is refused.
    if (hosts.size() != 1)
        return false;
    std::string_view host = hosts.front();
    std::string_view port;
    bool hasPort = false;
    // Bracketed hosts keep their brackets so that [::1] can match. After the ']' only ':' and a
    // port may follow: [::1]:8080 passes, while [::1]x is refused.
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':')
                return false;
            port = host.substr(close + 2);
            hasPort = true;
        }
        host = host.substr(0, close + 1);
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        hasPort = true;
        host = host.substr(0, colon);
    }
    // A colon with nothing after it fails IsPort, so localhost: is refused.
    if (hasPort && !IsPort(port))
        return false;
    return platform::EqualsNoCase(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

bool CRequestHeader::OriginAllowed(int port) const {
    const std::vector<std::string_view> origins = Values("Origin");
    if (origins.empty())
        return true;
    return origins.size() == 1 && IsOwnAddress(origins.front(), port, false);
}

bool CRequestHeader::PostAllowed(int port) const {
    if (!OriginAllowed(port))
        return false;
    // Referer is checked only when no Origin was sent. A missing Referer passes; a repeated one
    // fails.
    if (Values("Origin").empty()) {
        const std::vector<std::string_view> referers = Values("Referer");
        if (referers.size() > 1 || (referers.size() == 1 && !IsOwnAddress(referers.front(), port, true)))
            return false;
    }
    const std::vector<std::string_view> sites = Values("Sec-Fetch-Site");
    if (sites.empty())
        return true;
    // When present once, Sec-Fetch-Site must read same-origin or none; any other value, or a
    // repeated field, fails.
    return sites.size() == 1 && (sites.front() == "same-origin" || sites.front() == "none");
}

bool CRequestHeader::IsOwnAddress(std::string_view text, int port, bool withPath) {
    const std::string portText = std::to_string(port);
    for (const std::string_view host : {"http://localhost:", "http://127.0.0.1:", "http://[::1]:"}) {
        if (text.size() < host.size() + portText.size() ||
            !platform::EqualsNoCase(text.substr(0, host.size()), host) ||
            text.substr(host.size(), portText.size()) != portText)
            continue;
        const std::string_view rest = text.substr(host.size() + portText.size());
        if (rest.empty() || (withPath && rest.front() == '/'))
            return true;
    }
    return false;
}

std::optional<std::int32_t> CRequestHeader::ContentLength() const {
    // Only the field spelled exactly "Content-Length", as the pages' own form posts send it; other
    // spellings get no answer, like any post the server does not understand.
    std::vector<std::string_view> values;
    for (const Field& field : m_fields) {
        if (field.name == "Content-Length")
            values.push_back(field.value);
    }
    if (values.empty())
        return std::nullopt;
    std::optional<std::int32_t> length;
    for (std::string_view text : values) {
        const bool negative = !text.empty() && text.front() == '-';
        // One leading sign is allowed: -5 gives -5 and +5 gives 5. A second sign, or no digits,
        // makes the length unknown.
        if (!text.empty() && (text.front() == '-' || text.front() == '+'))
            text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9')
            return std::nullopt;
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The value is read into 64 bits, so a number above INT32_MAX is rejected rather than
        // wrapped.
        if (ec != std::errc() || end != text.data() + text.size() || value > INT32_MAX)
            return std::nullopt;
        const auto parsed = static_cast<std::int32_t>(negative ? -value : value);
        // Repeated Content-Length fields must agree: 10 and 10 give 10, while 10 and 11 give
        // nullopt.
        if (length && *length != parsed)
            return std::nullopt;
        length = parsed;
    }
    return length;
}

// The preconfigured HTTP proxy from the environment and the direct / proxy choice for each server.
#include "platform/linux/proxy_settings.h"

#include "platform/ascii.h"
#include "platform/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace platform {

namespace {

// Lower case, without IPv6 brackets or the trailing dot of a fully qualified name.
std::string NormalizeHost(std::string_view host) {
    // Brackets go only when both are present, and before the dot, so [::1] gives ::1 and
    // Example.COM. gives example.com.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    return AsciiLower(host);
}

// Filled by ParseIp; bytes hold the address in network order, an IPv4 address in the first four
// with octet one at index 0.
struct IpAddress {
    int family = 0; // AF_INET or AF_INET6
    std::array<unsigned char, 16> bytes{};
};

// An IPv4 address in any form the resolver takes numerically ("127.1" included), or an IPv6 address.
bool ParseIp(const std::string& text, IpAddress& address) {
    // Text with a colon goes straight to the IPv6 parse. Text holding a space or tab is refused as
    // IPv4 whatever inet_aton makes of it, so only the whole string counts.
    in_addr v4{};
    if (text.find(':') == std::string::npos && ::inet_aton(text.c_str(), &v4) != 0 &&
        text.find_first_of(" \t") == std::string::npos) {
        address.family = AF_INET;
        std::memcpy(address.bytes.data(), &v4, sizeof v4);
        return true;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        address.family = AF_INET6;
        std::memcpy(address.bytes.data(), &v6, sizeof v6);
        return true;
    }
    return false;
}

// Compares the first bits bits: whole bytes with memcmp, then the top rest bits of the next byte.
// For 20, bytes 0 and 1 must match and byte 2 under mask 0xf0; 0 matches anything. The caller
// keeps bits within the address size.
bool PrefixMatches(const IpAddress& a, const IpAddress& b, unsigned bits) {
    const unsigned whole = bits / 8;
    if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0)
        return false;
    const unsigned rest = bits % 8;
    if (rest == 0)
        return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// Checks only the characters and the total length, not labels, so a..b passes.
bool IsValidHostName(std::string_view host) {
    return !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_';
    });
}

// Each %XX becomes one byte of any value, so %3A gives a colon and %40 an @. A % with fewer than
// two characters after it, or a non-hex digit, fails the whole text.
bool PercentDecode(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size())
            return false;
        const int high = HexDigitValue(text[i + 1]);
        const int low = HexDigitValue(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

// Base64 with = padding, three bytes to four characters: ab gives YWI=, and a lone last byte ends
// in ==.
std::string Base64(std::string_view data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                           static_cast<unsigned char>(data[i + 1]) << 8 |
                           static_cast<unsigned char>(data[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i + 1 == data.size()) {
        const unsigned v = static_cast<unsigned char>(data[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        const unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1])
                                                                           << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

} // namespace

ProxySettings ProxySettings::FromEnvironment() {
    // The lower-case name wins unless it is unset or empty. With neither set the view is empty,
    // which parses as no proxy and no exceptions.
    const auto read = [](const char* lower, const char* upper) {
        const char* value = std::getenv(lower);
        if (value == nullptr || *value == '\0')
            value = std::getenv(upper);
        return std::string_view(value != nullptr ? value : "");
    };
    return Parse(read("http_proxy", "HTTP_PROXY"), read("no_proxy", "NO_PROXY"));
}

ProxySettings ProxySettings::Parse(std::string_view httpProxy, std::string_view noProxy) {
    ProxySettings settings;
    settings.m_proxy = ParseProxyAddress(httpProxy);
    settings.m_noProxy = ParseNoProxy(noProxy);
    return settings;
}

std::vector<std::string> ProxySettings::ParseNoProxy(std::string_view list) {
    std::vector<std::string> entries;
    while (!list.empty()) {
        // Entries are split on commas, spaces or tabs; empty ones vanish.
        const std::size_t end = list.find_first_of(", \t");
        std::string entry = AsciiLower(TrimChars(list.substr(0, end), " \t\r\n"));
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        if (entry.empty())
            continue;
        // Brackets are stripped along with anything after ], and exactly one colon marks a port.
        // So [::1]:8080 and host:80 give ::1 and host, while a bare IPv6 address, with more
        // colons, stays whole. An unclosed bracket drops the entry.
        if (entry.front() == '[') {
            const std::size_t close = entry.find(']');
            entry = close == std::string::npos ? std::string() : entry.substr(1, close - 1);
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            entry.resize(entry.find(':'));
        }
        // *.example.com becomes .example.com, which the match treats like example.com; a lone * is
        // kept and bypasses everything.
        if (entry.rfind("*.", 0) == 0)
            entry.erase(0, 1);
        if (!entry.empty() && entry.back() == '.')
            entry.pop_back();
        if (!entry.empty())
            entries.push_back(std::move(entry));
    }
    return entries;
}

// nullopt only for a blank setting. Anything else yields an address that carries its error rather
// than failing here, and a missing scheme counts as http.
std::optional<ProxySettings::ProxyAddress> ProxySettings::ParseProxyAddress(std::string_view httpProxy) {
    std::string_view proxy = TrimChars(httpProxy, " \t\r\n");
    if (proxy.empty())
        return std::nullopt;
    const auto unusable = [](std::string reason) {
        ProxyAddress address;
        address.error = std::move(reason);
        return address;
    };

    const std::size_t schemeEnd = proxy.find("://");
    if (schemeEnd != std::string_view::npos) {
        const std::string scheme = AsciiLower(proxy.substr(0, schemeEnd));
        if (scheme != "http")
            return unusable("the proxy in http_proxy uses the unsupported scheme \"" + scheme + "\"");
        proxy.remove_prefix(schemeEnd + 3);
    }
    // Any path, query or fragment after the authority is ignored.
    std::string_view authority = proxy.substr(0, proxy.find_first_of("/?#"));
    const char* const invalid = "http_proxy does not hold a valid proxy address";

    ProxyAddress address;
    // The last @ ends the user info, so an unencoded @ in the password still works; the first
    // colon splits user from password. a%40b:p@proxy:3128 yields Basic with the Base64 of a@b:p. A
    // bare @ adds no header, and user@ encodes user: with an empty password.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const std::size_t colon = userInfo.find(':');
        std::string user;
        std::string password;
        if (!PercentDecode(userInfo.substr(0, colon), user) ||
            (colon != std::string_view::npos && !PercentDecode(userInfo.substr(colon + 1), password)))
            return unusable(invalid);
        if (!userInfo.empty())
            address.authorization = "Basic " + Base64(user + ":" + password);
    }

    std::string_view host;
    std::string_view port;
    // Brackets must hold an IPv6 address, and anything after ] must be a colon and port.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return unusable(invalid);
        host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return unusable(invalid);
        port = rest.empty() ? rest : rest.substr(1);
        IpAddress ip;
        if (!ParseIp(std::string(host), ip) || ip.family != AF_INET6)
            return unusable(invalid);
    } else {
        // Unbracketed, the first colon starts the port, so a bare IPv6 address leaves an invalid
        // host (::1 leaves an empty one) and is refused.
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
        if (!IsValidHostName(host))
            return unusable(invalid);
    }
    // "host:" keeps the default port, as an absent one does.
    if (!port.empty()) {
        const std::optional<std::uint16_t> number = ParsePort(port);
        // Port 0 is refused like an unparsable one.
        if (!number || *number == 0)
            return unusable(invalid);
        address.port = *number;
    }
    address.host = std::string(host);
    return address;
}

bool ProxySettings::IsLoopbackHost(std::string_view rawHost) {
    const std::string host = NormalizeHost(rawHost);
    if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0))
        return true;
    IpAddress address;
    if (!ParseIp(host, address))
        return false;
    if (address.family == AF_INET)
        return address.bytes[0] == 127 || address.bytes[0] == 0; // 0.0.0.0 reaches this machine too
    static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::array<unsigned char, 16> kAny{};
    static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address.bytes == kLoopback || address.bytes == kAny)
        return true;
    return std::memcmp(address.bytes.data(), kMapped.data(), kMapped.size()) == 0 &&
           (address.bytes[12] == 127 || address.bytes[12] == 0);
}

bool ProxySettings::Bypasses(std::string_view rawHost) const {
    const std::string host = NormalizeHost(rawHost);
    IpAddress hostAddress;
    const bool hostIsIp = ParseIp(host, hostAddress);
    for (const std::string& entry : m_noProxy) {
        if (entry == "*")
            return true;
        const std::size_t slash = entry.find('/');
        if (slash != std::string::npos) {
            IpAddress network;
            const std::string bits = entry.substr(slash + 1);
            if (!hostIsIp || bits.empty() || bits.size() > 3 ||
                bits.find_first_not_of("0123456789") != std::string::npos ||
                !ParseIp(entry.substr(0, slash), network) || network.family != hostAddress.family)
                continue;
            const unsigned prefix = static_cast<unsigned>(std::stoul(bits));
            if (prefix <= (network.family == AF_INET ? 32u : 128u) &&
                PrefixMatches(network, hostAddress, prefix))
                return true;
            continue;
        }
        IpAddress entryAddress;
        if (ParseIp(entry, entryAddress)) {
            if (hostIsIp && entryAddress.family == hostAddress.family &&
                entryAddress.bytes == hostAddress.bytes)
                return true;
            continue;
        }
        const std::string_view domain = entry.front() == '.' ? std::string_view(entry).substr(1) : entry;
        if (domain.empty())
            continue;
        // The character before the suffix must be a dot, so example.com and a.example.com match
        // while badexample.com does not.
        if (host == domain || (host.size() > domain.size() &&
                               host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                               host[host.size() - domain.size() - 1] == '.'))
            return true;
    }
    return false;
}

// Loopback and bypassed hosts go direct even when the proxy setting is unusable. Only a request
// that would use the proxy raises its error; otherwise the route points at the proxy's host and
// port with its authorization, possibly empty.
HttpRoute ProxySettings::Route(const std::string& host, std::uint16_t port) const {
    if (!m_proxy || IsLoopbackHost(host) || Bypasses(host))
        return HttpRoute{host, port, false, {}};
    if (!m_proxy->error.empty())
        throw InternetException(m_proxy->error);
    return HttpRoute{m_proxy->host, m_proxy->port, true, m_proxy->authorization};
}

} // namespace platform

// Reads the header of one request to the configuration server: where it ends, which page it asks for,
// and whether it was sent by this machine's own pages. Pure functions of the received bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// A current browser's POST header alone nears 1 KiB, and cookies set for localhost come along.
inline constexpr std::size_t kMaxRequestHeader = 8192;

enum class ConfigRoute { None, PrefsPost, Prefs, StatusPost, Status };

class CRequestHeader {
public:
    enum class Scan { NeedMore, Complete, Malformed };

    // Looks for the blank line that ends the header in the bytes received so far. Complete: length is
    // the header's size, blank line included. A NUL byte before the blank line is malformed.
    static Scan FindEnd(std::string_view received, std::size_t& length);

    // header: the request line and header lines, as FindEnd delimited them.
    explicit CRequestHeader(std::string_view header);

    // By substring over the whole header, first match wins: a page named in the Referer counts too.
    ConfigRoute Route() const;

    // True when there is exactly one Host field and it names localhost, 127.0.0.1 or [::1], with or
    // without a port. Anything else may be a page of another site reaching us by DNS rebinding.
    bool HostIsLocal() const;

    // True when no Origin field is present, or the one Origin field is this server's own origin on
    // port: a form posted from another site must not change the settings.
    bool OriginAllowed(int port) const;

    // True when nothing in the header says that another site sent this post. The Origin is allowed as
    // above; without one, a Referer, when present, must be one field naming one of this server's own
    // addresses on port (localhost, 127.0.0.1 or [::1]); and Sec-Fetch-Site, when present, must be one
    // field saying "same-origin" or "none" (typed in, or sent by a program that is not a page).
    bool PostAllowed(int port) const;

    // The declared body length from the field spelled exactly "Content-Length"; nullopt when that
    // field is missing, repeated with different values or not a decimal number that fits 32 bits. A
    // negative number is returned as it is.
    std::optional<std::int32_t> ContentLength() const;

private:
    // "http://" and one of this server's own hosts with port, exactly, or with a path after it.
    static bool IsOwnAddress(std::string_view text, int port, bool withPath);
    // The values of every field whose name matches, case-insensitively, without surrounding blanks.
    std::vector<std::string_view> Values(std::string_view name) const;

    std::string_view m_text;
    struct Field {
        std::string_view name;
        std::string_view value;
    };
    std::vector<Field> m_fields;
};

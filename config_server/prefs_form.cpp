// The preferences form as the browser posts it: finding its three fields and decoding the folder.
#include "config_server/prefs_form.h"

#include "platform/ascii.h"

std::optional<std::string_view> CPrefsForm::FindField(std::string_view body, std::string_view name) {
    std::size_t start = 0;
    // Names are matched only at the body start or right after an '&'. In x=txtEmail=a&txtEmail=b,
    // the value found is b, not the text inside the first field.
    while (start <= body.size()) {
        const std::size_t next = body.find('&', start);
        if (body.substr(start).starts_with(name)) {
            if (next == std::string_view::npos)
                return std::nullopt;
            // The value runs from just after the name up to the next '&', and may be empty.
            return body.substr(start + name.size(), next - start - name.size());
        }
        if (next == std::string_view::npos)
            break;
        start = next + 1;
    }
    return std::nullopt;
}

std::optional<PrefsFormValues> CPrefsForm::Parse(std::string_view body) {
    const std::optional<std::string_view> username = FindField(body, "txtEmail=");
    const std::optional<std::string_view> password = FindField(body, "txtpassword=");
    const std::optional<std::string_view> directory = FindField(body, "File1=");
    if (!username || !password || !directory)
        return std::nullopt;
    return PrefsFormValues{std::string(*username), std::string(*password), DecodeValue(*directory)};
}

std::string CPrefsForm::DecodeValue(std::string_view value) {
    std::string decoded;
    decoded.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            decoded.push_back(' ');
            continue;
        }
        // The check i + 2 < size ensures both hex digits exist; %2F and %2f both decode to '/'.
        if (c == '%' && i + 2 < value.size() && platform::HexDigitValue(value[i + 1]) >= 0 &&
            platform::HexDigitValue(value[i + 2]) >= 0) {
            const int byte =
                platform::HexDigitValue(value[i + 1]) * 16 + platform::HexDigitValue(value[i + 2]);
            if (byte != 0) {
                decoded.push_back(static_cast<char>(byte));
                i += 2;
                continue;
            }
        }
        // A '%' that starts no accepted escape, and every other character except '+', is copied
        // unchanged.
        decoded.push_back(c);
    }
    return decoded;
}

// UTF-8 validation and escaping for texts we put on the bus.
#include "platform/linux/dbus_text.h"

#include <cstdint>

namespace platform {
namespace {

// Length of the valid UTF-8 character at the start of text, or 0 when it does not start with one.
std::size_t CharacterLength(std::string_view text) {
    // The byte is read as unsigned, so the range checks below compare values from 0 to 255
    // whatever the signedness of char.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length;
    std::uint32_t code;
    // Lead bytes 0x80 to 0xC1 fall to the final else: 0x80 to 0xBF only continue a character, and
    // 0xC0 or 0xC1 could only begin an overlong two-byte form.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid.
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u)
            return 0;
        // For E2 82 AC, code goes 0x02, then 0x82, then 0x20AC, a three-byte value at or above
        // 0x800, so the length 3 is returned.
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not characters.
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    return length;
}

} // namespace

std::string ValidUtf8(std::string_view text, std::size_t maxBytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const std::size_t end = text.find('\0');
    if (end != std::string_view::npos)
        text = text.substr(0, end);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = CharacterLength(text.substr(i));
        // An invalid byte becomes the three-byte replacement character, and only that one byte is
        // consumed, so decoding picks up again at the next byte.
        const std::string_view piece = length ? text.substr(i, length) : kReplacement;
        // For "a" followed by U+20AC with maxBytes 3, "a" fits but the next three bytes would make
        // 4, so the output stops at "a".
        if (out.size() + piece.size() > maxBytes)
            break;
        out.append(piece);
        i += length ? length : 1;
    }
    return out;
}

std::string EscapeMenuLabel(std::string_view label) {
    std::string out;
    for (char c : label) {
        // An underscore is doubled, so "a_b" becomes "a__b".
        if (c == '_')
            out += '_';
        out += c;
    }
    return out;
}

std::string EscapeMarkup(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

} // namespace platform

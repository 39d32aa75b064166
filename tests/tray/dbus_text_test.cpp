// Texts put on the bus: always valid UTF-8 within their byte limits, escaped where the desktop would
// read them as mnemonics or markup.
#include "platform/linux/dbus_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every invalid byte becomes its own replacement, so a truncated three-byte sequence at the end
// yields two replacements, one for each byte present.
TEST(DbusTextTest, ValidUtf8) {
    using namespace std::string_literals;
    // Three bytes long, so each replacement counts three bytes against the limit.
    const std::string kReplacement = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // With limit 4, "ab" takes two bytes and a replacement would make five, so the last case keeps
    // only "ab". Likewise, a two-byte character after 126 bytes would end at 128, past 127, and is
    // dropped whole.
    const Case kCases[] = {
        {"plain", "Velmora idle", 127, "Velmora idle"},
        {"cut at the limit", std::string(200, 'x'), 127, std::string(127, 'x')},
        {"a character that would cross the limit is left out", std::string(126, 'a') + "\xC3\xA9", 127,
         std::string(126, 'a')},
        {"a character that ends at the limit stays", std::string(125, 'a') + "\xC3\xA9", 127,
         std::string(125, 'a') + "\xC3\xA9"},
        {"four-byte character", "\xF0\x9F\x8C\x8D globe", 127, "\xF0\x9F\x8C\x8D globe"},
        {"stray continuation byte", "a\x80z", 127, "a" + kReplacement + "z"},
        {"Latin-1 byte", "caf\xE9", 127, "caf" + kReplacement},
        {"truncated sequence at the end", "ab\xE2\x82", 127, "ab" + kReplacement + kReplacement},
        {"overlong slash", "\xC0\xAF", 127, kReplacement + kReplacement},
        {"surrogate", "\xED\xA0\x80", 127, kReplacement + kReplacement + kReplacement},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 127, kReplacement + kReplacement + kReplacement + kReplacement},
        {"ends at a NUL", "before\0after"s, 127, "before"},
        {"replacement that would cross the limit", "ab\xFF", 4, "ab"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::ValidUtf8(c.text, c.limit), c.expected);
    }
}

TEST(DbusTextTest, Escapes) {
    EXPECT_EQ(platform::EscapeMenuLabel("Launch Shared Folder"), "Launch Shared Folder");
    // Each underscore is doubled, so one becomes two and two become four, and the desktop reads
    // none of them as a mnemonic marker.
    EXPECT_EQ(platform::EscapeMenuLabel("my_folder__x"), "my__folder____x");
    EXPECT_EQ(platform::EscapeMarkup("<b>Tom & Jerry</b> > 2"), "&lt;b&gt;Tom &amp; Jerry&lt;/b&gt; &gt; 2");
    // An existing entity is escaped again, so text must pass through EscapeMarkup exactly once.
    EXPECT_EQ(platform::EscapeMarkup("&amp;"), "&amp;amp;");
}

} // namespace

// The shared ASCII helpers every parser of outside text relies on: ports, hex digits and trimming.
#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace {

TEST(ParsePort, AcceptsDecimalPortsAndRefusesEverythingElse) {
    struct Case {
        const char* name;
        std::string_view text;
        std::optional<std::uint16_t> port;
    };
    const Case kCases[] = {
        {"the usual port", "8080", 8080},
        {"zero, which callers that connect refuse themselves", "0", 0},
        {"the largest port", "65535", 65535},
        {"leading zeros", "000080", 80},
        {"one past the largest", "65536", std::nullopt},
        {"far too large to fit any integer", "99999999999999999999999", std::nullopt},
        {"empty", "", std::nullopt},
        {"a sign", "+80", std::nullopt},
        {"a minus", "-1", std::nullopt},
        {"a space", " 80", std::nullopt},
        {"trailing text", "80a", std::nullopt},
        {"hexadecimal", "0x50", std::nullopt},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::ParsePort(c.text), c.port);
    }
    static_assert(platform::ParsePort("443") == 443, "usable where a constant is needed");
}

TEST(HexDigitValue, BothCasesAndNothingElse) {
    EXPECT_EQ(platform::HexDigitValue('0'), 0);
    EXPECT_EQ(platform::HexDigitValue('9'), 9);
    EXPECT_EQ(platform::HexDigitValue('a'), 10);
    EXPECT_EQ(platform::HexDigitValue('F'), 15);
    for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'})
        EXPECT_EQ(platform::HexDigitValue(c), -1) << static_cast<int>(c);
}

TEST(TrimChars, RemovesOnlyTheGivenCharactersAtEitherEnd) {
    EXPECT_EQ(platform::TrimChars(" \tvalue with space\t ", " \t"), "value with space");
    EXPECT_EQ(platform::TrimChars(" \t ", " \t"), "");
    EXPECT_EQ(platform::TrimChars("\nkept\n", " \t"), "\nkept\n");
}

} // namespace

// Cookies from a cookies.txt file in the Netscape format: the line format in one table, and the
// file as a whole.
#include "platform/linux/cookies_txt_source.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

constexpr std::int64_t kNow = 1'700'000'000;
constexpr const char* kSite = "https://www.velmora.example/";

class CookiesTxtSourceTest : public ::testing::Test {
protected:
    std::optional<std::string> Find(const std::string& content, const std::string& url = kSite,
                                    const std::string& name = "uname") {
        m_dir.WriteFile("cookies.txt", content);
        return m_source.Find(*platform::CookieUrl::Parse(url), name, kNow);
    }

    testsupport::TempDir m_dir;
    platform::CookiesTxtSource m_source{m_dir.Join("cookies.txt")};
};

TEST_F(CookiesTxtSourceTest, ReadsTheLineFormat) {
    struct Case {
        const char* name;
        const char* line;
        std::optional<std::string> expected;
        const char* url = kSite;
    };
    const Case cases[] = {
        {"host cookie", "www.velmora.example\tFALSE\t/\tFALSE\t1700003600\tuname\tjoe", "joe"},
        {"domain cookie", ".velmora.example\tTRUE\t/\tFALSE\t1700003600\tuname\tjoe", "joe"},
        {"domain cookie without the dot", "velmora.example\tTRUE\t/\tFALSE\t1700003600\tuname\tjoe", "joe"},
        {"host cookie of the parent", "velmora.example\tFALSE\t/\tFALSE\t1700003600\tuname\tjoe",
         std::nullopt},
        {"http-only marker", "#HttpOnly_www.velmora.example\tFALSE\t/\tFALSE\t1700003600\tuname\tjoe", "joe"},
        {"comment", "# www.velmora.example\tFALSE\t/\tFALSE\t1700003600\tuname\tjoe", std::nullopt},
        {"session cookie", "www.velmora.example\tFALSE\t/\tFALSE\t0\tuname\tjoe", "joe"},
        {"expired", "www.velmora.example\tFALSE\t/\tFALSE\t1699999999\tuname\tjoe", std::nullopt},
        {"secure over https", "www.velmora.example\tFALSE\t/\tTRUE\t1700003600\tuname\tjoe", "joe"},
        {"secure over http", "www.velmora.example\tFALSE\t/\tTRUE\t1700003600\tuname\tjoe", std::nullopt,
         "http://www.velmora.example/"},
        {"path below the root", "www.velmora.example\tFALSE\t/account\tFALSE\t1700003600\tuname\tjoe",
         std::nullopt},
        {"lower-case flags", "www.velmora.example\tfalse\t/\tfalse\t1700003600\tuname\tjoe", "joe"},
        {"empty value", "www.velmora.example\tFALSE\t/\tFALSE\t1700003600\tuname\t", ""},
        {"value with a tab", "www.velmora.example\tFALSE\t/\tFALSE\t1700003600\tuname\ta\tb", "a\tb"},
        {"crlf line end", "www.velmora.example\tFALSE\t/\tFALSE\t1700003600\tuname\tjoe\r", "joe"},
        {"six fields", "www.velmora.example\tFALSE\t/\tFALSE\t1700003600\tuname", std::nullopt},
        {"spaces for tabs", "www.velmora.example FALSE / FALSE 1700003600 uname joe", std::nullopt},
        {"unknown flag", "www.velmora.example\tYES\t/\tFALSE\t1700003600\tuname\tjoe", std::nullopt},
        {"expiry not a number", "www.velmora.example\tFALSE\t/\tFALSE\tsoon\tuname\tjoe", std::nullopt},
        {"negative expiry", "www.velmora.example\tFALSE\t/\tFALSE\t-5\tuname\tjoe", std::nullopt},
        {"expiry too large", "www.velmora.example\tFALSE\t/\tFALSE\t99999999999999999999\tuname\tjoe",
         std::nullopt},
        {"relative path", "www.velmora.example\tFALSE\taccount\tFALSE\t1700003600\tuname\tjoe", std::nullopt},
        {"empty domain", "\tFALSE\t/\tFALSE\t1700003600\tuname\tjoe", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Find(std::string(c.line) + "\n", c.url), c.expected);
    }
}

TEST_F(CookiesTxtSourceTest, TheFirstMatchingLineWins) {
    const std::string file = "# Netscape HTTP Cookie File\n"
                             "\n"
                             "www.velmora.example\tFALSE\t/\tFALSE\t1600000000\tuname\texpired\n"
                             "garbage\x01\xff without tabs\n"
                             "www.velmora.example\tFALSE\t/\tFALSE\t0\tpass\tpw\n"
                             ".velmora.example\tTRUE\t/\tFALSE\t0\tuname\tfirst\n"
                             "www.velmora.example\tFALSE\t/\tFALSE\t0\tuname\tsecond";
    EXPECT_EQ(Find(file), "first");
    EXPECT_EQ(Find(file, kSite, "pass"), "pw");
    EXPECT_EQ(Find(file, kSite, "other"), std::nullopt);
}

TEST_F(CookiesTxtSourceTest, UnreadableFilesMeanNoCookie) {
    EXPECT_EQ(m_source.Find(*platform::CookieUrl::Parse(kSite), "uname", kNow), std::nullopt) << "missing";
    ASSERT_EQ(::mkfifo(m_dir.Join("cookies.txt").c_str(), 0600), 0);
    EXPECT_EQ(m_source.Find(*platform::CookieUrl::Parse(kSite), "uname", kNow), std::nullopt) << "a fifo";
}

} // namespace

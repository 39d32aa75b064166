// The cookie store as the client asks it: "name=value" within the offered bytes, the sources in
// order, the addresses it accepts, and the sources found for a user.
#include "platform/linux/browser_cookie_store.h"
#include "platform/linux/cookies_txt_source.h"
#include "platform/linux/process_environment.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cookie_store.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kSite = "https://www.velmora.example/";
constexpr std::uint32_t kOffered = 56; // what the client offers of its 57-byte buffer

// A source that answers from a map, to see which source the store asks and in what order.
class MapSource final : public platform::CookieSource {
public:
    explicit MapSource(std::map<std::string, std::string> values) : m_values(std::move(values)) {}
    std::optional<std::string> Find(const platform::CookieUrl&, const std::string& name,
                                    std::int64_t) override {
        const auto it = m_values.find(name);
        if (it == m_values.end())
            return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, std::string> m_values;
};

std::unique_ptr<platform::CookieStore> StoreOf(const testsupport::FakeClock& clock,
                                               std::vector<std::map<std::string, std::string>> sources) {
    std::vector<std::unique_ptr<platform::CookieSource>> list;
    for (auto& values : sources)
        list.push_back(std::make_unique<MapSource>(std::move(values)));
    return std::make_unique<platform::BrowserCookieStore>(std::move(list), clock);
}

struct Answer {
    bool found;
    std::uint32_t size;
    std::string text;
    bool untouchedPastAnswer;
};

Answer Ask(platform::CookieStore& store, const std::string& name, const std::string& url = kSite,
           std::uint32_t offered = kOffered) {
    std::array<char, 64> buffer;
    buffer.fill('#');
    std::uint32_t size = offered;
    const bool found = store.GetCookie(url, name, buffer.data(), size);
    bool untouched = true;
    const std::size_t from = found ? size : 0;
    for (std::size_t i = from; i < buffer.size(); ++i)
        untouched = untouched && buffer[i] == '#';
    return {found, size, found ? std::string(buffer.data()) : std::string(), untouched};
}

// The 56-byte rule lives in the buffer contract, so the fake that app tests use must keep it too.
TEST(CookieStoreContractTest, AnswersOnlyWhatFitsTheOfferedBytesWithItsNul) {
    struct Case {
        const char* name;
        std::size_t valueLength; // after "uname="
        bool found;
        std::uint32_t size;
    };
    const Case cases[] = {
        {"short", 3, true, 10},
        {"55 bytes of text and the NUL fill the 56", 49, true, 56},
        {"56 bytes of text need 57", 50, false, 57},
        {"far too long", 400, false, 407},
    };
    const testsupport::FakeClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string value(c.valueLength, 'v');
        testsupport::FakeCookieStore fake;
        fake.Set("uname", "uname=" + value);
        const auto real = StoreOf(clock, {{{"uname", value}}});
        for (platform::CookieStore* store : {static_cast<platform::CookieStore*>(&fake), real.get()}) {
            const Answer answer = Ask(*store, "uname");
            EXPECT_EQ(answer.found, c.found);
            EXPECT_EQ(answer.size, c.size);
            EXPECT_TRUE(answer.untouchedPastAnswer) << "nothing may be written past the answer";
            if (c.found) {
                EXPECT_EQ(answer.text, "uname=" + value);
            }
        }
    }
}

TEST(BrowserCookieStoreTest, TheFirstSourceWithTheCookieDecides) {
    const testsupport::FakeClock clock;
    const auto store = StoreOf(
        clock, {{{"uname", "from the browser"}}, {{"uname", "from the file"}, {"pass", "file password"}}});
    EXPECT_EQ(Ask(*store, "uname").text, "uname=from the browser");
    EXPECT_EQ(Ask(*store, "pass").text, "pass=file password");

    const Answer missing = Ask(*store, "other");
    EXPECT_FALSE(missing.found);
    EXPECT_EQ(missing.size, kOffered) << "a missing cookie leaves the size alone";

    const auto tooLong = StoreOf(clock, {{{"uname", std::string(60, 'x')}}, {{"uname", "short"}}});
    EXPECT_FALSE(Ask(*tooLong, "uname").found) << "a later source does not stand in for a cookie too long";
}

TEST(BrowserCookieStoreTest, AcceptsOnlyWebAddresses) {
    struct Case {
        const char* url;
        bool found;
    };
    const Case cases[] = {
        {"https://www.velmora.example/", true},
        {"https://www.velmora.example", true},
        {"HTTP://www.velmora.example:8080/path?query#part", true},
        {"http://127.0.0.1:41234/", true},
        {"http://[::1]:41234/", true},
        {"", false},
        {"www.velmora.example", false},
        {"ftp://www.velmora.example/", false},
        {"https://", false},
        {"https://:443/", false},
        {"https://user:pw@www.velmora.example/", false},
        {"https://www.velmora example/", false},
    };
    const testsupport::FakeClock clock;
    const auto store = StoreOf(clock, {{{"uname", "joe"}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(Ask(*store, "uname", c.url).found, c.found);
    }
    EXPECT_FALSE(Ask(*store, "").found) << "a cookie without a name";
}

TEST(CookieUrlTest, SplitsAddressesAsCookieMatchingNeedsThem) {
    const auto url = platform::CookieUrl::Parse("HTTPS://WWW.Velmora.Example.:8443/Account/Page?x=1#y");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "www.velmora.example");
    EXPECT_EQ(url->path, "/Account/Page");
    EXPECT_TRUE(url->secure);

    const auto plain = platform::CookieUrl::Parse("http://localhost?x");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "localhost");
    EXPECT_EQ(plain->path, "/");
    EXPECT_FALSE(plain->secure);
}

TEST(BrowserCookieStoreTest, DefaultSourcesAreTheFirefoxProfileThenTheCookiesFile) {
    const testsupport::TempDir dir;
    dir.WriteFile(
        "home/.mozilla/firefox/profiles.ini",
        "[Install1]\nDefault=abc.default-release\n[Profile0]\nIsRelative=1\nPath=abc.default-release\n");
    const std::string database = dir.Join("home/.mozilla/firefox/abc.default-release/cookies.sqlite");
    dir.WriteFile("home/.mozilla/firefox/abc.default-release/times.json", "{}");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    // Expiry in milliseconds, far in the future: the store judges it against the real clock.
    const int rc = sqlite3_exec(
        db,
        "PRAGMA user_version = 16;"
        "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '', name "
        "TEXT, "
        "value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, "
        "isSecure INTEGER, isHttpOnly INTEGER);"
        "INSERT INTO moz_cookies (name, value, host, path, expiry, creationTime, isSecure) "
        "VALUES ('uname', 'browser user', '.velmora.example', '/', 4102444800000, 1, 1);",
        nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK);
    dir.WriteFile("cookies.txt", "www.velmora.example\tFALSE\t/\tFALSE\t0\tuname\tfile user\n"
                                 "www.velmora.example\tFALSE\t/\tFALSE\t0\tpass\tfile password\n");

    platform::BrowserCookieStore store(platform::ProcessEnvironment(
        {{"HOME", dir.Join("home")}, {"TMPDIR", dir.Path()}, {"VELMORA_COOKIES", dir.Join("cookies.txt")}}));
    EXPECT_EQ(Ask(store, "uname").text, "uname=browser user");
    EXPECT_EQ(Ask(store, "pass").text, "pass=file password");

    platform::BrowserCookieStore nothing(platform::ProcessEnvironment({{"HOME", dir.Join("nobody")}}));
    EXPECT_FALSE(Ask(nothing, "uname").found);
}

} // namespace

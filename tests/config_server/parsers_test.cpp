// The pure parts of the configuration server: the request header, the form body and the page text.
#include "config_server/page_template.h"
#include "config_server/prefs_form.h"
#include "config_server/request_header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

TEST(RequestHeaderTest, FindsTheBlankLine) {
    struct Case {
        const char* name;
        std::string received;
        CRequestHeader::Scan scan;
        std::size_t length;
    };
    const Case cases[] = {
        {"complete, body follows", "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", CRequestHeader::Scan::Complete,
         27},
        {"not yet", "GET / HTTP/1.1\r\nHost: a\r\n\r", CRequestHeader::Scan::NeedMore, 0},
        {"bare line feeds are not a blank line", "GET / HTTP/1.1\n\n", CRequestHeader::Scan::NeedMore, 0},
        {"NUL before the blank line", "GET /\0 HTTP/1.1\r\n\r\n"s, CRequestHeader::Scan::Malformed, 0},
        {"NUL in the body is the body's business", "GET / HTTP/1.1\r\n\r\n\0"s,
         CRequestHeader::Scan::Complete, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t length = 0;
        EXPECT_EQ(CRequestHeader::FindEnd(c.received, length), c.scan);
        EXPECT_EQ(length, c.length);
    }
}

TEST(RequestHeaderTest, HostMustNameThisMachine) {
    const struct {
        const char* host;
        bool local;
    } cases[] = {
        {"Host: localhost", true},
        {"Host: localhost:41234", true},
        {"HOST:LocalHost:80", true},
        {"host: 127.0.0.1:1", true},
        {"Host: [::1]:65535", true},
        {"Host:   localhost  ", true},
        {"Host: localhost:", false},
        {"Host: localhost:65536", false},
        {"Host: localhost:8x", false},
        {"Host: localhost.", false},
        {"Host: localhost.evil.example", false},
        {"Host: evil.example:localhost", false},
        {"Host: 127.0.0.2", false},
        {"Host: [::1]x", false},
        {"Host: [::2]", false},
        {"Host: ", false},
        {"X-Host: localhost", false},
        {"Host : localhost", false},
        {"Host: localhost\r\nHost: localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string header = "GET /Status.htm HTTP/1.1\r\n"s + c.host + "\r\n\r\n";
        EXPECT_EQ(CRequestHeader(header).HostIsLocal(), c.local);
    }
}

TEST(RequestHeaderTest, OriginMustBeThisServer) {
    const struct {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"", true},
        {"Origin: http://localhost:5000", true},
        {"Origin: http://127.0.0.1:5000", true},
        {"Origin: http://[::1]:5000", true},
        {"origin: HTTP://LOCALHOST:5000", true},
        {"Origin: http://localhost:5001", false},
        {"Origin: http://localhost", false},
        {"Origin: https://localhost:5000", false},
        {"Origin: null", false},
        {"Origin: http://evil.example", false},
        {"Origin: http://localhost:5000.evil.example", false},
        {"Origin: http://localhost:5000\r\nOrigin: http://evil.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        const std::string header =
            "POST /PrefsPost.htm HTTP/1.1\r\nHost: localhost\r\n"s + c.origin + "\r\n\r\n";
        EXPECT_EQ(CRequestHeader(header).OriginAllowed(5000), c.allowed);
    }
}

TEST(RequestHeaderTest, PostMustNotComeFromAnotherSite) {
    const struct {
        const char* fields;
        bool allowed;
    } cases[] = {
        {"", true},
        {"Origin: http://localhost:5000", true},
        {"Origin: http://evil.example", false},
        {"Referer: http://localhost:5000/", true},
        {"Referer: http://localhost:5000/Prefs.htm?x=1", true},
        {"Referer: HTTP://LOCALHOST:5000/Prefs.htm", true},
        {"Referer: http://127.0.0.1:5000/Status.htm", true},
        {"Referer: http://[::1]:5000/", true},
        {"Referer: http://localhost:5000", true},
        {"Referer: http://localhost:5001/", false},
        {"Referer: http://localhost:50001/", false},
        {"Referer: http://localhost/", false},
        {"Referer: https://localhost:5000/", false},
        {"Referer: http://localhost:5000.evil.example/", false},
        {"Referer: http://localhost:5000@evil.example/", false},
        {"Referer: http://evil.example/http://localhost:5000/", false},
        {"Referer: ", false},
        {"Referer: http://localhost:5000/\r\nReferer: http://localhost:5000/", false},
        {"Origin: http://localhost:5000\r\nReferer: http://localhost:5000/", true},
        {"Sec-Fetch-Site: same-origin", true},
        {"Sec-Fetch-Site: none", true},
        {"Sec-Fetch-Site: same-site", false},
        {"Sec-Fetch-Site: cross-site", false},
        {"Sec-Fetch-Site: ", false},
        {"Origin: http://localhost:5000\r\nSec-Fetch-Site: cross-site", false},
        {"Referer: http://localhost:5000/\r\nSec-Fetch-Site: same-origin", true},
        {"Sec-Fetch-Site: none\r\nSec-Fetch-Site: none", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        const std::string header = "POST /PrefsPost.htm HTTP/1.1\r\nHost: localhost\r\n"s + c.fields +
                                   (*c.fields ? "\r\n" : "") + "\r\n";
        EXPECT_EQ(CRequestHeader(header).PostAllowed(5000), c.allowed);
    }
}

TEST(RequestHeaderTest, ReadsTheDeclaredBodyLength) {
    const struct {
        const char* field;
        std::optional<std::int32_t> length;
    } cases[] = {
        {"Content-Length: 125", 125},
        {"content-length: 0", std::nullopt},
        {"Content-Length:0", 0},
        {"Content-Length:   42  ", 42},
        {"Content-Length: -1", -1},
        {"Content-Length: +7", 7},
        {"Content-Length: 2147483647", 2147483647},
        {"Content-Length: 2147483648", std::nullopt},
        {"Content-Length: 99999999999999999999999", std::nullopt},
        {"Content-Length: abc", std::nullopt},
        {"Content-Length: 12abc", std::nullopt},
        {"Content-Length: ", std::nullopt},
        {"X-Content-Length: 5", std::nullopt},
        {"Content-Length: 5\r\nContent-Length: 5", 5},
        {"Content-Length: 5\r\nContent-Length: 6", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const std::string header =
            "POST /PrefsPost.htm HTTP/1.1\r\nHost: localhost\r\n"s + c.field + "\r\n\r\n";
        EXPECT_EQ(CRequestHeader(header).ContentLength(), c.length);
    }
}

TEST(PrefsFormTest, FindsTheThreeFields) {
    const struct {
        const char* name;
        const char* body;
        std::optional<std::string> username, password, directory;
    } cases[] = {
        {"browser order", "txtEmail=a%40b.c&txtpassword=p+w&File1=%2Fhome%2Fme&btnSave=Save+Settings",
         "a%40b.c", "p+w", "/home/me"},
        {"any order", "File1=%2Fx&b=1&txtpassword=&txtEmail=me&", "me", "", "/x"},
        {"first of repeated fields", "txtEmail=1&txtEmail=2&txtpassword=3&File1=4&", "1", "3", "4"},
        {"value with no '&' after it", "txtEmail=me&txtpassword=pw&File1=%2Fx", std::nullopt, std::nullopt,
         std::nullopt},
        {"name inside another name", "oldtxtEmail=me&txtpassword=pw&File1=x&", std::nullopt, std::nullopt,
         std::nullopt},
        {"names are case-sensitive", "txtemail=me&txtpassword=pw&File1=x&", std::nullopt, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<PrefsFormValues> form = CPrefsForm::Parse(c.body);
        ASSERT_EQ(form.has_value(), c.username.has_value());
        if (form) {
            EXPECT_EQ(form->username, *c.username);
            EXPECT_EQ(form->password, *c.password);
            EXPECT_EQ(form->directory, *c.directory);
        }
    }
}

TEST(PrefsFormTest, DecodesAValueAsTheBrowserEncodedIt) {
    const struct {
        const char* encoded;
        std::string decoded;
    } cases[] = {
        {"C%3A%5CSync+Folder", "C:\\Sync Folder"},
        {"%2fhome%2fme%3a%5c", "/home/me:\\"},
        {"%26%2B%25", "&+%"},
        {"Caf%C3%A9", "Caf\xC3\xA9"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%G0x", "%G0x"},
        {"a%00b", "a%00b"},
        {"%2525", "%25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(CPrefsForm::DecodeValue(c.encoded), c.decoded);
    }
}

TEST(PageTemplateTest, ReplacesEveryOccurrenceWithTheEscapedValue) {
    const struct {
        const char* name;
        const char* page;
        const char* token;
        const char* value;
        const char* result;
    } cases[] = {
        {"every occurrence", "ID:001 and ID:001", "ID:001", "x", "x and x"},
        {"adjacent", "ID:001ID:001", "ID:001", "y", "yy"},
        {"inserted text is not scanned again", "ID:001", "ID:001", "ID:001ID:001", "ID:001ID:001"},
        {"a token across value and template is none", "ID:001001", "ID:001", "ID:", "ID:001"},
        {"other tokens stay", "ID:002", "ID:001", "x", "ID:002"},
        {"case-sensitive", "id:001", "ID:001", "x", "id:001"},
        {"escaped", "<p title=\"ID:001\">ID:001</p>", "ID:001", "\"'<>&",
         "<p title=\"&quot;&#39;&lt;&gt;&amp;\">&quot;&#39;&lt;&gt;&amp;</p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPageTemplate page(c.page);
        page.Replace(c.token, c.value);
        EXPECT_EQ(page.Text(), c.result);
    }
}

TEST(PageTemplateTest, FillsEveryTokenInOnePass) {
    const struct {
        const char* name;
        const char* page;
        const char* first;  // the value of ID:001
        const char* second; // the value of ID:002
        const char* result;
    } cases[] = {
        {"a value holding a later token", "ID:001|ID:002", "ID:002", "secret", "ID:002|secret"},
        {"a value holding an earlier token", "ID:001|ID:002", "a", "ID:001", "a|ID:001"},
        {"adjacent, in any order", "ID:002ID:001ID:002", "a", "b", "bab"},
        {"each value escaped once", "ID:001 ID:002", "&", "&amp;", "&amp; &amp;amp;"},
        {"a token cut off at the end", "ID:001ID:00", "a", "b", "aID:00"},
        {"no tokens", "plain", "a", "b", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPageTemplate page(c.page);
        page.Fill({{"ID:001", c.first}, {"ID:002", c.second}});
        EXPECT_EQ(page.Text(), c.result);
    }
}

TEST(PageTemplateTest, FormatsTheFolderSize) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0.0000 MB"},
        {1, "0.0000 MB"},
        {1572864, "1.5000 MB"},
        {1048575, "1.0000 MB"},
        {5ull << 30, "5120.0000 MB"},
        {~0ull - 1, "17592186044416.0000 MB"},
        {~0ull, "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(CPageTemplate::FolderSizeText(c.bytes), c.text);
    }
}

} // namespace

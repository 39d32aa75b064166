// The real client's local pages as another account of the machine sees them: no page, and a posted form
// changes nothing, while the client's own user is served as before.
#include "tests/e2e/e2e_helpers.h"

#include "tests/support/client_process.h"
#include "tests/support/other_user.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace e2e {
namespace {

using testsupport::ClientProcess;

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PagesOwnerE2eTest, AnotherUserGetsNoPageAndChangesNothing) {
    if (const std::string reason = testsupport::OtherUserUnavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    // No session bus: the pages are what this test is about.
    ClientProcess client(ClientOptions(std::nullopt, "127.0.0.1:9"));
    const std::string folder = client.Home() + "/Folder";
    WriteFile(folder + "/kept.txt", "here\n");
    client.Start();
    const auto prefs = client.WaitForOpened("/Prefs.htm", kWait);
    ASSERT_TRUE(prefs) << "the unconfigured client opens its preferences page";
    const std::uint16_t port = PortOf(*prefs);
    ASSERT_NE(port, 0);

    // The own user configures the client through the form, as before.
    const std::string saved = PostPreferences(port, "me", "my secret", folder);
    ASSERT_EQ(saved.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << saved;
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadWhole(client.SettingsFile()).find("Directory=" + folder) != std::string::npos; },
        kWait));
    const std::string settings = ReadWhole(client.SettingsFile());

    // Everything the other user sends is prepared here: the child may only make system calls.
    const std::string host = "localhost:" + std::to_string(port);
    const std::string body = "txtEmail=intruder&txtpassword=x&File1=%2Ftmp&btnSave=Save+Settings";
    const std::string requests[] = {
        "GET /Prefs.htm HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: curl/8\r\nAccept: */*\r\n\r\n",
        "GET /Status.htm HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: curl/8\r\nAccept: */*\r\n\r\n",
        "POST /PrefsPost.htm HTTP/1.1\r\nHost: " + host +
            "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
    };
    testsupport::OtherUserProcess other([&] {
        int answered = 0;
        for (int i = 0; i < 3; ++i) {
            const long received = testsupport::RawExchange(port, requests[i], 15000);
            if (received < 0)
                return 100 - static_cast<int>(received);
            answered |= received > 0 ? 1 << i : 0;
        }
        return answered;
    });
    EXPECT_EQ(other.Wait(kWait), 0)
        << "bit i set: request i was answered; 101: no connection; 102: kept open";

    // The own user's pages are unchanged, and so are the stored settings.
    const std::string page = GetPage(port, "/Prefs.htm");
    EXPECT_NE(page.find("value=\"my secret\""), std::string::npos) << page;
    EXPECT_FALSE(PageField(GetPage(port, "/Status.htm"), "status").empty());
    EXPECT_EQ(ReadWhole(client.SettingsFile()), settings);
    EXPECT_TRUE(
        client.WaitForLogLine("Config server refused a connection of another user (uid 65534)", kWait));
}

} // namespace
} // namespace e2e

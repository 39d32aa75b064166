// The real client's notification icon on a session bus of the test's own, as a desktop's tray host sees
// it: what registers at an unconfigured start, the start-up balloon, every menu entry through to the
// pages, the folder and the exit, and the icon coming back with its current state after the host
// restarts.
#include "tests/e2e/e2e_helpers.h"

#include "resources/resource.h"
#include "tests/support/client_process.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/private_bus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace e2e {
namespace {

using testsupport::ClientProcess;
using testsupport::FakeDesktop;
using testsupport::PrivateBus;

const std::string kSite = "https://site.velmora.test";

// Opaque, strongly red pixels when the bytes are read as A, R, G, B. The badge of the needs-credentials
// icon has many; read in any other byte order there are none.
std::size_t OpaqueRedPixels(const FakeDesktop::Pixmap& pixmap) {
    std::size_t count = 0;
    for (std::size_t at = 0; at + 3 < pixmap.bytes.size(); at += 4) {
        const auto* p = &pixmap.bytes[at];
        count += p[0] == 0xFF && p[1] > 0xC0 && p[2] < 0x60 && p[3] < 0x60 ? 1 : 0;
    }
    return count;
}

std::vector<std::string> Labels(const FakeDesktop::Item& item) {
    std::vector<std::string> labels;
    for (const FakeDesktop::MenuEntry& entry : item.menu)
        labels.push_back(entry.type == "separator" ? "--" : entry.label);
    return labels;
}

class TrayE2eTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start"; }

    PrivateBus bus;
};

TEST_F(TrayE2eTest, UnconfiguredStartRegistersTheIconAndEveryMenuEntryWorks) {
    FakeDesktop desktop(bus.Address());
    ASSERT_TRUE(desktop.Start());
    ClientProcess client(ClientOptions(bus.Address(), "127.0.0.1:9"));
    client.Start();

    ASSERT_TRUE(WaitUntil([&] { return !desktop.Registrations().empty(); }, kWait))
        << "the item never registered";
    FakeDesktop::Item item = desktop.Registrations().front();
    EXPECT_EQ(item.service, "org.kde.StatusNotifierItem-" + std::to_string(client.Pid()) + "-1");
    EXPECT_EQ(IconIdOf(item), IDI_NEEDS_CREDENTIALS) << "the needs-credentials picture, at every size";
    ASSERT_FALSE(item.pixmaps.empty());
    EXPECT_GT(OpaqueRedPixels(item.pixmaps.back()), 0u) << "pixels in A, R, G, B byte order";
    // The themed name is only offered when the icons are installed; the pixmaps are what counts.
    if (!item.strings["IconName"].empty()) {
        EXPECT_EQ(item.strings["IconName"], "velmora-needs-credentials");
    }
    EXPECT_EQ(item.tooltipTitle, "Velmora needs credentials");
    EXPECT_EQ(item.strings["Status"], "Active");
    EXPECT_EQ(item.numbers["ItemIsMenu"], 0) << "a left click must activate, not open the menu";
    EXPECT_EQ(Labels(item), (std::vector<std::string>{"Preferences", "Status", "Launch Shared Folder", "--",
                                                      "Pause synchronization", "Exit"}));

    ASSERT_TRUE(WaitUntil([&] { return !desktop.Notifications().empty(); }, kWait)) << "no balloon";
    const FakeDesktop::Notification balloon = desktop.Notifications().front();
    EXPECT_EQ(balloon.summary, "Velmora is running");
    EXPECT_EQ(balloon.body, "Right click on this icon to configure Velmora");
    EXPECT_EQ(balloon.app, "Velmora");

    ASSERT_TRUE(client.WaitForLogLine("Starting Velmora Build #414", kWait));
    EXPECT_TRUE(std::regex_match(client.LogLines().front(),
                                 std::regex(R"(<\d\d:\d\d:\d\d>Starting Velmora Build #414)")))
        << client.LogLines().front();

    // Nothing is configured: the client asks for its preferences by itself.
    const auto firstPrefs = client.WaitForOpened("/Prefs.htm", kWait);
    ASSERT_TRUE(firstPrefs);
    const std::uint16_t port = PortOf(*firstPrefs);
    ASSERT_NE(port, 0) << *firstPrefs;
    EXPECT_TRUE(client.WaitForLogLine("User configuration not set, launching preferences page", kWait));

    std::size_t clicks = 0;
    desktop.ClickMenuEntry("Status");
    ++clicks;
    const auto status = client.WaitForOpened("/Status.htm", kWait);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, "http://localhost:" + std::to_string(port) + "/Status.htm");
    EXPECT_TRUE(client.WaitForLogLine("Launching status page", kWait));
    const std::string statusPage = GetPage(port, "/Status.htm");
    EXPECT_EQ(statusPage.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << statusPage.substr(0, 200);
    EXPECT_EQ(PageField(statusPage, "status"), "Velmora needs credentials");

    desktop.ClickMenuEntry("Preferences");
    ++clicks;
    const auto prefs = client.WaitForOpened("/Prefs.htm", kWait, 2);
    ASSERT_TRUE(prefs);
    EXPECT_EQ(*prefs, "http://localhost:" + std::to_string(port) + "/Prefs.htm");
    EXPECT_TRUE(client.WaitForLogLine("Launching preferences page", kWait));
    const std::string prefsPage = GetPage(port, "/Prefs.htm");
    EXPECT_EQ(prefsPage.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << prefsPage.substr(0, 200);
    EXPECT_NE(prefsPage.find("http://localhost:" + std::to_string(port) + "/PrefsPost.htm"),
              std::string::npos);
    EXPECT_NE(prefsPage.find(client.DefaultFolder()), std::string::npos) << "the default folder is offered";

    // A primary click runs the default entry, Preferences.
    desktop.Activate(10, 10);
    ++clicks;
    EXPECT_TRUE(client.WaitForOpened("/Prefs.htm", kWait, 3));

    desktop.ClickMenuEntry("Launch Shared Folder");
    ++clicks;
    EXPECT_TRUE(client.WaitForOpened(client.DefaultFolder() + "/", kWait));
    EXPECT_EQ(client.Opened().back(), client.DefaultFolder() + "/");

    std::filesystem::remove_all(client.DefaultFolder());
    desktop.ClickMenuEntry("Launch Shared Folder");
    ++clicks;
    const auto invalid = client.WaitForOpened("/msg_invaliddirectory.aspx", kWait);
    ASSERT_TRUE(invalid);
    EXPECT_EQ(*invalid, kSite + "/msg_invaliddirectory.aspx");
    EXPECT_FALSE(std::filesystem::exists(client.DefaultFolder())) << "the folder is not made again";

    // Pause and resume: the entry's label follows and the state shows; resumed, the client still asks
    // for its credentials, as nothing was configured meanwhile.
    const auto announced = [&](const std::string& label) {
        return WaitUntil(
            [&] {
                for (const FakeDesktop::MenuEntry& entry : desktop.AnnouncedLabels())
                    if (entry.id == 5 && entry.label == label)
                        return true;
                return false;
            },
            kWait);
    };
    desktop.ClickMenuEntry("Pause synchronization");
    ++clicks;
    EXPECT_TRUE(client.WaitForLogLine("Synchronization paused", kWait));
    EXPECT_TRUE(announced("Resume synchronization"));
    std::string page;
    EXPECT_TRUE(WaitForStatus(port, {"Velmora paused"}, page));
    // Clicked by its label once the host has read the menu again, as a user would see it.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto latest = desktop.Latest();
            return latest && Labels(*latest).size() > 4 && Labels(*latest)[4] == "Resume synchronization";
        },
        kWait));
    desktop.ClickMenuEntry("Resume synchronization");
    ++clicks;
    EXPECT_TRUE(client.WaitForLogLine("Synchronization resumed", kWait));
    EXPECT_TRUE(announced("Pause synchronization"));
    EXPECT_TRUE(WaitForStatus(port, {"Velmora needs credentials"}, page)) << PageField(page, "status");
    EXPECT_TRUE(
        WaitUntil([&] { return Shows(desktop, IDI_NEEDS_CREDENTIALS, "Velmora needs credentials"); }, kWait));

    desktop.ClickMenuEntry("Exit");
    ++clicks;
    EXPECT_EQ(client.WaitForExit(kWait), 0);
    EXPECT_TRUE(WaitUntil([&] { return desktop.ItemGone(); }, kWait)) << "the item's name stayed on the bus";
    ASSERT_TRUE(WaitUntil([&] { return desktop.CallResults().size() == clicks; }, kWait));
    for (const std::string& result : desktop.CallResults())
        EXPECT_EQ(result, "") << "every click, Exit included, is answered";
}

TEST_F(TrayE2eTest, RestartedHostGetsTheIconWithTheStateCurrentAtThatMoment) {
    auto first = std::make_unique<FakeDesktop>(bus.Address());
    ASSERT_TRUE(first->Start());
    // Nothing listens on the discard port: once configured, every cycle fails at its login.
    ClientProcess client(ClientOptions(bus.Address(), "127.0.0.1:9"));
    client.Start();
    ASSERT_TRUE(WaitUntil([&] { return !first->Registrations().empty(); }, kWait));
    EXPECT_EQ(IconIdOf(first->Registrations().front()), IDI_NEEDS_CREDENTIALS);
    const auto prefs = client.WaitForOpened("/Prefs.htm", kWait);
    ASSERT_TRUE(prefs);
    const std::uint16_t port = PortOf(*prefs);

    // The host goes away; meanwhile the client is configured and its first cycle fails.
    first->Stop();
    first.reset();
    const std::string answer = PostPreferences(port, "user", "secret", client.DefaultFolder());
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
    std::string page;
    ASSERT_TRUE(WaitForStatus(port, {"Velmora error"}, page)) << PageField(page, "status");
    EXPECT_TRUE(client.WaitForLogLine("Login Failed", kWait));

    // A new host owns the watcher's name: the item registers again, showing the error state, not the
    // picture or tooltip it was created with.
    FakeDesktop second(bus.Address());
    ASSERT_TRUE(second.Start());
    ASSERT_TRUE(WaitUntil([&] { return !second.Registrations().empty(); }, kWait)) << "no new registration";
    const FakeDesktop::Item item = second.Registrations().front();
    EXPECT_EQ(IconIdOf(item), IDI_ERROR);
    EXPECT_EQ(item.tooltipTitle, "Velmora error");
    EXPECT_EQ(Labels(item), (std::vector<std::string>{"Preferences", "Status", "Launch Shared Folder", "--",
                                                      "Pause synchronization", "Exit"}));

    // The menu of the new host reaches the client.
    second.ClickMenuEntry("Status");
    EXPECT_TRUE(client.WaitForOpened("/Status.htm", kWait));
}

} // namespace
} // namespace e2e

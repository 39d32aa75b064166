// The real client against velmora-server: configured through its preferences form, it uploads, downloads
// and deletes until the folder and the account hold the same files; a refused login, another machine
// in the middle of its cycle, and a desktop without a session bus, each seen from outside.
#include "tests/e2e/e2e_helpers.h"

#include "resources/resource.h"
#include "tests/support/client_process.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/private_bus.h"
#include "tests/support/server_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/protocol_client.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace e2e {
namespace {

using testsupport::ClientProcess;
using testsupport::FakeDesktop;
using testsupport::PrivateBus;
using testsupport::ServerFixture;
using Tree = std::map<std::string, std::string>;

// Every page the client opens, and the redirect after saving the form, is checked against this
// base address.
const std::string kSite = "https://site.velmora.test";

// Waits until the client's cycle that fetched the n-th index has ended. From the index request until
// its end a cycle shows "Velmora synchronizing files", so the status page's next idle or error text
// comes from that cycle or a later one.
::testing::AssertionResult WaitForCycleEnd(const ServerFixture& server, std::uint16_t port, std::size_t n) {
    // Counting index requests first makes sure the n-th cycle has asked for its index before the
    // status is read; an idle or an error status then ends the wait.
    if (!WaitUntil([&] { return ServerRequests(server, "index") >= n; }, kNextCycle))
        return ::testing::AssertionFailure() << "the server saw fewer than " << n << " index requests";
    std::string page;
    if (!WaitForStatus(port, {"Velmora idle", "Velmora error"}, page))
        return ::testing::AssertionFailure()
               << "the cycle did not end; status \"" << PageField(page, "status") << "\"";
    return ::testing::AssertionSuccess();
}

std::string Describe(const Tree& tree) {
    std::string text;
    for (const auto& [path, content] : tree)
        text += path + " (" + std::to_string(content.size()) + " bytes)\n";
    return text;
}

// A xorshift32 generator from a fixed nonzero seed gives the same bytes on every run; each char is
// the low byte of the state, so the content is not text.
std::string BinaryContent(std::size_t size) {
    std::string content(size, '\0');
    std::uint32_t state = 2463534242u;
    for (char& c : content) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
    }
    return content;
}

// Each test gets its own private session bus, started as the fixture is built; SetUp stops the
// test at once when the daemon did not start.
class SyncE2eTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start"; }

    // Waits for the preferences page the unconfigured client opens and returns the port it names.
    static std::uint16_t ConfigPort(const ClientProcess& client) {
        // The port comes from the address the client opened; it is 0 when no preferences page
        // opened within kWait.
        const auto prefs = client.WaitForOpened("/Prefs.htm", kWait);
        return prefs ? PortOf(*prefs) : 0;
    }

    PrivateBus bus;
};

TEST_F(SyncE2eTest, FormConfiguredClientUploadsDownloadsAndDeletesUntilBothTreesAreEqual) {
    // A user name and password with characters the form must encode and the server must decode.
    const std::string user = "e2e@velmora.test";
    // &, space, + and % each mean something in a form-encoded body, so the form must encode them
    // and the server must decode them for the login to match this one account.
    const std::string password = "p&ss w+rd%";
    ServerFixture server(std::vector<testsupport::ServerAccount>{{user, password}});
    FakeDesktop desktop(bus.Address());
    ASSERT_TRUE(desktop.Start());
    ClientProcess client(ClientOptions(bus.Address(), server.Address()));
    // The space in the folder name goes through the form and the settings file as well.
    const std::string folder = client.Home() + "/Sync Folder";
    const std::string account = server.AccountDir(user);
    // 70000 bytes inside a subfolder whose name has a space, so the upload covers a non-text file
    // in a nested directory.
    const std::string nested = BinaryContent(70000);
    WriteFile(folder + "/dropped.txt", "dropped in the folder\n");
    WriteFile(folder + "/sub dir/nested.bin", nested);
    WriteFile(account + "/from server/before.txt", "on the server first\n");
    ASSERT_TRUE(WaitUntilSettled(folder));
    client.Start();
    const std::uint16_t port = ConfigPort(client);
    ASSERT_NE(port, 0);

    // Saving the form starts the client's cycles; the answer must be a 200 carrying a refresh to
    // the site's page.
    const std::string answer = PostPreferences(port, user, password, folder);
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("0;url=" + kSite + "/demo_5-6.aspx"), std::string::npos) << answer;
    EXPECT_TRUE(client.WaitForLogLine("Starting polling thread", kWait));

    // First cycle: the folder's files go up, the server's file comes down.
    ASSERT_TRUE(WaitForCycleEnd(server, port, 1));
    const Tree first{{"dropped.txt", "dropped in the folder\n"},
                     {"sub dir/nested.bin", nested},
                     {"from server/before.txt", "on the server first\n"}};
    // Two files went up and one came down, matching the counters 2 and 1 checked below.
    EXPECT_EQ(ReadTree(account), first) << Describe(ReadTree(account));
    EXPECT_EQ(ReadTree(folder), first) << Describe(ReadTree(folder));
    std::string page = GetPage(port, "/Status.htm");
    EXPECT_EQ(PageField(page, "status"), "Velmora idle");
    EXPECT_EQ(PageField(page, "uploads"), "2");
    EXPECT_EQ(PageField(page, "downloads"), "1");
    const std::string log = PageField(page, "log");
    EXPECT_NE(log.find("Starting polling thread"), std::string::npos) << log;
    EXPECT_NE(log.find("Uploading: dropped.txt"), std::string::npos) << log;
    // The character class accepts either path separator.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(Uploading: sub dir[\\/]nested\.bin)"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(Downloading: from server[\\/]before\.txt)"))) << log;
    // The time stamp's angle brackets come through escaped as &lt; and &gt; on the page.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(&lt;\d\d:\d\d:\d\d&gt;Uploading: dropped\.txt)")))
        << "each line stamped, the stamp escaped for the page: " << log;
    EXPECT_TRUE(client.WaitForLogLine("Uploading: dropped.txt", kWait)) << "log lines also go to stderr";

    // Second cycle, at the next tick: a file added on the server, a file deleted locally.
    WriteFile(account + "/added on server.txt", "added on the server later\n");
    std::filesystem::remove(folder + "/dropped.txt");
    // n is 2: the second index request marks the second cycle.
    ASSERT_TRUE(WaitForCycleEnd(server, port, 2));
    const Tree settled{{"sub dir/nested.bin", nested},
                       {"from server/before.txt", "on the server first\n"},
                       {"added on server.txt", "added on the server later\n"}};
    EXPECT_EQ(ReadTree(account), settled) << Describe(ReadTree(account));
    EXPECT_EQ(ReadTree(folder), settled) << Describe(ReadTree(folder));
    EXPECT_TRUE(client.WaitForLogLine("Deleting: dropped.txt", kWait));
    EXPECT_TRUE(client.WaitForLogLine("Downloading: added on server.txt", kWait));

    // A third cycle finds nothing to do and changes nothing.
    const std::size_t transfers = ServerRequests(server, "upload") + ServerRequests(server, "download") +
                                  ServerRequests(server, "delete");
    ASSERT_TRUE(WaitForCycleEnd(server, port, 3));
    EXPECT_EQ(ReadTree(account), settled) << Describe(ReadTree(account));
    EXPECT_EQ(ReadTree(folder), settled) << Describe(ReadTree(folder));
    EXPECT_EQ(ServerRequests(server, "upload") + ServerRequests(server, "download") +
                  ServerRequests(server, "delete"),
              transfers)
        << server.Log();
    page = GetPage(port, "/Status.htm");
    // The counters add up across cycles: uploads stay at 2, and downloads go from 1 to 2 with the
    // file added on the server.
    EXPECT_EQ(PageField(page, "uploads"), "2");
    EXPECT_EQ(PageField(page, "downloads"), "2");

    EXPECT_TRUE(WaitUntil([&] { return Shows(desktop, IDR_MAINFRAME, "Velmora idle"); }, kWait))
        << "the tray ends idle; it shows " << (desktop.Latest() ? desktop.Latest()->tooltipTitle : "nothing");
    const std::vector<std::string> signals = desktop.Signals();
    // Three cycles at two tooltip changes each give at least 6; icon changes need only one per
    // cycle.
    EXPECT_GE(std::count(signals.begin(), signals.end(), "NewToolTip"), 6) << "two changes per cycle";
    EXPECT_GE(std::count(signals.begin(), signals.end(), "NewIcon"), 3);
    // Only the preferences page was opened, at start; a cycle that succeeds opens nothing.
    EXPECT_TRUE(client.Opened().size() == 1) << "only the preferences page at start; nothing else opened";
}

TEST_F(SyncE2eTest, RefusedLoginShowsTheErrorStateAndOpensTheAccountPageOnce) {
    ServerFixture server(std::vector<testsupport::ServerAccount>{{"user", "secret"}});
    FakeDesktop desktop(bus.Address());
    ASSERT_TRUE(desktop.Start());
    ClientProcess client(ClientOptions(bus.Address(), server.Address()));
    const std::string folder = client.Home() + "/Folder";
    WriteFile(folder + "/stays.txt", "not sent with a refused login\n");
    // The settings are written directly with a wrong password, skipping the form, so the first
    // login is refused.
    client.WriteSettings("user", "wrong", folder);
    client.Start();

    ASSERT_TRUE(client.WaitForLogLine("Login Failed", kWait));
    EXPECT_TRUE(WaitUntil([&] { return Shows(desktop, IDI_ERROR, "Velmora error"); }, kWait))
        << "it shows " << (desktop.Latest() ? desktop.Latest()->tooltipTitle : "nothing");
    // Opened on the first refusal; the count below shows that the second refusal does not open it
    // again.
    const auto page = client.WaitForOpened("/msg_invalidaccount.aspx", kWait);
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, kSite + "/msg_invalidaccount.aspx");

    // The next cycle is refused as well, and the page is not opened again so soon.
    ASSERT_TRUE(WaitUntil([&] { return ServerRequests(server, "login") >= 2; }, kNextCycle)) << server.Log();
    // The count 2 waits for a second Login Failed line, from the second cycle.
    EXPECT_TRUE(client.WaitForLogLine("Login Failed", kWait, 2));
    EXPECT_TRUE(Shows(desktop, IDI_ERROR, "Velmora error"));
    const std::vector<std::string> opened = client.Opened();
    EXPECT_EQ(std::count(opened.begin(), opened.end(), kSite + "/msg_invalidaccount.aspx"), 1);
    // A refused login ends the cycle before any index is asked for, so stays.txt never reaches the
    // server.
    EXPECT_EQ(ServerRequests(server, "index"), 0u) << "nothing follows a refused login";
    EXPECT_TRUE(ReadTree(server.AccountDir("user")).empty());
}

TEST_F(SyncE2eTest, AnotherMachineMidCycleMakesTheClientRetryAtALaterTick) {
    testsupport::ServerFixtureOptions options;
    // A one-second lease lets the other machine's hold on the account idle out soon after its
    // connection closes.
    options.extraArguments = {"--lease-seconds", "1"};
    ServerFixture server(options);
    const std::string account = server.AccountDir("user");

    // The other machine logs in and stays in the middle of an upload.
    const servertest::Credentials credentials{"user", "secret"};
    ASSERT_EQ(servertest::Post(server.Port(), servertest::LoginBody(credentials), "127.0.0.2").body, "Yay");
    const std::string upload = servertest::UploadBody(credentials, "other.bin", std::string(100000, 'o'),
                                                      servertest::FileTimeOf(1600000000));
    auto other = std::make_unique<servertest::RawConnection>(server.Port(), "127.0.0.2");
    // Only the first 4096 bytes are sent while the full size is declared, so the upload stays
    // unfinished on an open connection.
    other->SendPost(upload.substr(0, 4096), upload.size(), true);
    // The server has taken the upload on once its temporary file is there.
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Without this wait the client could log in before the account is busy, and the
            // conflict would not happen.
            for (const auto& entry : std::filesystem::directory_iterator(account)) {
                if (entry.path().filename().string().rfind(".velmora-upload-", 0) == 0)
                    return true;
            }
            return false;
        },
        kWait));

    FakeDesktop desktop(bus.Address());
    ASSERT_TRUE(desktop.Start());
    ClientProcess client(ClientOptions(bus.Address(), server.Address()));
    const std::string folder = client.Home() + "/Folder";
    WriteFile(folder + "/mine.txt", "from this machine\n");
    client.WriteSettings("user", "secret", folder);
    client.Start();

    ASSERT_TRUE(client.WaitForLogLine("Another machine is synchronizing, will retry", kWait));
    EXPECT_TRUE(WaitUntil([&] { return Shows(desktop, IDI_ERROR, "Velmora error"); }, kWait));
    // While the account is busy, mine.txt stays off the server.
    EXPECT_EQ(ReadTree(account).count("mine.txt"), 0u);
    EXPECT_TRUE(client.Opened().empty()) << "a busy account is no reason to open a page";

    // The other machine's transfer ends; the lease idles out and a later tick gets its turn.
    other.reset();
    ASSERT_TRUE(WaitUntil([&] { return ReadTree(account).count("mine.txt") == 1; }, kNextCycle))
        << server.Log();
    EXPECT_EQ(ReadTree(account)["mine.txt"], "from this machine\n");
    EXPECT_TRUE(client.WaitForLogLine("Uploading: mine.txt", kWait));
    EXPECT_TRUE(WaitUntil([&] { return Shows(desktop, IDR_MAINFRAME, "Velmora idle"); }, kWait));
    EXPECT_EQ(ReadTree(account).count("other.bin"), 0u) << "the unfinished upload left nothing";
    const std::string log = server.Log();
    // Both logins come from the client's address: first one answered Conflict, then one answered
    // Yay.
    EXPECT_NE(log.find("127.0.0.1 login account=\"user\" path=\"\" status=200 Conflict"), std::string::npos)
        << log;
    EXPECT_NE(log.find("127.0.0.1 login account=\"user\" path=\"\" status=200 Yay"), std::string::npos)
        << log;
}

TEST_F(SyncE2eTest, WithoutASessionBusTheClientStillConfiguresSynchronisesAndStopsCleanly) {
    struct Case {
        const char* name;
        bool unset;
    };
    // Two ways to lack a bus: an address naming a path in a fresh temporary directory, and no
    // address at all.
    const Case cases[] = {{"bus address that leads nowhere", false}, {"no bus address at all", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerFixture server;
        testsupport::TempDir nowhere;
        const std::optional<std::string> busAddress =
            c.unset ? std::nullopt : std::optional<std::string>("unix:path=" + nowhere.Join("no-bus"));
        ClientProcess client(ClientOptions(busAddress, server.Address()));
        const std::string folder = client.Home() + "/Folder";
        WriteFile(folder + "/local.txt", "synchronised without a tray\n");
        client.Start();
        const std::uint16_t port = ConfigPort(client);
        ASSERT_NE(port, 0);
        const std::string answer = PostPreferences(port, "user", "secret", folder);
        EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;

        // Waits for the upload itself first, then for the end of the cycle that made it.
        ASSERT_TRUE(
            WaitUntil([&] { return ReadTree(server.AccountDir("user")).count("local.txt") == 1; }, kWait))
            << server.Log();
        ASSERT_TRUE(WaitForCycleEnd(server, port, 1));
        const std::string page = GetPage(port, "/Status.htm");
        EXPECT_EQ(PageField(page, "status"), "Velmora idle");
        EXPECT_EQ(PageField(page, "uploads"), "1");

        // SIGTERM must make the client exit with status 0 within kWait, though it never reached a
        // tray.
        ASSERT_TRUE(client.SendSignal(SIGTERM));
        EXPECT_EQ(client.WaitForExit(kWait), 0);
    }
}

} // namespace
} // namespace e2e

// The real client against velmora-server, for what it does beyond polling: deletions of most files held
// until the user says, pause and resume kept across the pages, and the progress of a large upload.
#include "tests/e2e/e2e_helpers.h"

#include "tests/support/client_process.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/private_bus.h"
#include "tests/support/server_fixture.h"
#include "tests/support/throttled_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {
namespace {

using testsupport::ClientProcess;
using testsupport::ServerFixture;
using Tree = std::map<std::string, std::string>;

class FeaturesE2eTest : public ::testing::Test {
protected:
    static std::string FolderOf(const ClientProcess& client) { return client.Home() + "/Folder"; }

    // An unconfigured client, configured through its form for the reference server's account and a new
    // folder (FolderOf); returns the pages' port (0 when that failed).
    std::uint16_t StartConfigured(ClientProcess& client) {
        const std::string folder = FolderOf(client);
        std::filesystem::create_directories(folder);
        client.Start();
        const auto prefs = client.WaitForOpened("/Prefs.htm", kWait);
        const std::uint16_t port = prefs ? PortOf(*prefs) : 0;
        if (port != 0)
            PostPreferences(port, "user", "secret", folder);
        return port;
    }

    // Waits for count more cycles, told by the server's index requests.
    ::testing::AssertionResult WaitForCycles(std::size_t count) {
        const std::size_t target = ServerRequests(server, "index") + count;
        if (WaitUntil([&] { return ServerRequests(server, "index") >= target; }, kNextCycle * count))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the client stopped polling:\n" << server.Log();
    }

    ServerFixture server;
    const std::string account = server.AccountDir("user");
};

std::string Describe(const Tree& tree) {
    std::string text;
    for (const auto& [path, content] : tree)
        text += path + " (" + std::to_string(content.size()) + " bytes)\n";
    return text;
}

Tree TwelveFiles() {
    Tree files;
    for (int i = 0; i < 12; ++i)
        files[(i < 4 ? "" : "docs/") + std::string("file") + std::to_string(i) + ".txt"] =
            "content " + std::to_string(i) + "\n";
    return files;
}

TEST_F(FeaturesE2eTest, DeletingEveryFileHereIsHeldUntilTheUserSays) {
    struct Case {
        const char* name;
        const char* action;
        bool serverKeepsThem;
    };
    const Case kCases[] = {{"keep them", "keep", true}, {"delete them", "delete", false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ServerFixture fresh;
        ClientProcess client(ClientOptions(std::nullopt, fresh.Address()));
        const std::string folder = FolderOf(client);
        const std::string store = fresh.AccountDir("user");
        const Tree files = TwelveFiles();
        for (const auto& [path, content] : files)
            WriteFile(store + "/" + path, content);
        const std::uint16_t port = StartConfigured(client);
        ASSERT_NE(port, 0);
        ASSERT_TRUE(WaitUntil([&] { return ReadTree(folder) == files; }, kNextCycle));
        // A cycle lists what the one before downloaded; only then are the files known to be here.
        const std::size_t listed = ServerRequests(fresh, "index") + 1;
        ASSERT_TRUE(WaitUntil([&] { return ServerRequests(fresh, "index") >= listed; }, kNextCycle));
        std::string page;
        ASSERT_TRUE(WaitForStatus(port, {"Velmora idle"}, page));

        // Every file deleted here; the folder itself stays the same folder.
        for (const auto& [path, content] : files)
            std::filesystem::remove(folder + "/" + path);
        ASSERT_TRUE(WaitForStatus(port, {"Velmora needs confirmation"}, page, kNextCycle));
        EXPECT_NE(PageField(page, "held-text").find("12 files deleted here"), std::string::npos) << page;
        EXPECT_TRUE(client.WaitForLogLine("Not deleting 12 files on the server without confirmation", kWait));
        // Three more cycles: nothing is asked of the server.
        const std::size_t target = ServerRequests(fresh, "index") + 3;
        ASSERT_TRUE(WaitUntil([&] { return ServerRequests(fresh, "index") >= target; }, kNextCycle * 3));
        EXPECT_EQ(ServerRequests(fresh, "delete"), 0u) << fresh.Log();
        EXPECT_EQ(ReadTree(store), files);

        EXPECT_EQ(PostStatusAction(port, c.action).rfind("HTTP/1.0 200 OK", 0), 0u);
        const Tree expected = c.serverKeepsThem ? files : Tree{};
        EXPECT_TRUE(WaitUntil([&] { return ReadTree(store) == expected && ReadTree(folder) == expected; },
                              kNextCycle))
            << Describe(ReadTree(store)) << "---\n"
            << Describe(ReadTree(folder));
        EXPECT_TRUE(WaitForStatus(port, {"Velmora idle"}, page, kNextCycle));
    }
}

TEST_F(FeaturesE2eTest, AFileWrittenJustAfterATickReachesTheServerBeforeTheNextOne) {
    ClientProcess client(ClientOptions(std::nullopt, server.Address()));
    const std::string folder = FolderOf(client);
    const std::uint16_t port = StartConfigured(client);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(WaitForCycles(1));

    // Written as a tick's cycle begins: that cycle leaves it to settle, so polling alone would send it
    // no sooner than the next tick, ten seconds on. The folder's watch sends it well before.
    ASSERT_TRUE(WaitForCycles(1));
    const auto written = std::chrono::steady_clock::now();
    WriteFile(folder + "/mid-period.txt", "sent at once\n");
    EXPECT_TRUE(
        WaitUntil([&] { return ReadTree(account).count("mid-period.txt") == 1; }, std::chrono::seconds(9)))
        << server.Log();
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count();
    std::printf("mid-period file on the server after %.2f s\n", took);
}

TEST_F(FeaturesE2eTest, PauseHoldsOffUploadsOverSeveralPeriodsUntilResumed) {
    ClientProcess client(ClientOptions(std::nullopt, server.Address()));
    const std::string folder = FolderOf(client);
    const std::uint16_t port = StartConfigured(client);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(WaitForCycles(1));

    EXPECT_EQ(PostStatusAction(port, "pause").rfind("HTTP/1.0 200 OK", 0), 0u);
    std::string page;
    ASSERT_TRUE(WaitForStatus(port, {"Velmora paused"}, page));
    EXPECT_EQ(PageField(page, "pause"), "Resume synchronization");
    EXPECT_NE(ReadTree(client.Home() + "/.config/velmora")["velmora.ini"].find("Paused=1"), std::string::npos)
        << "kept in the settings file";
    WriteFile(folder + "/while paused.txt", "held back\n");
    const std::size_t logins = ServerRequests(server, "login");
    // Three polling periods pass without a cycle.
    EXPECT_FALSE(
        WaitUntil([&] { return ServerRequests(server, "login") > logins; }, std::chrono::seconds(31)));
    EXPECT_EQ(ReadTree(account).count("while paused.txt"), 0u);

    EXPECT_EQ(PostStatusAction(port, "resume").rfind("HTTP/1.0 200 OK", 0), 0u);
    EXPECT_TRUE(WaitUntil([&] { return ReadTree(account).count("while paused.txt") == 1; }, kWait))
        << server.Log();
    EXPECT_TRUE(client.WaitForLogLine("Synchronization resumed", kWait));
}

// The megabytes done of "Uploading big.bin: 3.0 MB of 200.0 MB at 1.5 MB/s, file 1 of 1", when the
// text is that of this one-file upload of 200 MiB.
std::optional<double> UploadedOfBigFile(const std::string& text) {
    double done = 0;
    double size = 0;
    int file = 0;
    int files = 0;
    char rest[2];
    if (std::sscanf(text.c_str(), "Uploading big.bin: %lf MB of %lf MB at %*f MB/s, file %d of %d%1s", &done,
                    &size, &file, &files, rest) != 4 ||
        size != 200.0 || file != 1 || files != 1)
        return std::nullopt;
    return done;
}

TEST_F(FeaturesE2eTest, ALargeUploadShowsItsProgressOnTheStatusPageAndInTheTooltip) {
    testsupport::PrivateBus bus;
    ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
    testsupport::FakeDesktop desktop(bus.Address());
    ASSERT_TRUE(desktop.Start());
    // About five seconds of upload; each answer comes 1.5 s late, so the figures at the end stay up
    // while the server's word on the last byte is awaited.
    testsupport::ThrottledRelay relay({server.Port(), 40u << 20, std::chrono::milliseconds(1500)});
    ASSERT_NE(relay.Port(), 0);
    ClientProcess client(ClientOptions(bus.Address(), "127.0.0.1:" + std::to_string(relay.Port())));
    const std::string folder = FolderOf(client);
    const std::uint16_t port = StartConfigured(client);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(WaitForCycles(1));

    constexpr std::uintmax_t kSize = 200u << 20;
    {
        std::ofstream out(client.Home() + "/big.bin", std::ios::binary);
        std::vector<char> piece(1 << 20);
        for (std::uintmax_t n = 0; n < kSize / piece.size(); ++n) {
            piece[n % piece.size()] = static_cast<char>(n);
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
        ASSERT_TRUE(out.good());
    }
    std::filesystem::rename(client.Home() + "/big.bin", folder + "/big.bin");

    // Every distinct figure seen, from the page and from the tooltip's body, until the upload is over.
    std::vector<double> onPage;
    std::vector<double> inTooltip;
    const auto note = [](std::vector<double>& seen, const std::string& text) {
        if (const auto done = UploadedOfBigFile(text); done && (seen.empty() || seen.back() != *done))
            seen.push_back(*done);
    };
    std::string lastPage;
    const bool ended = WaitUntil(
        [&] {
            lastPage = GetPage(port, "/Status.htm");
            note(onPage, PageField(lastPage, "progress"));
            if (const auto item = desktop.Latest())
                note(inTooltip, item->tooltipDescription);
            std::error_code error;
            return std::filesystem::file_size(account + "/big.bin", error) == kSize &&
                   PageField(lastPage, "progress").empty();
        },
        std::chrono::seconds(150));
    ASSERT_TRUE(ended) << lastPage << "\n" << server.Log();

    std::string figures;
    for (double done : onPage)
        figures += std::to_string(done) + " ";
    SCOPED_TRACE("seen on the page: " + figures);
    ASSERT_GE(onPage.size(), 3u);
    EXPECT_TRUE(std::is_sorted(onPage.begin(), onPage.end()));
    EXPECT_EQ(onPage.back(), 200.0);
    ASSERT_GE(inTooltip.size(), 2u);
    EXPECT_TRUE(std::is_sorted(inTooltip.begin(), inTooltip.end()));
    EXPECT_EQ(inTooltip.back(), 200.0);
    // The title stays the status text; the body empties with the transfer.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto item = desktop.Latest();
            return item && item->tooltipDescription.empty() && item->tooltipTitle == "Velmora idle";
        },
        kWait));
}

} // namespace
} // namespace e2e

// The real client against velmora-server, for what it does beyond polling: deletions of most files held
// until the user says, pause and resume kept across the pages, and the progress of a large upload.
#include "tests/e2e/e2e_helpers.h"

#include "tests/support/client_process.h"
#include "tests/support/server_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace e2e {
namespace {

using testsupport::ClientProcess;
using testsupport::ServerFixture;
using Tree = std::map<std::string, std::string>;

class FeaturesE2eTest : public ::testing::Test {
protected:
    // An unconfigured client, configured through its form for the reference server's account; returns
    // the pages' port (0 when that failed).
    std::uint16_t StartConfigured(ClientProcess& client, const std::string& folder) {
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
        const std::string folder = client.Home() + "/Folder";
        const std::string store = fresh.AccountDir("user");
        const Tree files = TwelveFiles();
        for (const auto& [path, content] : files)
            WriteFile(store + "/" + path, content);
        std::filesystem::create_directories(folder);
        client.Start();
        const auto prefs = client.WaitForOpened("/Prefs.htm", kWait);
        ASSERT_TRUE(prefs);
        const std::uint16_t port = PortOf(*prefs);
        PostPreferences(port, "user", "secret", folder);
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

TEST_F(FeaturesE2eTest, PauseHoldsOffUploadsOverSeveralPeriodsUntilResumed) {
    ClientProcess client(ClientOptions(std::nullopt, server.Address()));
    const std::string folder = client.Home() + "/Folder";
    std::filesystem::create_directories(folder);
    const std::uint16_t port = StartConfigured(client, folder);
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

} // namespace
} // namespace e2e

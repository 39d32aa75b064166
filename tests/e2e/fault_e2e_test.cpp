// The real client against velmora-server, tried as a careful user and a hostile server would: folders it
// can read but not enter, another folder put at its path, files still being written, names the index
// cannot carry, and an index of huge names. Each ends with nothing deleted on the server, no file cut
// short on either side, and the client still polling.
#include "tests/e2e/e2e_helpers.h"

#include "sync/transfer_cipher.h"
#include "tests/support/client_process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tmpfs_mount.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

namespace e2e {
namespace {

using testsupport::ClientProcess;
using testsupport::ServerFixture;
using Tree = std::map<std::string, std::string>;

// A uid other than the test's own, so that the client, run as it, is bound by the folder's
// permissions.
constexpr unsigned kOtherUser = 65534;

// Lists paths and sizes only, so a failure message stays short even when the contents run to
// megabytes.
std::string Describe(const Tree& tree) {
    std::string text;
    for (const auto& [path, content] : tree)
        text += path + " (" + std::to_string(content.size()) + " bytes)\n";
    return text;
}

// The client's cycles are counted by the server's index requests; this waits for count more.
::testing::AssertionResult WaitForCycles(const ServerFixture& server, std::size_t count) {
    // The baseline is taken before waiting, so the wait is for count cycles from now, allowing 45
    // s each: two cycles may take up to 90 s.
    const std::size_t target = ServerRequests(server, "index") + count;
    if (WaitUntil([&] { return ServerRequests(server, "index") >= target; }, kNextCycle * count))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the client stopped polling:\n" << server.Log();
}

::testing::AssertionResult WaitForTree(const std::string& root, const Tree& expected) {
    // The whole tree must match, so a missing file, an extra one or different content keeps the
    // wait going, for up to two polling windows.
    if (WaitUntil([&] { return ReadTree(root) == expected; }, kNextCycle * 2))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << root << " holds\n"
                                         << Describe(ReadTree(root)) << "instead of\n"
                                         << Describe(expected);
}

class FaultE2eTest : public ::testing::Test {
protected:
    // A client configured for the reference server's account, synchronising folder.
    std::unique_ptr<ClientProcess> StartClient(const std::string& folder, std::optional<unsigned> user = {}) {
        // The process is only configured here; callers start it once the folder exists, and
        // because Home() is known only after construction, they write the settings again with the
        // real folder.
        testsupport::ClientProcessOptions options = ClientOptions(std::nullopt, server.Address());
        options.runAsUser = user;
        auto client = std::make_unique<ClientProcess>(options);
        client->WriteSettings("user", "secret", folder);
        return client;
    }

    ServerFixture server;
    // Declared after server, so it is initialised from an already constructed fixture; it is the
    // account's folder on the server, the tree every test checks against.
    const std::string account = server.AccountDir("user");
};

TEST_F(FaultE2eTest, AFolderThatCanBeReadButNotEnteredDeletesNothingOnTheServer) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "permissions do not bind root, and only root can run the client as another user";
    auto client = StartClient("", kOtherUser);
    const std::string folder = client->Home() + "/Folder";
    client->WriteSettings("user", "secret", folder);
    const Tree files{{"top.txt", "top\n"}, {"sub/inner.txt", "inner\n"}, {"sub/deeper/deep.txt", "deep\n"}};
    for (const auto& [path, content] : files)
        WriteFile(folder + "/" + path, content);
    client->Start();
    ASSERT_TRUE(WaitForTree(account, files));

    struct Case {
        const char* name;
        std::string locked; // given read permission without search permission
    };
    const Case kCases[] = {{"a subfolder", folder + "/sub"}, {"the folder itself", folder}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // 0644 clears every execute bit, so the folder can be listed but nothing below it can be
        // opened.
        ASSERT_EQ(::chmod(c.locked.c_str(), 0644), 0);
        // Two full cycles run with the lock in place, so each of them has scanned the unreadable
        // folder.
        ASSERT_TRUE(WaitForCycles(server, 2));
        EXPECT_EQ(ReadTree(account), files) << "nothing below it may be taken as deleted";
        EXPECT_EQ(ServerRequests(server, "delete"), 0u) << server.Log();
        ASSERT_EQ(::chmod(c.locked.c_str(), 0755), 0);
    }
    EXPECT_TRUE(client->WaitForLogLine("Cannot read the folder " + folder, kWait));

    // Readable again, and a real deletion is still carried out.
    std::filesystem::remove(folder + "/sub/inner.txt");
    // The client must still act on a real removal after the locked cycles: the file disappears on
    // the server, and locally nothing comes back.
    Tree after = files;
    after.erase("sub/inner.txt");
    EXPECT_TRUE(WaitForTree(account, after));
    EXPECT_EQ(ReadTree(folder), after);
}

// Another, empty folder appears at the configured path between two cycles.
struct Replacement {
    const char* name;
    // Set for the ways that need a tmpfs mount: those are skipped where mounting is unavailable,
    // and they unmount the folder at the end.
    bool needsMount;
    // Makes the first folder at path; spare is an empty folder beside it.
    std::function<void(const std::string& path, const std::string& spare)> make;
    // Puts an empty folder at path in place of the first, whose files are no longer reachable
    // there.
    std::function<void(const std::string& path, const std::string& spare)> replace;
};

void PrintTo(const Replacement& replacement, std::ostream* out) {
    *out << replacement.name;
}

class FolderReplacedE2eTest : public FaultE2eTest, public ::testing::WithParamInterface<Replacement> {};

TEST_P(FolderReplacedE2eTest, DeletesNothingAndFillsTheNewFolder) {
    const Replacement& r = GetParam();
    if (const std::string why = r.needsMount ? testsupport::TmpfsMountUnavailable() : ""; !why.empty())
        GTEST_SKIP() << why;
    // Started with no folder because the path is built from Home(), which exists only once the
    // client object does.
    auto client = StartClient("");
    const std::string path = client->Home() + "/Folder";
    const std::string spare = client->Home() + "/Spare";
    std::filesystem::create_directory(spare);
    // Made before the files are written, so they land in the first folder: inside path.first for
    // the link, and on the mount for the tmpfs case.
    r.make(path, spare);
    client->WriteSettings("user", "secret", path);
    const Tree files{{"a.txt", "a\n"}, {"sub/b.txt", "b\n"}};
    for (const auto& [name, content] : files)
        WriteFile(path + "/" + name, content);
    client->Start();
    ASSERT_TRUE(WaitForTree(account, files));
    // One more cycle after the upload, so the client has seen the files on both sides before its
    // folder is swapped.
    ASSERT_TRUE(WaitForCycles(server, 1));

    r.replace(path, spare);
    ASSERT_TRUE(WaitForCycles(server, 2));
    // After two cycles over the empty replacement, the server must still hold both files, and no
    // delete request may have been logged.
    EXPECT_EQ(ReadTree(account), files);
    EXPECT_EQ(ServerRequests(server, "delete"), 0u) << server.Log();
    // The empty folder is then filled from the server rather than emptying the server.
    EXPECT_TRUE(WaitForTree(path, files)) << "the server's files come down into the new folder";
    if (r.needsMount)
        testsupport::UnmountTmpfs(path);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FolderReplacedE2eTest,
    ::testing::Values(Replacement{"removed_and_made_again", false,
                                  [](const std::string& path, const std::string&) {
                                      std::filesystem::create_directory(path);
                                  },
                                  [](const std::string& path, const std::string&) {
                                      // The first folder and its files are removed, then an empty
                                      // one is made at the same path.
                                      std::filesystem::remove_all(path);
                                      std::filesystem::create_directory(path);
                                  }},
                      Replacement{"a_link_pointed_elsewhere", false,
                                  [](const std::string& path, const std::string&) {
                                      // The files live in path.first and are reached through a
                                      // link at path, so replace can point the link elsewhere
                                      // without touching them.
                                      std::filesystem::create_directory(path + ".first");
                                      std::filesystem::create_directory_symlink(path + ".first", path);
                                  },
                                  [](const std::string& path, const std::string& spare) {
                                      std::filesystem::remove(path);
                                      std::filesystem::create_directory_symlink(spare, path);
                                  }},
                      Replacement{"another_volume_mounted", true,
                                  [](const std::string& path, const std::string&) {
                                      std::filesystem::create_directory(path);
                                      // A fatal assertion here ends only this lambda; the failure
                                      // is still recorded for the test.
                                      ASSERT_TRUE(testsupport::MountTmpfs(path));
                                  },
                                  [](const std::string& path, const std::string&) {
                                      // Unmounting drops the first tmpfs with its files, and a
                                      // fresh, empty one is mounted at the same path.
                                      ASSERT_TRUE(testsupport::UnmountTmpfs(path));
                                      ASSERT_TRUE(testsupport::MountTmpfs(path));
                                  }}),
    [](const ::testing::TestParamInfo<Replacement>& way) { return std::string(way.param.name); });

TEST_F(FaultE2eTest, AFileCopiedInWhileCyclesRunArrivesWhole) {
    auto client = StartClient("");
    const std::string folder = client->Home() + "/Folder";
    client->WriteSettings("user", "secret", folder);
    std::filesystem::create_directory(folder);
    client->Start();
    ASSERT_TRUE(WaitForCycles(server, 1));

    // A slow copy: a piece every 100 ms for about twelve seconds, so that cycles run while it grows.
    std::string content;
    // Numbered lines of about 4 KB, each with its own letter, until at least 6 MiB (6 << 20 =
    // 6,291,456 bytes), so a piece lost or misplaced changes the bytes.
    for (int i = 0; content.size() < (6u << 20); ++i)
        content +=
            "piece " + std::to_string(i) + " " + std::string(4000, static_cast<char>('a' + i % 26)) + "\n";
    {
        std::ofstream out(folder + "/copied.bin", std::ios::binary);
        // 50,000 bytes every 100 ms gives about 126 writes over some 12.6 s; each flush makes the
        // growth visible on disk while cycles run.
        for (std::size_t at = 0; at < content.size(); at += 50'000) {
            out.write(content.data() + at,
                      static_cast<std::streamsize>(std::min<std::size_t>(50'000, content.size() - at)));
            out.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return ReadTree(account).count("copied.bin") == 1; }, kNextCycle));
    // Waits one cycle past the file's arrival, so the server's copy is checked after any later
    // upload as well.
    ASSERT_TRUE(WaitForCycles(server, 1));
    const Tree tree = ReadTree(account);
    ASSERT_EQ(tree.count("copied.bin"), 1u);
    EXPECT_EQ(tree.at("copied.bin").size(), content.size());
    // EXPECT_TRUE on == keeps googletest from printing megabytes of both strings on failure.
    EXPECT_TRUE(tree.at("copied.bin") == content) << "the server's copy differs from the file";
}

TEST_F(FaultE2eTest, ANameWithASemicolonIsReportedOnceAndNeverRetried) {
    auto client = StartClient("");
    const std::string folder = client->Home() + "/Folder";
    client->WriteSettings("user", "secret", folder);
    // The name with a semicolon is written alongside a plain file; only the plain one may reach
    // the server.
    WriteFile(folder + "/notes; draft.txt", "kept here only\n");
    WriteFile(folder + "/plain.txt", "sent\n");
    client->Start();
    ASSERT_TRUE(WaitForTree(account, Tree{{"plain.txt", "sent\n"}}));
    ASSERT_TRUE(WaitForCycles(server, 3));
    EXPECT_EQ(ReadTree(account), (Tree{{"plain.txt", "sent\n"}}));
    // One upload across three cycles, and it is plain.txt's, so the semicolon name is never
    // attempted.
    EXPECT_EQ(ServerRequests(server, "upload"), 1u) << server.Log();
    const std::vector<std::string> lines = client->LogLines();
    // Exactly one log line names the file, so it is reported once and not on every cycle.
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& line) { return line.find("notes; draft.txt") != std::string::npos; }),
              1)
        << client->Log();
    EXPECT_FALSE(client->WaitForLogLine("Uploading failed", std::chrono::milliseconds(0))) << client->Log();
}

// An index reply framed as the server frames it: the length line and the enciphered payload.
std::string IndexReply(const std::string& index) {
    std::string payload = index;
    // The payload is enciphered in place with the transfer key; the length line before it stays
    // plain, inside the reply body.
    CTransferCipher cipher(kTransferKeyBase);
    cipher.Apply(payload.data(), static_cast<std::int32_t>(payload.size()));
    return testsupport::ScriptedServer::Response(200, "Content-Length: " + std::to_string(payload.size()) +
                                                          "\r\n\r\n" + payload);
}

TEST_F(FaultE2eTest, AnIndexOfHugeNamesKeepsTheLogSmall) {
    testsupport::ScriptedServer hostile;
    std::string index;
    // Four names of 12,000,000 characters each, about 48 MB of index in all.
    for (char c : {'a', 'b', 'c', 'd'})
        index += "\"" + std::string(12'000'000, c) + "\";1,1\n";
    const std::string reply = IndexReply(index);
    constexpr int kCycles = 3;
    // Each cycle is scripted as a login answered "Yay" followed by the index reply, three cycles
    // in all.
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        hostile.AddScript(
            testsupport::ScriptedServer::Script::Reply(testsupport::ScriptedServer::Response(200, "Yay")));
        hostile.AddScript(testsupport::ScriptedServer::Script::Reply(reply));
    }
    testsupport::ClientProcessOptions options = ClientOptions(std::nullopt, hostile.Address());
    ClientProcess client(options);
    const std::string folder = client.Home() + "/Folder";
    std::filesystem::create_directory(folder);
    client.WriteSettings("user", "secret", folder);
    client.Start();

    // Two connections per cycle: six for the three scripted cycles, with 45 s allowed for each.
    ASSERT_TRUE(hostile.WaitForConnections(2 * kCycles, kNextCycle * kCycles));
    EXPECT_TRUE(client.WaitForLogLine(
        "Not synchronized, 4 files on the server have names this folder cannot hold", kWait, kCycles));
    // Under 64 KiB of log against 48 MB of names shows that the names are not written out in full.
    EXPECT_LT(client.Log().size(), 64u * 1024) << "standard error grew with the names";
    EXPECT_TRUE(ReadTree(folder).empty());
    // Still polling: the next tick logs in again.
    EXPECT_TRUE(WaitUntil([&] { return hostile.Connections().size() > 2 * kCycles; }, kNextCycle));
}

} // namespace
} // namespace e2e

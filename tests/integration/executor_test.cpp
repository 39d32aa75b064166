// The executor's log lines, counters and last file, the delete request, and whole cycles against
// velmora-server: two machines meeting through it, and settings changes that must not delete.
#include "tests/integration/engine_fixture.h"
#include "tests/support/scripted_server.h"
#include "tests/support/server_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <string>

namespace {

using enginetest::Engine;
using enginetest::HttpOk;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::ScriptedServer;

// Login, index, listing and comparison, and the actions: what Synchronize does, without the tray.
void RunCycle(Engine& engine) {
    // Each call builds a new client on the same Engine, so the folder, hub and sync state carry
    // over from one cycle to the next while the client does not.
    const auto client = engine.NewClient();
    std::string message;
    // A failing ASSERT here returns from this helper only; the test that called it keeps running,
    // and its later checks report the damage.
    ASSERT_EQ(client->Login(message), S_OK) << message;
    std::string index;
    ASSERT_EQ(client->GetIndexFile(index), S_OK);
    ActionList actions;
    ASSERT_TRUE(client->ParseIndexFile(engine.folder.Path(), index, actions));
    ASSERT_EQ(client->PerformIndexActions(actions), S_OK);
    // PerformIndexActions empties the list it was given whatever each action's outcome, as the
    // all-failing test below shows too.
    EXPECT_THAT(actions, IsEmpty());
}

TEST(ExecutorTest, LogsEachActionAndEachFailureInOrder) {
    ScriptedServer server;
    // Three scripted 500 replies, one for each of the three actions, so every action meets a
    // failure.
    for (int i = 0; i < 3; ++i)
        server.AddScript(ScriptedServer::Script::Reply(ScriptedServer::Response(500, "")));
    Engine engine(server.Address());
    engine.folder.WriteFile("up.txt", "u");
    ActionList actions{{ActionKind::Upload, "up.txt"},
                       {ActionKind::Download, "sub\\down.txt"},
                       {ActionKind::DeleteServerFile, "gone.txt"}};
    EXPECT_EQ(engine.NewClient()->PerformIndexActions(actions), S_OK);
    EXPECT_THAT(actions, IsEmpty());
    // Each action logs its start line before its failure line, and the actions run in list order:
    // upload, download, delete.
    EXPECT_THAT(engine.hub.LogLines(),
                ElementsAre("Uploading: up.txt", "Uploading failed:up.txt", "Downloading: sub\\down.txt",
                            "Downloading failed:sub\\down.txt", "Deleting: gone.txt",
                            "Deletion failed:gone.txt"));
    // The counters rise when a transfer is attempted, not only when it succeeds: both transfers
    // here failed and each still counts once.
    EXPECT_EQ(engine.hub.Uploads(), 1);
    EXPECT_EQ(engine.hub.Downloads(), 1);
    // The deletion ran last, yet the last file stays the download's path, so deletions do not set
    // it.
    EXPECT_EQ(engine.hub.LastFile(), "sub\\down.txt");
    // Each action sent exactly one request, the deletion included.
    EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(ExecutorTest, PausedNothingMoreStarts) {
    testsupport::ServerFixture server;
    Engine engine(server.Address());
    engine.folder.WriteFile("a.txt", "a");
    engine.folder.WriteFile("b.txt", "b");
    // The hub is paused before the call, so neither upload starts, yet the list is still emptied.
    engine.hub.SetPaused(true);
    ActionList actions{{ActionKind::Upload, "a.txt"}, {ActionKind::Upload, "b.txt"}};
    EXPECT_EQ(engine.NewClient()->PerformIndexActions(actions), S_OK);
    EXPECT_THAT(actions, IsEmpty());
    EXPECT_EQ(engine.hub.Uploads(), 0);
    // The account folder on the reference server stays empty, so no file reached it.
    EXPECT_THAT(enginetest::Tree(server.AccountDir(enginetest::kUser)), IsEmpty());
}

TEST(ExecutorTest, ProgressRisesToEachFilesSizeAndCountsTheFiles) {
    testsupport::ServerFixture server;
    Engine engine(server.Address());
    // 3 << 20 is 3145728 bytes, large enough for its upload to report progress more than once.
    engine.folder.WriteFile("big.bin", std::string(3 << 20, 'b'));
    engine.folder.WriteFile("small.txt", "s");
    ActionList actions{{ActionKind::Upload, "big.bin"}, {ActionKind::Upload, "small.txt"}};
    EXPECT_EQ(engine.NewClient()->PerformIndexActions(actions), S_OK);

    const std::vector<TransferProgress> reports = engine.hub.ProgressReports();
    // The loop below needs at least five reports, the last of them the closing one.
    ASSERT_GE(reports.size(), 5u);
    EXPECT_FALSE(reports.back().active) << "the end says nothing moves";
    std::uint64_t done = 0;
    std::string path;
    for (std::size_t n = 0; n + 1 < reports.size(); ++n) {
        const TransferProgress& report = reports[n];
        SCOPED_TRACE(n);
        EXPECT_TRUE(report.active);
        EXPECT_EQ(report.count, 2u);
        // A change of path starts a new file, so the running minimum drops back to zero; within
        // one file done must never shrink.
        if (report.path != path) {
            path = report.path;
            done = 0;
        }
        EXPECT_GE(report.done, done) << "never goes back within a file";
        done = report.done;
        EXPECT_LE(report.done, report.size);
        // index is the 1-based position in the action list: big.bin is file 1 of count 2,
        // small.txt file 2.
        EXPECT_EQ(report.index, report.path == "big.bin" ? 1u : 2u);
    }
    // Each file's last report is its whole size.
    EXPECT_EQ(reports[reports.size() - 2].path, "small.txt");
    // The report just before the closing one belongs to small.txt, the last action, and its done
    // equals its 1-byte size.
    EXPECT_EQ(reports[reports.size() - 2].done, 1u);
    // Searching backwards finds big.bin's last report, which must show all 3145728 bytes.
    const auto bigLast = std::find_if(reports.rbegin(), reports.rend(),
                                      [](const TransferProgress& r) { return r.path == "big.bin"; });
    ASSERT_NE(bigLast, reports.rend());
    EXPECT_EQ(bigLast->done, std::uint64_t{3} << 20);
}

TEST(ExecutorTest, UnknownKindsAndEmptyListsDoNothing) {
    ScriptedServer server;
    Engine engine(server.Address());
    // A kind value that matches none of the listed kinds is dropped from the list with no log line
    // and no request.
    ActionList actions{{static_cast<ActionKind>(7), "odd.txt"}};
    EXPECT_EQ(engine.NewClient()->PerformIndexActions(actions), S_OK);
    EXPECT_THAT(actions, IsEmpty());
    ActionList none;
    EXPECT_EQ(engine.NewClient()->PerformIndexActions(none), S_OK);
    EXPECT_THAT(engine.hub.LogLines(), IsEmpty());
    // Nothing was transferred, so the last file keeps its empty starting value.
    EXPECT_EQ(engine.hub.LastFile(), "");
    // Stopping the server first makes its connection list final; an empty list shows no action
    // connected.
    server.Stop();
    EXPECT_THAT(server.Connections(), IsEmpty());
}

TEST(ExecutorTest, DeleteRequestIsBlocksOnlyAndTouchesNothingLocal) {
    ScriptedServer server;
    // An empty 200 reply is all the deletion needs.
    server.AddScript(ScriptedServer::Script::Reply(HttpOk("")));
    Engine engine(server.Address());
    engine.folder.WriteFile("gone.txt", "still here");
    ActionList actions{{ActionKind::DeleteServerFile, "gone.txt"}};
    EXPECT_EQ(engine.NewClient()->PerformIndexActions(actions), S_OK);
    EXPECT_THAT(engine.hub.LogLines(), ElementsAre("Deleting: gone.txt"));
    EXPECT_EQ(engine.hub.Uploads() + engine.hub.Downloads(), 0);
    EXPECT_EQ(engine.hub.LastFile(), "");
    EXPECT_EQ(engine.folder.ReadFile("gone.txt"), "still here");

    ASSERT_TRUE(server.WaitForRequests(1));
    const ScriptedServer::Request request = server.Requests().at(0);
    // 1152 is the 128-byte request block plus the 1024-byte path block its parameter length
    // announces; no file content follows.
    EXPECT_EQ(request.Header("Content-Length"), "1152");
    // Decoding all 1152 bytes as one keystream run checks that both blocks are enciphered
    // together.
    EXPECT_EQ(enginetest::Decode(request.body, 1152).blocks,
              enginetest::ExpectedRequestBlock(1024, RequestKind::Delete) +
                  enginetest::ExpectedPathBlock("gone.txt"));
}

TEST(ExecutorTest, TwoMachinesMeetThroughTheServer) {
    testsupport::ServerFixture server;
    Engine first(server.Address());
    Engine second(server.Address());
    first.folder.WriteFile("report.txt", "numbers");
    // A nested path holding 100000 bytes of 0xFF checks that subfolders and non-text bytes
    // survive; the log shows the path with backslashes.
    first.folder.WriteFile("photos/2024/beach.jpg", std::string(100000, '\xFF'));
    second.folder.WriteFile("notes.txt", "from the second machine");

    RunCycle(first);
    // Unordered, since the order in which the folder listing yields the two files is not fixed.
    EXPECT_THAT(first.hub.LogLines(),
                testing::UnorderedElementsAre("Uploading: report.txt", "Uploading: photos\\2024\\beach.jpg"));
    RunCycle(second); // uploads its note, fetches the first machine's files
    RunCycle(first);  // fetches the note
    // After three cycles both machines and the server's account folder hold the same three files.
    EXPECT_EQ(enginetest::Tree(first.folder.Path()), enginetest::Tree(second.folder.Path()));
    EXPECT_EQ(enginetest::Tree(first.folder.Path()), enginetest::Tree(server.AccountDir(enginetest::kUser)));
    EXPECT_EQ(enginetest::Tree(first.folder.Path()).size(), 3u);

    // A local deletion reaches the server.
    std::filesystem::remove(first.folder.Join("report.txt"));
    // Clearing the log first makes the next check see only this cycle's lines.
    first.hub.ClearLog();
    RunCycle(first);
    // The same Engine keeps its state from earlier cycles, and the missing file becomes a server
    // deletion rather than a download of the server's copy.
    EXPECT_THAT(first.hub.LogLines(), ElementsAre("Deleting: report.txt"));
    EXPECT_FALSE(std::filesystem::exists(server.AccountDir(enginetest::kUser) + "/report.txt"));
}

TEST(ExecutorTest, SwitchingToAnotherFolderDeletesNothingOnTheServer) {
    testsupport::ServerFixture server;
    Engine engine(server.Address());
    engine.folder.WriteFile("a.txt", "a");
    engine.folder.WriteFile("b/c.txt", "c");
    RunCycle(engine);
    // Snapshot of the server's files, compared again after the switch.
    const auto stored = enginetest::Tree(server.AccountDir(enginetest::kUser));
    ASSERT_EQ(stored.size(), 2u);

    // The user points the client at an empty folder; the preferences form bumps the generation.
    testsupport::TempDir empty;
    engine.hub.SetDirectory(empty.Path());
    // The folder change and the generation bump both happen before the next client is made, so
    // that client starts with the new settings.
    engine.hub.BumpSettingsGeneration();
    engine.hub.ClearLog();
    const auto client = engine.NewClient();
    std::string message;
    ASSERT_EQ(client->Login(message), S_OK);
    std::string index;
    ASSERT_EQ(client->GetIndexFile(index), S_OK);
    ActionList actions;
    ASSERT_TRUE(client->ParseIndexFile(empty.Path(), index, actions));
    ASSERT_EQ(client->PerformIndexActions(actions), S_OK);

    // The server keeps exactly what it had, and the empty folder ends up with the same files.
    EXPECT_EQ(enginetest::Tree(server.AccountDir(enginetest::kUser)), stored);
    EXPECT_EQ(enginetest::Tree(empty.Path()), stored) << "the new folder receives the files instead";
}

} // namespace

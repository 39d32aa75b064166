// Uploads: the body byte for byte, round trips through velmora-server, the folder size limit with its
// reminder, and the files that are refused.
#include "tests/integration/engine_fixture.h"
#include "tests/support/scripted_server.h"
#include "tests/support/server_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

using enginetest::Engine;
using enginetest::HttpOk;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::ScriptedServer;

// Page opened when an upload is refused for the folder size.
const std::string kSpaceExceededPage = std::string(testsupport::kEngineHubSite) + "/msg_spaceexceeded.aspx";
// Logged on each such refusal.
const char* kSizeLine = "Max dir size exceeded, Velmora allows upto 1 GB";

// A file of that size that takes no space on disk.
void WriteSparse(const std::string& path, std::uint64_t size) {
    // Parent folders are created first, so nested paths work.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    { std::ofstream create(path, std::ios::binary); }
    // Growing an empty file with resize_file leaves a hole, so files of a gibibyte or more take no
    // space on file systems that support sparse files.
    std::filesystem::resize_file(path, size);
}

// The modification time in the form the file block expects: seconds are shifted by a fixed offset
// and scaled to 100-nanosecond ticks, then the nanoseconds are added in the same units; 0 s and
// 250 ns give 11644473600 * 10000000 + 2.
std::uint64_t FileTimeOf(const std::string& path) {
    struct stat info {};
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return (static_cast<std::uint64_t>(info.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
           static_cast<std::uint64_t>(info.st_mtim.tv_nsec / 100);
}

std::string FileBlockOf(std::string_view path, std::uint64_t time, std::uint64_t size) {
    FileBlock block;
    // FillFileBlock builds the expected block; its bytes are copied into a string so they compare
    // directly with the decoded body.
    FillFileBlock(block, path, time, size);
    return std::string(reinterpret_cast<const char*>(block.bytes.data()), block.bytes.size());
}

TEST(UploadTest, SendsBlocksThenContentEachFromAFreshKeystream) {
    // An empty file, one just past 1024 bytes, and a large one.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1025}, std::size_t{200000}}) {
        SCOPED_TRACE(size);
        ScriptedServer server;
        server.AddScript(ScriptedServer::Script::Reply(HttpOk("")));
        Engine engine(server.Address());
        std::string content;
        for (std::size_t i = 0; i < size; ++i)
            content += static_cast<char>(i * 7 + 3);
        engine.folder.WriteFile("sub/file.bin", content);

        EXPECT_EQ(engine.NewClient()->UploadFile("sub\\file.bin"), S_OK);
        ASSERT_TRUE(server.WaitForRequests(1));
        const ScriptedServer::Request request = server.Requests().at(0);
        EXPECT_TRUE(request.complete);
        // 1168 is the 128-byte request block plus the 1040-byte file block its parameter length
        // announces; the content follows directly.
        EXPECT_EQ(request.Header("Content-Length"), std::to_string(1168 + size));
        ASSERT_EQ(request.body.size(), 1168 + size);
        // The blocks decode as one keystream run and the content as a second run from a fresh
        // reset.
        const enginetest::DecodedBody body = enginetest::Decode(request.body, 1168);
        EXPECT_EQ(body.blocks.substr(0, 128), enginetest::ExpectedRequestBlock(1040, RequestKind::Upload));
        EXPECT_EQ(body.blocks.substr(128),
                  FileBlockOf("sub\\file.bin", FileTimeOf(engine.folder.Join("sub/file.bin")), size));
        // Compared with == inside EXPECT_TRUE, so a mismatch does not print up to 200000 bytes
        // twice.
        EXPECT_TRUE(body.content == content);
    }
}

TEST(UploadTest, FailuresSayNothingThemselves) {
    struct Case {
        const char* name;
        std::string relative; // the file to upload; only "present.txt" exists
        std::string reply;
        bool connects;
    };
    // Only the 500 reply reaches the server; a missing file, a folder and a path that climbs out
    // with .. are refused before connecting.
    const Case kCases[] = {
        {"status 500", "present.txt", ScriptedServer::Response(500, "no"), true},
        {"missing file", "absent.txt", "", false},
        {"a folder, not a file", "folder", "", false},
        {"a path that leaves the folder", "..\\present.txt", "", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        // No script when no connection is expected, so a stray connection would still show in the
        // count.
        if (c.connects)
            server.AddScript(ScriptedServer::Script::Reply(c.reply));
        Engine engine(server.Address());
        engine.folder.WriteFile("present.txt", "p");
        std::filesystem::create_directory(engine.folder.Join("folder"));
        EXPECT_EQ(engine.NewClient()->UploadFile(c.relative), E_FAIL);
        // None of these failures logs a line.
        EXPECT_THAT(engine.hub.LogLines(), IsEmpty());
        // Stopping before counting makes the connection list final.
        server.Stop();
        EXPECT_EQ(server.Connections().size(), c.connects ? 1u : 0u);
    }
}

TEST(UploadTest, RoundTripStoresTheTreeOnTheServer) {
    testsupport::ServerFixture server;
    Engine engine(server.Address());
    engine.folder.WriteFile("top.txt", "top");
    engine.folder.WriteFile("a/b/deep.bin", std::string(70000, '\x5A'));
    engine.folder.WriteFile("a/empty.txt", "");
    // A name with non-ASCII bytes and spaces.
    engine.folder.WriteFile("caf\xC3\xA9 menu 1.txt", "8-bit name");
    const auto client = engine.NewClient();
    for (const char* name : {"top.txt", "a\\b\\deep.bin", "a\\empty.txt", "caf\xC3\xA9 menu 1.txt"})
        EXPECT_EQ(client->UploadFile(name), S_OK) << name;
    // The server's account folder ends up with the same relative paths and contents, the empty
    // file included.
    EXPECT_EQ(enginetest::Tree(server.AccountDir(enginetest::kUser)), enginetest::Tree(engine.folder.Path()));
}

// The server removes an unfinished upload's temporary once it sees the connection drop.
bool ServerDroppedItsTemporaries(const std::string& account) {
    // Polls every 10 ms for up to 10 seconds; true once no entry with the temporary prefix
    // remains, false at the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool found = false;
        std::error_code ec;
        // With the error_code overload, a missing or unreadable account folder ends the loop at
        // once and counts as holding no temporaries.
        for (const auto& entry : std::filesystem::directory_iterator(account, ec))
            found = found || entry.path().filename().string().starts_with(".velmora-upload-");
        if (!found)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(UploadTest, AFileThatChangesWhileItIsSentIsNeverCompletedOnTheServer) {
    struct Case {
        const char* name;
        std::size_t size;
        std::function<void(const std::string& path)> change;
    };
    const auto append = [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; };
    // The change runs through the seam after the client's first read: the file grows, is rewritten
    // in place at the same size, grows when it is a single piece, or is written to while empty.
    const Case kCases[] = {
        {"grows after its first piece", 300000, append},
        {"rewritten in place after its first piece", 300000,
         [](const std::string& path) {
             std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
             // 250000 lies inside the 300000 bytes, so the size stays the same and only the
             // content changes.
             file.seekp(250000);
             file << "changed";
         }},
        {"grows in a file of one piece", 10, append},
        {"an empty file written to once it was opened", 0, append},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        testsupport::ServerFixture server;
        Engine engine(server.Address());
        engine.folder.WriteFile("copying.bin", std::string(c.size, 'c'));
        engine.files.SetAfterFirstRead(c.change);
        EXPECT_EQ(engine.NewClient()->UploadFile("copying.bin"), E_FAIL);
        // The client itself logs this abandonment, unlike the upload failures above.
        EXPECT_THAT(engine.hub.LogLines(),
                    ElementsAre("Upload abandoned, the file changed while it was sent: copying.bin"));
        // The client drops the connection mid-request, so the server discards the partial upload.
        EXPECT_TRUE(ServerDroppedItsTemporaries(server.AccountDir(enginetest::kUser)));
        EXPECT_EQ(enginetest::Tree(server.AccountDir(enginetest::kUser)).size(), 0u)
            << "the server never completed a copy";

        // A later cycle sends the settled file whole. The server may still hold the dropped request's
        // turn for a moment after removing its temporary, so later cycles are tried until a deadline.
        engine.files.SetAfterFirstRead(nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        HRESULT sent = E_FAIL;
        // The assignment inside the condition keeps the last result for the check below; the loop
        // ends on success or after 20 seconds.
        while (Failed(sent = engine.NewClient()->UploadFile("copying.bin")) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(sent, S_OK);
        // The settled file is stored whole.
        EXPECT_EQ(enginetest::Tree(server.AccountDir(enginetest::kUser)),
                  enginetest::Tree(engine.folder.Path()));
    }
}

TEST(UploadTest, FolderLimitIsOneGibibyteInclusive) {
    ScriptedServer server;
    server.AddScript(ScriptedServer::Script::Reply(HttpOk("")));
    Engine engine(server.Address());
    engine.folder.WriteFile("small.txt", "0123456789");
    // 10 bytes plus the limit minus 10 makes the folder exactly kFolderSizeLimit.
    WriteSparse(engine.folder.Join("big/sparse.bin"), kFolderSizeLimit - 10);
    EXPECT_EQ(engine.NewClient()->UploadFile("small.txt"), S_OK) << "exactly 1 GiB is allowed";
    EXPECT_THAT(engine.hub.Shell().Targets(), IsEmpty());

    // One more byte puts the folder one over the limit.
    engine.folder.WriteFile("one-more.txt", "x");
    // The first refusal after start opens the page; each refusal logs the line.
    EXPECT_EQ(engine.NewClient()->UploadFile("small.txt"), E_FAIL);
    engine.hub.Clock().Advance(900);
    // At 900 seconds the page stays shut, but the line is logged again.
    EXPECT_EQ(engine.NewClient()->UploadFile("small.txt"), E_FAIL);
    engine.hub.Clock().Advance(1);
    // 901 seconds after the first page, the second opens.
    EXPECT_EQ(engine.NewClient()->UploadFile("small.txt"), E_FAIL);
    EXPECT_THAT(engine.hub.LogLines(), ElementsAre(kSizeLine, kSizeLine, kSizeLine));
    EXPECT_THAT(engine.hub.Shell().Targets(), ElementsAre(kSpaceExceededPage, kSpaceExceededPage));
    server.Stop();
    // Only the first, successful upload connected.
    EXPECT_EQ(server.Connections().size(), 1u) << "a refused upload sends nothing";
}

TEST(UploadTest, FolderLimitCountsWhatTheCycleDownloadedSinceItsLastWalk) {
    testsupport::ServerFixture server;
    Engine engine(server.Address());
    // On the server: 20 bytes to fetch. Locally: 10 bytes short of the limit.
    std::filesystem::create_directories(server.AccountDir(enginetest::kUser));
    // The server's copy is 20 bytes; the local files total the limit minus 10.
    std::ofstream(server.AccountDir(enginetest::kUser) + "/fetched.txt") << std::string(20, 'f');
    engine.folder.WriteFile("small.txt", "s");
    WriteSparse(engine.folder.Join("sparse.bin"), kFolderSizeLimit - 11);

    const auto client = engine.NewClient();
    // This upload lists the folder and passes at 10 bytes under the limit.
    EXPECT_EQ(client->UploadFile("small.txt"), S_OK);
    // The download adds 20 bytes without a new listing; the client counts them, putting the folder
    // 10 over.
    EXPECT_EQ(client->DownloadFile("fetched.txt"), S_OK);
    // Refused, with the line logged once.
    EXPECT_EQ(client->UploadFile("small.txt"), E_FAIL);
    EXPECT_THAT(engine.hub.LogLines(), ElementsAre(kSizeLine));
}

TEST(UploadTest, FolderLimitIsMeasuredByTheCyclesOwnListing) {
    testsupport::ServerFixture server;
    Engine engine(server.Address());
    engine.folder.WriteFile("small.txt", "s");
    // A name with a control byte still counts toward the size.
    engine.folder.WriteFile("unreadable name\x01.bin", std::string(20, 'u'));
    // 1 + 20 + (limit - 21) makes exactly the limit.
    WriteSparse(engine.folder.Join("sparse.bin"), kFolderSizeLimit - 21);
    const auto cycle = [&engine]() -> std::unique_ptr<CSyncClient> {
        auto client = engine.NewClient();
        ActionList actions;
        // Parsing an index lists the folder, which sets the size this client measures.
        EXPECT_TRUE(client->ParseIndexFile(engine.folder.Path(), "\"sparse.bin\";1,1\n", actions));
        return client;
    };
    const auto first = cycle();
    EXPECT_EQ(first->UploadFile("small.txt"), S_OK) << "exactly 1 GiB, a name it cannot send included";
    // Added during the cycle: seen when the next cycle lists the folder, not before.
    engine.folder.WriteFile("more.txt", "m");
    // This client still measures from its earlier listing, so the new byte goes unnoticed.
    EXPECT_EQ(first->UploadFile("small.txt"), S_OK);
    // A new cycle lists again, finds the limit plus 1 and refuses.
    EXPECT_EQ(cycle()->UploadFile("small.txt"), E_FAIL);
    EXPECT_THAT(engine.hub.LogLines(), testing::Contains(kSizeLine));
}

TEST(UploadTest, FilesOf4GiBOrMoreAreRefused) {
    ScriptedServer server;
    server.AddScript(ScriptedServer::Script::Reply(HttpOk("")));
    Engine engine(server.Address());
    // A file of exactly kMaxUploadSize bytes is already refused.
    WriteSparse(engine.folder.Join("huge.bin"), kMaxUploadSize);
    const auto client = engine.NewClient();
    client->SetFolderLimit({.bEnabled = false}); // the folder limit would refuse it first
    EXPECT_EQ(client->UploadFile("huge.bin"), E_FAIL);
    EXPECT_THAT(engine.hub.LogLines(),
                ElementsAre("File too large, Velmora uploads files under 4 GB: huge.bin"));
    server.Stop();
    // The refusal comes before any connection.
    EXPECT_THAT(server.Connections(), IsEmpty());
}

TEST(UploadTest, MissingFolderPassesTheSizeCheckAndFailsToOpenTheFile) {
    ScriptedServer server;
    Engine engine(server.Address());
    // A folder that does not exist measures as nothing, so no size line is logged; the upload then
    // fails opening the file, also without a log line.
    engine.hub.SetDirectory(engine.folder.Join("gone"));
    EXPECT_EQ(engine.NewClient()->UploadFile("a.txt"), E_FAIL);
    EXPECT_THAT(engine.hub.LogLines(), IsEmpty());
}

TEST(UploadTest, ServerThatStopsReadingFailsTheUpload) {
    ScriptedServer server;
    // The script waits 50 ms, then resets the connection without reading the request, so sending
    // the 4 MiB body fails.
    server.AddScript(ScriptedServer::Script().Pause(std::chrono::milliseconds(50)).Reset());
    Engine engine(server.Address());
    engine.folder.WriteFile("big.bin", std::string(4 << 20, 'b'));
    EXPECT_EQ(engine.NewClient()->UploadFile("big.bin"), E_FAIL);
}

} // namespace

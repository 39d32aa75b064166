// Downloads: round trips through velmora-server, replies of every shape from scripted servers, and the
// promises that a download never overwrites, never leaves a partial file and never writes outside the
// sync folder.
#include "tests/integration/engine_fixture.h"
#include "tests/support/scripted_server.h"
#include "tests/support/server_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

using enginetest::Engine;
using enginetest::Framed;
using enginetest::HttpOk;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::ScriptedServer;

using Tree = std::map<std::string, std::string>;

// Puts a file straight into the server's account folder for kUser, making any missing parent
// folders first. The bytes are written in binary so they reach the server unchanged.
void WriteServerFile(const testsupport::ServerFixture& server, const std::string& relative,
                     const std::string& content) {
    const std::filesystem::path path = server.AccountDir(enginetest::kUser) + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Builds a fixed byte sequence that does not repeat within short spans, so a shifted, cut or
// reordered copy never compares equal. For example, i=1 gives 131>>3 = 16, i=2 gives 32, and i=8
// gives 1048>>3 = 131, which the cast stores as byte 0x83.
std::string Pattern(std::size_t size) {
    std::string content;
    for (std::size_t i = 0; i < size; ++i)
        content += static_cast<char>((i * 131) >> 3);
    return content;
}

// Covers a nested path given with backslashes, a 300000-byte file and an empty file. Comparing the
// whole local tree with the server's also proves that nothing extra was written and that the
// folders a/b were created.
TEST(DownloadTest, RoundTripCreatesMissingFolders) {
    testsupport::ServerFixture server;
    Engine engine(server.Address());
    WriteServerFile(server, "a/b/c.txt", "nested");
    WriteServerFile(server, "big.bin", Pattern(300000));
    WriteServerFile(server, "empty.txt", "");
    const auto client = engine.NewClient();
    EXPECT_EQ(client->DownloadFile("a\\b\\c.txt"), S_OK);
    EXPECT_EQ(client->DownloadFile("big.bin"), S_OK);
    EXPECT_EQ(client->DownloadFile("empty.txt"), S_OK);
    EXPECT_EQ(enginetest::Tree(engine.folder.Path()), enginetest::Tree(server.AccountDir(enginetest::kUser)));
    EXPECT_THAT(engine.hub.LogLines(), IsEmpty());
}

// Each case is a raw reply and the result it must give. On success the file must hold exactly the
// expected bytes; on failure the folder must stay empty.
TEST(DownloadTest, WritesWhatTheReplyCarries) {
    const std::string payload = Pattern(2000);
    struct Case {
        const char* name;
        std::string reply;
        HRESULT result;
        // A null pointer means the file must equal the whole 2000-byte payload. An empty string
        // means an empty file.
        const char* content; // the file on success; null for the whole payload
    };
    // 33 is the length of "Content-Length: 2000\r\n" (22) plus "X-Padding: " (11). The 67 padding
    // bytes bring the head lines to exactly 100 bytes before the closing blank line.
    const std::string longHead =
        "Content-Length: 2000\r\nX-Padding: " + std::string(100 - 33, 'p') + "\r\n\r\n";
    const Case kCases[] = {
        {"payload behind a 100-byte head, in pieces", HttpOk(longHead + enginetest::Encipher(payload)), S_OK,
         nullptr},
        {"empty file", HttpOk("Content-Length: 0\r\n\r\n"), S_OK, ""},
        {"bytes past the announced length are not the file's",
         HttpOk("Content-Length: 3\r\n\r\n" + enginetest::Encipher("abcdef")), S_OK, "abc"},
        {"reply shorter than announced",
         HttpOk("Content-Length: 5000\r\n\r\n" + enginetest::Encipher(payload)), E_FAIL, nullptr},
        {"status 404", ScriptedServer::Response(404, Framed(payload)), E_FAIL, nullptr},
        {"malformed head", HttpOk("Content-Length 3\r\n\r\nabc"), E_FAIL, nullptr},
        {"negative length", HttpOk("Content-Length: -1\r\n\r\nabc"), E_FAIL, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh server and engine, so a file or request left by one case cannot
        // affect the next.
        ScriptedServer server;
        server.AddScript(ScriptedServer::Script::Reply(c.reply));
        Engine engine(server.Address());
        EXPECT_EQ(engine.NewClient()->DownloadFile("dir\\file.bin"), c.result);
        const Tree tree = enginetest::Tree(engine.folder.Path());
        // The "abcdef" case deciphers the whole stream from its start. Its first three bytes are
        // therefore "abc", and the rest must be dropped.
        if (c.result == S_OK) {
            EXPECT_EQ(tree, (Tree{{"dir/file.bin", c.content ? std::string(c.content) : payload}}));
        } else {
            // A failed download leaves no file at all, not even the part already received.
            EXPECT_THAT(tree, IsEmpty());
        }
        EXPECT_THAT(engine.hub.LogLines(), IsEmpty());

        server.Stop();
        const std::vector<ScriptedServer::Request> requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u) << "a failed download never asks the server to delete anything";
        // The first 1152 bytes are deciphered as the request and path blocks, and the rest as
        // content. A download request carries only the blocks, so its content must be empty.
        const enginetest::DecodedBody body = enginetest::Decode(requests[0].body, 1152);
        EXPECT_EQ(body.blocks, enginetest::ExpectedRequestBlock(1024, RequestKind::Download) +
                                   enginetest::ExpectedPathBlock("dir\\file.bin"));
        EXPECT_EQ(body.content, "");
    }
}

// Frames the body in 4093-byte chunks and then sends it in 1500-byte pieces. Chunk edges and read
// edges therefore never line up. The first chunk's size line is "ffd", which is 4093 in hex, and a
// zero-size chunk ends the body.
TEST(DownloadTest, ChunkedAndSlowRepliesArriveWhole) {
    const std::string payload = Pattern(100000);
    const std::string framed = Framed(payload);
    ScriptedServer server;
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < framed.size(); at += 4093) {
        const std::string piece = framed.substr(at, 4093);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    server.AddScript(
        ScriptedServer::Script().ReadRequest().SendInPieces(chunked, 1500, std::chrono::milliseconds(0)));
    Engine engine(server.Address());
    EXPECT_EQ(engine.NewClient()->DownloadFile("slow.bin"), S_OK);
    EXPECT_TRUE(engine.folder.ReadFile("slow.bin") == payload);
}

// The head announces the full body, but only 30000 bytes arrive before the connection closes.
// Under both file-system modes nothing may be left behind.
TEST(DownloadTest, ReplyClosedMidBodyLeavesNoFile) {
    const std::string body = Framed(Pattern(50000));
    for (const bool anonymous : {true, false}) {
        SCOPED_TRACE(anonymous ? "nameless file" : "file created under its name");
        ScriptedServer server;
        server.AddScript(ScriptedServer::Script()
                             .ReadRequest()
                             .Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body.substr(0, 30000))
                             .Close());
        Engine engine(server.Address());
        // The single option is the mode named in the trace, either a nameless file or a file
        // created under its name.
        testsupport::SeamFileSystem files(platform::PosixFileSystem::Options{anonymous});
        // The client is built by hand rather than through NewClient so that it uses this file
        // system instead of the engine's own.
        CSyncClient client(engine.state, files);
        client.AttachHost(engine.hub);
        EXPECT_EQ(client.DownloadFile("part.bin"), E_FAIL);
        EXPECT_THAT(enginetest::Tree(engine.folder.Path()), IsEmpty());
    }
}

TEST(DownloadTest, FallbackWithoutNamelessFilesStillDownloads) {
    testsupport::ServerFixture server;
    WriteServerFile(server, "x/y.txt", "fallback");
    Engine engine(server.Address());
    testsupport::SeamFileSystem files(platform::PosixFileSystem::Options{false});
    CSyncClient client(engine.state, files);
    client.AttachHost(engine.hub);
    EXPECT_EQ(client.DownloadFile("x\\y.txt"), S_OK);
    EXPECT_EQ(engine.folder.ReadFile("x/y.txt"), "fallback");
}

// The server holds a file named "mine.txt" and a file named "dir", and both names are already
// taken locally, one by a file and one by a folder. Both downloads fail, the local contents stay
// unchanged, and one log line is written per refusal, in order.
TEST(DownloadTest, NeverOverwritesAFileOrAFolder) {
    testsupport::ServerFixture server;
    WriteServerFile(server, "mine.txt", "server copy");
    WriteServerFile(server, "dir", "server file named like a local folder");
    Engine engine(server.Address());
    engine.folder.WriteFile("mine.txt", "my copy");
    engine.folder.WriteFile("dir/inside.txt", "i");
    const auto client = engine.NewClient();
    EXPECT_EQ(client->DownloadFile("mine.txt"), E_FAIL);
    EXPECT_EQ(client->DownloadFile("dir"), E_FAIL);
    EXPECT_EQ(engine.folder.ReadFile("mine.txt"), "my copy");
    EXPECT_EQ(engine.folder.ReadFile("dir/inside.txt"), "i");
    EXPECT_THAT(engine.hub.LogLines(),
                ElementsAre("File " + engine.folder.Join("mine.txt") + " already exists, will not overwrite",
                            "File " + engine.folder.Join("dir") + " already exists, will not overwrite"));
}

// The hook writes the user's content under the target name, so the name becomes taken between the
// check and the moment the download would place its file.
TEST(DownloadTest, NameTakenWhileDownloadingIsNeverOverwritten) {
    testsupport::ServerFixture server;
    WriteServerFile(server, "race.txt", Pattern(100000));
    Engine engine(server.Address());
    // The user saves a file of the same name after the download found the name free.
    engine.files.SetAfterCreate([](const std::string& root, const std::string& relative) {
        std::ofstream(root + "/" + relative, std::ios::binary) << "the user's";
    });
    EXPECT_EQ(engine.NewClient()->DownloadFile("race.txt"), E_FAIL);
    EXPECT_EQ(enginetest::Tree(engine.folder.Path()), (Tree{{"race.txt", "the user's"}}));
    EXPECT_THAT(engine.hub.LogLines(), ElementsAre("File " + engine.folder.Join("race.txt") +
                                                   " already exists, will not overwrite"));
}

TEST(DownloadTest, PathsThatLeaveTheFolderAreRefusedBeforeAnythingIsSent) {
    testsupport::TempDir outside;
    // Dropping the leading '/' lets the test rebuild the outside folder as an absolute path in
    // backslash form, "\\" + escape.
    const std::string escape = outside.Path().substr(1); // relative to "/", to try an absolute path
    std::string up;
    // Twelve "..\\" steps climb toward the root from inside the sync folder.
    for (std::size_t i = 0; i < 12; ++i)
        up += "..\\";
    for (const std::string& path :
         {up + "tmp\\x.txt", std::string("\\") + escape + "\\x.txt", std::string("a\\\\b"),
          std::string("a\\..\\..\\x.txt"), std::string("a/../../x.txt"), std::string("a\\.\\b"),
          std::string(""), std::string("x\0y", 3)}) {
        SCOPED_TRACE(path);
        ScriptedServer server;
        Engine engine(server.Address());
        EXPECT_EQ(engine.NewClient()->DownloadFile(path), E_FAIL);
        server.Stop();
        // Each path is refused before any connection is opened, so the server never sees a
        // request.
        EXPECT_THAT(server.Connections(), IsEmpty());
        EXPECT_THAT(enginetest::Tree(engine.folder.Path()), IsEmpty());
    }
    // Checked once after all cases: none of the paths wrote into the outside folder.
    EXPECT_THAT(enginetest::Tree(outside.Path()), IsEmpty());
}

TEST(DownloadTest, NeverWritesThroughALinkToAFolder) {
    testsupport::ServerFixture server;
    WriteServerFile(server, "away/x.txt", "x");
    Engine engine(server.Address());
    testsupport::TempDir outside;
    // "away" inside the sync folder is a link to a folder outside it. Downloading through the link
    // must fail and leave that folder empty.
    std::filesystem::create_directory_symlink(outside.Path(), engine.folder.Join("away"));
    EXPECT_EQ(engine.NewClient()->DownloadFile("away\\x.txt"), E_FAIL);
    EXPECT_THAT(enginetest::Tree(outside.Path()), IsEmpty());
}

TEST(DownloadTest, OverlongPathIsRefusedNotCut) {
    ScriptedServer server;
    Engine engine(server.Address());
    // A 1024-character name must fail outright, with no connection, rather than be shortened and
    // sent.
    EXPECT_EQ(engine.NewClient()->DownloadFile(std::string(1024, 'n')), E_FAIL);
    server.Stop();
    EXPECT_THAT(server.Connections(), IsEmpty());
}

} // namespace

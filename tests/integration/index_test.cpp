// Fetching the index: framed replies in every HTTP framing, malformed and short ones, and the index
// velmora-server builds after uploads.
#include "tests/integration/engine_fixture.h"
#include "tests/support/scripted_server.h"
#include "tests/support/server_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using enginetest::Engine;
using enginetest::Framed;
using enginetest::HttpOk;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::ScriptedServer;

// Wraps body in a chunked HTTP/1.1 reply: each piece of at most chunk bytes is preceded by its
// length in hex and CRLF and followed by CRLF, and a zero-length chunk ends the body. For 1000
// bytes and chunk 777 the pieces are 777 (309 in hex) and 223 (df).
std::string Chunked(std::string_view body, std::size_t chunk) {
    std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::string_view piece = body.substr(at, chunk);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        reply += size;
        reply += piece;
        reply += "\r\n";
    }
    return reply + "0\r\n\r\n";
}

// No length and no chunking: only the server closing the connection marks the end of the body.
std::string CloseDelimited(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Builds a framed body whose head is padded to exactly at bytes before the blank-line separator,
// so the separator fills bytes at to at+3. at must be at least the length of the Content-Length
// line plus "X: ".
std::string HeadWithSeparatorAt(std::size_t at, std::string_view payload) {
    std::string head = "Content-Length: " + std::to_string(payload.size()) + "\r\nX: ";
    head += std::string(at - head.size(), 'x');
    return head + "\r\n\r\n" + enginetest::Encipher(payload);
}

TEST(IndexTest, ReadsFramedReplies) {
    const std::string index = "\"a.txt\";1,2\n\"dir\\b.txt\";3,4\n";
    std::string large;
    // Lines are added until the index passes 300000 bytes, far more than one read takes in.
    for (int i = 0; large.size() < 300000; ++i)
        large += "\"folder\\file" + std::to_string(i) + ".txt\";1700000000,12345\n";
    struct Case {
        const char* name;
        std::string reply;
        HRESULT result;
        std::string index;
    };
    // The head must fit in 1023 bytes: HeadWithSeparatorAt(1019) gives 1019 + 4 = 1023 and passes,
    // 1020 gives 1024 and fails. The field name is matched case-sensitively, and the length must
    // be a non-negative number within the limit and fully delivered. The explicit length 13 keeps
    // the NUL in the payload; only the text before it is returned.
    const Case kCases[] = {
        {"whole payload with the head", HttpOk(Framed(index)), S_OK, index},
        {"payload far beyond the first read", HttpOk(Framed(large)), S_OK, large},
        {"chunked HTTP body", Chunked(Framed(large), 777), S_OK, large},
        {"close-delimited HTTP body", CloseDelimited(Framed(index)), S_OK, index},
        {"empty index", HttpOk("Content-Length: 0\r\n\r\n"), S_OK, ""},
        {"index ends at a NUL", HttpOk(Framed(std::string("\"a\";1\n\0\"b\";2\n", 13))), S_OK, "\"a\";1\n"},
        {"separator ending at byte 1023", HttpOk(HeadWithSeparatorAt(1019, index)), S_OK, index},
        {"separator at byte 1020", HttpOk(HeadWithSeparatorAt(1020, index)), E_FAIL, ""},
        {"lower-case field", HttpOk("content-length: 3\r\n\r\n" + enginetest::Encipher("abc")), E_FAIL, ""},
        {"negative length", HttpOk("Content-Length: -3\r\n\r\n"), E_FAIL, ""},
        {"length not a number", HttpOk("Content-Length: many\r\n\r\nabc"), E_FAIL, ""},
        {"no separator", HttpOk("Content-Length: 3\r\nabc"), E_FAIL, ""},
        {"over the limit", HttpOk("Content-Length: 52428801\r\n\r\nabc"), E_FAIL, ""},
        {"payload shorter than announced", HttpOk("Content-Length: 10\r\n\r\n" + enginetest::Encipher("abc")),
         E_FAIL, ""},
        {"status 404", ScriptedServer::Response(404, Framed(index)), E_FAIL, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.AddScript(ScriptedServer::Script::Reply(c.reply));
        Engine engine(server.Address());
        // Starting from "stale" shows that a failure empties the text rather than leaving it, and
        // a success replaces it.
        std::string text = "stale";
        EXPECT_EQ(engine.NewClient()->GetIndexFile(text), c.result);
        EXPECT_EQ(text, c.index);
        // No case logs anything, the failures included.
        EXPECT_THAT(engine.hub.LogLines(), IsEmpty());

        ASSERT_TRUE(server.WaitForRequests(1));
        const std::string body = server.Requests().at(0).body;
        // Every case, failures too, sent the same 128-byte index request block with a parameter
        // length of 0.
        EXPECT_EQ(enginetest::Decode(body, 128).blocks,
                  enginetest::ExpectedRequestBlock(0, RequestKind::Index));
    }
}

TEST(IndexTest, AcceptsTheLimitItself) {
    // An index exactly kMaxIndexLength bytes long is still accepted; only a larger one fails.
    std::string index(kMaxIndexLength, 'x');
    ScriptedServer server;
    server.AddScript(ScriptedServer::Script::Reply(HttpOk(Framed(index))));
    Engine engine(server.Address());
    std::string text;
    EXPECT_EQ(engine.NewClient()->GetIndexFile(text), S_OK);
    EXPECT_EQ(text.size(), index.size());
    EXPECT_EQ(text, index);
}

TEST(IndexTest, ReplyClosedMidBodyFails) {
    const std::string body = Framed(std::string(5000, 'i'));
    ScriptedServer server;
    // The reply announces the full length, but only 3000 of its bytes arrive before the server
    // closes the connection.
    server.AddScript(ScriptedServer::Script()
                         .ReadRequest()
                         .Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body.substr(0, 3000))
                         .Close());
    Engine engine(server.Address());
    std::string text;
    EXPECT_EQ(engine.NewClient()->GetIndexFile(text), E_FAIL);
    // A short body leaves the output empty.
    EXPECT_EQ(text, "");
}

TEST(IndexTest, HungReplyFailsAfterTheIdleTimeOut) {
    ScriptedServer server;
    // The framed head is cut off inside its field name and nothing more comes, so only the 300 ms
    // idle time-out ends the wait.
    server.AddScript(ScriptedServer::Script()
                         .ReadRequest()
                         .Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nContent-Le")
                         .Hang());
    testsupport::EngineHub::Options options;
    options.idleTimeout = std::chrono::milliseconds(300);
    Engine engine(server.Address(), options);
    std::string text;
    EXPECT_EQ(engine.NewClient()->GetIndexFile(text), E_FAIL);
}

TEST(IndexTest, SecondRequestClosesTheFirstsUnreadReply) {
    ScriptedServer server;
    // A reply too long to have been read along with its head: the connection cannot be reused.
    server.AddScript(
        ScriptedServer::Script().ReadRequest().Send(HttpOk("Yay" + std::string(1 << 20, '.'))).Hang());
    server.AddScript(ScriptedServer::Script::Reply(HttpOk(Framed("\"a\";1\n"))));
    Engine engine(server.Address());
    const auto client = engine.NewClient();
    RequestBlock block;
    FillRequestBlock(block, 0, RequestKind::Login, enginetest::kUser, enginetest::kPassword);
    // Posting a bare login block leaves its reply unread on the first connection.
    ASSERT_EQ(client->PostRequest(block.bytes.data(), block.bytes.size()), S_OK); // its reply is never read
    std::string text;
    // The index must come over a second connection from the second script, which works only if the
    // client dropped the first one.
    EXPECT_EQ(client->GetIndexFile(text), S_OK);
    EXPECT_EQ(text, "\"a\";1\n");
    // The first connection ended when the client closed it: the hung script saw the close.
    EXPECT_TRUE(server.WaitForConnections(2));
}

TEST(IndexTest, ReferenceServerListsWhatWasUploaded) {
    testsupport::ServerFixture server;
    Engine engine(server.Address());
    engine.folder.WriteFile("a.txt", "alpha");
    engine.folder.WriteFile("dir/b.txt", "beta");
    const auto client = engine.NewClient();
    // Uploaded with backslash separators; the index quotes each name and keeps the backslash.
    ASSERT_EQ(client->UploadFile("a.txt"), S_OK);
    ASSERT_EQ(client->UploadFile("dir\\b.txt"), S_OK);
    std::string index;
    ASSERT_EQ(client->GetIndexFile(index), S_OK);
    EXPECT_NE(index.find("\"a.txt\";"), std::string::npos) << index;
    EXPECT_NE(index.find("\"dir\\b.txt\";"), std::string::npos) << index;

    // Nothing left to do once both sides have the files.
    ActionList actions;
    ASSERT_TRUE(client->ParseIndexFile(engine.folder.Path(), index, actions));
    EXPECT_THAT(actions, IsEmpty());
}

} // namespace

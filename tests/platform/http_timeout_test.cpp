// Time-outs of the socket HTTP client: a server that never accepts, one that stops answering before or
// inside its reply, one that stops reading the request, one that is slow but steady, and the low-speed
// limit on a reply that drips.
#include "platform/http.h"
#include "platform/linux/socket_http_client.h"
#include "tests/support/full_backlog_listener.h"
#include "tests/support/scripted_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace {

using platform::InternetException;
using testsupport::ScriptedServer;
using Script = ScriptedServer::Script;
using namespace std::chrono_literals;

platform::SocketHttpClient ShortTimeouts() {
    platform::SocketHttpOptions options;
    options.connectTimeout = 300ms;
    options.idleTimeout = 300ms;
    return platform::SocketHttpClient(options);
}

// A low-speed window of 1 KiB over 1 s, and an idle time-out that a drip of a byte every 50 ms never reaches.
platform::SocketHttpClient LowSpeedLimit() {
    platform::SocketHttpOptions options;
    options.connectTimeout = 5s;
    options.idleTimeout = 5s;
    options.lowSpeedLimit = 1024;
    options.lowSpeedTime = 1s;
    return platform::SocketHttpClient(options);
}

std::unique_ptr<platform::HttpFile> Open(platform::HttpClient& client, const std::string& host,
                                         std::uint16_t port,
                                         std::unique_ptr<platform::InternetSession>& session) {
    session = client.OpenSession("Mozilla/4.0");
    return session->GetHttpConnection(host, port)
        ->OpenRequest("POST", "Data.htm", platform::kFlagKeepConnection);
}

// Runs f, which must raise; returns the exception.
template <typename F> InternetException Raised(F f) {
    try {
        f();
    } catch (const InternetException& e) {
        return e;
    }
    ADD_FAILURE() << "no InternetException";
    return InternetException("none");
}

TEST(HttpTimeoutTest, ConnectGivesUpOnAServerThatNeverAccepts) {
    testsupport::FullBacklogListener listener;
    auto client = ShortTimeouts();
    std::unique_ptr<platform::InternetSession> session;
    auto file = Open(client, listener.Host(), listener.Port(), session);
    const InternetException e = Raised([&] { file->SendRequest("x", 1); });
    EXPECT_EQ(std::string(e.what()),
              "connecting to 127.0.0.1:" + std::to_string(listener.Port()) + " timed out after 300 ms");
    EXPECT_EQ(e.Error(), ETIMEDOUT);
}

TEST(HttpTimeoutTest, SilentServerEndsTheRequestAtTheIdleTimeOut) {
    struct Case {
        const char* name;
        Script script;
        bool inBody; // the time-out comes while reading the body, else while waiting for the head
    };
    const Case kCases[] = {
        {"no reply at all", Script().ReadRequest().Hang(), false},
        {"head started", Script().ReadRequest().Send("HTTP/1.1 200 OK\r\nContent-Len").Hang(), false},
        {"inside the body",
         Script().ReadRequest().Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123").Hang(), true},
        {"inside a chunked body",
         Script()
             .ReadRequest()
             .Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n")
             .Hang(),
         true},
    };
    auto client = ShortTimeouts();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.AddScript(c.script);
        std::unique_ptr<platform::InternetSession> session;
        auto file = Open(client, server.Host(), server.Port(), session);
        InternetException e("none");
        if (c.inBody) {
            file->SendRequest("x", 1);
            char buffer[1024];
            e = Raised([&] {
                while (file->Read(buffer, sizeof buffer) > 0) {
                }
            });
        } else {
            e = Raised([&] { file->SendRequest("x", 1); });
        }
        EXPECT_EQ(std::string(e.what()), "waiting for 127.0.0.1:" + std::to_string(server.Port()) +
                                             " timed out after 300 ms without progress");
        EXPECT_EQ(e.Error(), ETIMEDOUT);
        // The hung server learns that the client gave up.
        file->Close();
        EXPECT_TRUE(server.WaitForConnections(1));
    }
}

TEST(HttpTimeoutTest, ServerThatStopsReadingEndsTheSendAtTheIdleTimeOut) {
    ScriptedServer server;
    server.AddScript(Script().Pause(60s));
    auto client = ShortTimeouts();
    std::unique_ptr<platform::InternetSession> session;
    auto file = Open(client, server.Host(), server.Port(), session);
    // Far more than the socket buffers of both ends hold.
    const std::string body(64 << 20, 'b');
    const InternetException e = Raised([&] { file->SendRequest(body.data(), body.size()); });
    EXPECT_EQ(std::string(e.what()), "sending to 127.0.0.1:" + std::to_string(server.Port()) +
                                         " timed out after 300 ms without progress");
}

TEST(HttpTimeoutTest, SlowButSteadyServerIsNotCutOff) {
    // Every piece comes well within the idle time-out, the whole reply takes several of them.
    ScriptedServer server;
    const std::string reply = ScriptedServer::Response(200, "slow but steady");
    server.AddScript(Script().ReadRequest().SendInPieces(reply, 4, 30ms));
    auto client = ShortTimeouts();
    std::unique_ptr<platform::InternetSession> session;
    auto file = Open(client, server.Host(), server.Port(), session);
    file->SendRequest("x", 1);
    char buffer[64];
    std::string body;
    while (const std::size_t n = file->Read(buffer, sizeof buffer))
        body.append(buffer, n);
    EXPECT_EQ(body, "slow but steady");
}

std::string ReadBody(platform::HttpFile& file) {
    char buffer[4096];
    std::string body;
    while (const std::size_t n = file.Read(buffer, sizeof buffer))
        body.append(buffer, n);
    return body;
}

TEST(HttpTimeoutTest, ReplyThatDripsFailsAtTheLowSpeedLimit) {
    // Each reply would take 10 s or more at 20 bytes/s; the idle time-out never comes, a byte is never
    // more than 50 ms away.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 200\r\n\r\n";
    const std::string body(200, 'd');
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string chunks;
    for (int n = 0; n < 50; ++n)
        chunks += "4\r\ndddd\r\n";
    chunks += "0\r\n\r\n";
    const std::string burst(8 * 1024, 'b');
    struct Case {
        const char* name;
        Script script;
        bool inBody; // the limit strikes while reading the body, else while waiting for the head
    };
    const Case kCases[] = {
        {"status line", Script().ReadRequest().SendInPieces(head + body, 1, 50ms), false},
        {"headers after a prompt status line",
         Script().ReadRequest().Send(head.substr(0, 17)).SendInPieces(head.substr(17) + body, 1, 50ms),
         false},
        {"body after a prompt head", Script().ReadRequest().Send(head).SendInPieces(body, 1, 50ms), true},
        {"chunked body", Script().ReadRequest().Send(chunked).SendInPieces(chunks, 1, 50ms), true},
        // On average over the whole reply it stays above the limit until its end; its last second does not.
        {"drip after a fast start",
         Script()
             .ReadRequest()
             .Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(burst.size() + 100) + "\r\n\r\n" +
                   burst)
             .SendInPieces(std::string(100, 'd'), 1, 50ms),
         true},
    };
    auto client = LowSpeedLimit();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.AddScript(c.script);
        std::unique_ptr<platform::InternetSession> session;
        auto file = Open(client, server.Host(), server.Port(), session);
        InternetException e("none");
        if (c.inBody) {
            file->SendRequest("x", 1);
            e = Raised([&] { ReadBody(*file); });
        } else {
            e = Raised([&] { file->SendRequest("x", 1); });
        }
        EXPECT_EQ(std::string(e.what()), "the reply from 127.0.0.1:" + std::to_string(server.Port()) +
                                             " came slower than 1024 bytes/s over 1000 ms");
        EXPECT_EQ(e.Error(), ETIMEDOUT) << "the same failure as a time-out";
        // The client has dropped the connection, so the dripping server's next byte fails.
        file->Close();
        EXPECT_TRUE(server.WaitForConnections(1));
    }
}

TEST(HttpTimeoutTest, ReplyAboveTheLowSpeedLimitIsNotCutOff) {
    // 512 bytes every 100 ms, five times the limit, for several windows of the limit.
    const std::string body(8 * 1024, 's');
    ScriptedServer server;
    server.AddScript(Script().ReadRequest().SendInPieces(ScriptedServer::Response(200, body), 512, 100ms));
    auto client = LowSpeedLimit();
    std::unique_ptr<platform::InternetSession> session;
    auto file = Open(client, server.Host(), server.Port(), session);
    file->SendRequest("x", 1);
    EXPECT_EQ(ReadBody(*file), body);
}

TEST(HttpTimeoutTest, CallerBusyForLongerThanTheLowSpeedWindowDoesNotBlameTheServer) {
    // The server sends its whole body at once while the caller is away; what waits in the socket counts
    // when it is read.
    const std::string body(16 * 1024, 'w');
    ScriptedServer server;
    server.AddScript(
        Script()
            .ReadRequest()
            .Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")
            .Pause(50ms)
            .Send(body));
    auto client = LowSpeedLimit();
    std::unique_ptr<platform::InternetSession> session;
    auto file = Open(client, server.Host(), server.Port(), session);
    file->SendRequest("x", 1);
    ASSERT_TRUE(server.WaitForConnections(1)) << "the server has sent everything";
    std::this_thread::sleep_for(1500ms); // the caller is busy with something else for a whole window
    EXPECT_EQ(ReadBody(*file), body);
}

} // namespace

// Time-outs of the socket HTTP client: a server that never accepts, one that stops answering before or
// inside its reply, one that stops reading the request, and one that is slow but steady.
#include "platform/http.h"
#include "platform/linux/socket_http_client.h"
#include "tests/support/full_backlog_listener.h"
#include "tests/support/scripted_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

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

} // namespace

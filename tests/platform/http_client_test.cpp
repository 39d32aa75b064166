// The socket HTTP client against a scripted raw-socket server: the exact bytes of whole and streamed POSTs,
// status codes, every reply framing, cut and malformed replies, and the reuse of kept connections.
#include "platform/http.h"
#include "platform/linux/socket_http_client.h"
#include "tests/support/scripted_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using platform::HttpFile;
using platform::InternetException;
using testsupport::ScriptedServer;
using Script = ScriptedServer::Script;
using namespace std::chrono_literals;

// Deterministic bytes of every value, NUL, CR and LF among them, so the tests catch any byte the
// client alters; the i/251 term shifts the period-256 pattern. Calling it again with the same size
// rebuilds the same bytes, which the expected values below rely on.
std::string BinaryBody(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return body;
}

// Reads the body to its end in reads of the engine's size.
std::string ReadAll(HttpFile& file) {
    std::string body;
    char buffer[1024];
    // Read returning 0 marks the end of the body.
    while (const std::size_t n = file.Read(buffer, sizeof buffer))
        body.append(buffer, n);
    return body;
}

class HttpClientTest : public ::testing::Test {
protected:
    // Ten seconds for connecting and for idle waits, ample for the local scripted server.
    static platform::SocketHttpOptions Options() {
        platform::SocketHttpOptions options;
        options.connectTimeout = 10s;
        options.idleTimeout = 10s;
        return options;
    }

    // The session is made once and kept for the test, so a connection kept by one request is there
    // for the next; each call opens a new connection object to the scripted server and a POST on
    // it.
    std::unique_ptr<HttpFile> Open(std::uint32_t flags = platform::kFlagKeepConnection,
                                   const std::string& object = "Data.htm") {
        if (!m_session)
            m_session = m_client.OpenSession("Mozilla/4.0");
        m_connection = m_session->GetHttpConnection(m_server.Host(), m_server.Port());
        return m_connection->OpenRequest("POST", object, flags);
    }

    // The exact head the client must send: request line, Host with the server's port, User-Agent,
    // Content-Length and, only for a request without kFlagKeepConnection, Connection: close. For
    // length 128 and keep false it ends with Content-Length: 128, Connection: close, then the
    // blank line.
    std::string ExpectedHead(std::size_t length, bool keep = true) const {
        return "POST /Data.htm HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_server.Port()) +
               "\r\nUser-Agent: Mozilla/4.0\r\nContent-Length: " + std::to_string(length) + "\r\n" +
               (keep ? "" : "Connection: close\r\n") + "\r\n";
    }

    ScriptedServer m_server;
    platform::SocketHttpClient m_client{Options()};
    std::unique_ptr<platform::InternetSession> m_session;
    std::unique_ptr<platform::HttpConnection> m_connection;
};

TEST_F(HttpClientTest, WholePostPutsExactlyTheGivenBytesOnTheWire) {
    const std::string body = BinaryBody(128);
    // Once with kFlagKeepConnection and once with no flags, the latter adding Connection: close to
    // the head.
    for (const std::uint32_t flags : {platform::kFlagKeepConnection, std::uint32_t{0}}) {
        SCOPED_TRACE(flags);
        m_server.AddScript(Script::Reply(ScriptedServer::Response(200, "Yay")));
        auto file = Open(flags);
        file->SendRequest(body.data(), body.size());
        std::uint32_t status = 0;
        ASSERT_TRUE(file->QueryInfoStatusCode(status));
        EXPECT_EQ(status, 200u);
        EXPECT_EQ(ReadAll(*file), "Yay");
        file->Close();
    }
    // Each round's request arrives on its own connection.
    ASSERT_TRUE(m_server.WaitForConnections(2));
    const auto connections = m_server.Connections();
    ASSERT_EQ(connections.size(), 2u);
    // Head and body byte for byte; the body's NULs and CR/LF bytes reach the wire unchanged.
    EXPECT_EQ(connections[0].requests.at(0).Bytes(), ExpectedHead(128, true) + body);
    EXPECT_EQ(connections[1].requests.at(0).Bytes(), ExpectedHead(128, false) + body);
    // Nothing followed the request on the kept connection.
    EXPECT_EQ(connections[0].trailing, "");
}

TEST_F(HttpClientTest, ObjectGetsALeadingSlashOnlyWhenItLacksOne) {
    m_server.AddScript(Script::Reply(ScriptedServer::Response(200, "")));
    m_server.AddScript(Script::Reply(ScriptedServer::Response(200, "")));
    // With or without the leading slash, the request line comes out the same.
    for (const char* object : {"Data.htm", "/Data.htm"}) {
        auto file = Open(0, object);
        file->SendRequest("x", 1);
    }
    ASSERT_TRUE(m_server.WaitForRequests(2));
    for (const auto& request : m_server.Requests())
        EXPECT_EQ(request.RequestLine(), "POST /Data.htm HTTP/1.1");
}

TEST_F(HttpClientTest, StreamedPostArrivesExactlyAsWritten) {
    // The shape of an upload: block, parameter block, then the content in 1024-byte pieces, more of them
    // than fit the send buffer.
    const std::string body = BinaryBody(128 + 1040 + 200000);
    m_server.AddScript(Script::Reply(ScriptedServer::Response(200, "")));
    auto file = Open();
    file->SendRequestEx(body.size());
    file->Write(body.data(), 128);
    file->Write(body.data() + 128, 1040);
    // From 1168 on in 1024-byte pieces; the last is 200000 - 195*1024 = 320 bytes.
    for (std::size_t pos = 1168; pos < body.size(); pos += 1024)
        file->Write(body.data() + pos, std::min<std::size_t>(1024, body.size() - pos));
    file->EndRequest();
    std::uint32_t status = 0;
    ASSERT_TRUE(file->QueryInfoStatusCode(status));
    EXPECT_EQ(status, 200u);
    ASSERT_TRUE(m_server.WaitForRequests(1));
    const auto request = m_server.Requests().at(0);
    // complete means the server got the whole body that Content-Length announced.
    EXPECT_TRUE(request.complete);
    EXPECT_EQ(request.head, ExpectedHead(body.size()));
    EXPECT_TRUE(request.body == body);
}

TEST_F(HttpClientTest, StreamedBodyThatDisagreesWithItsLengthIsAbandonedUnsent) {
    struct Case {
        const char* name;
        std::size_t announced;
        std::size_t written; // bytes accepted before the failing call
        bool overrun;        // the failing call is a Write past the length, else EndRequest
    };
    const Case kCases[] = {
        {"write past the length", 10, 6, true},
        {"end short of the length", 10, 6, false},
        {"nothing written", 4, 0, false},
        {"write past the length after a flush", 300000, 250000, true},
        {"end short of the length after a flush", 300000, 250000, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        m_server.AddScript(Script::Reply(ScriptedServer::Response(200, "")));
        auto file = Open();
        file->SendRequestEx(c.announced);
        // Five bytes more than announced, so an overrunning Write has bytes to give.
        const std::string body = BinaryBody(c.announced + 5);
        for (std::size_t pos = 0; pos < c.written; pos += 1024)
            file->Write(body.data() + pos, std::min<std::size_t>(1024, c.written - pos));
        if (c.overrun) {
            // One byte past the length: for 10 announced and 6 written this writes 5 bytes,
            // reaching byte 11.
            EXPECT_THROW(file->Write(body.data() + c.written, c.announced - c.written + 1),
                         InternetException);
        } else {
            EXPECT_THROW(file->EndRequest(), InternetException);
        }
        // After the failure the request stays failed: ending it again or reading throws too.
        EXPECT_THROW(file->EndRequest(), InternetException);
        EXPECT_THROW(file->Read(nullptr, 0), InternetException);
        file->Close();
    }
    // Each case opened one connection, so connections[i] belongs to case i.
    ASSERT_TRUE(m_server.WaitForConnections(std::size(kCases)));
    const auto connections = m_server.Connections();
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        SCOPED_TRACE(kCases[i].name);
        // Whatever reached the server is a prefix of the announced request: never a complete request, never a
        // byte beyond what was written.
        const std::string allowed = ExpectedHead(kCases[i].announced) +
                                    BinaryBody(kCases[i].announced + 5).substr(0, kCases[i].written);
        std::string received;
        for (const auto& request : connections[i].requests) {
            EXPECT_FALSE(request.complete);
            received += request.Bytes();
        }
        received += connections[i].trailing;
        // received is a prefix of allowed; with the size check, nothing beyond the written bytes
        // arrived.
        EXPECT_TRUE(allowed.compare(0, received.size(), received) == 0);
        EXPECT_LE(received.size(), allowed.size());
    }
}

TEST_F(HttpClientTest, ReportsTheStatusCode) {
    std::uint32_t status = 0;
    auto unsent = Open();
    // No request has been sent yet, so there is no status to report.
    EXPECT_FALSE(unsent->QueryInfoStatusCode(status));
    for (const unsigned code : {200u, 404u, 500u}) {
        SCOPED_TRACE(code);
        m_server.AddScript(Script::Reply(ScriptedServer::Response(code, "page")));
        auto file = Open(0);
        file->SendRequest("x", 1);
        ASSERT_TRUE(file->QueryInfoStatusCode(status));
        EXPECT_EQ(status, code);
        EXPECT_EQ(ReadAll(*file), "page");
    }
}

TEST_F(HttpClientTest, RemovesEveryFramingEvenWhenTheReplyTrickles) {
    struct Case {
        const char* name;
        std::string reply;
    };
    const std::string body = BinaryBody(3000);
    // Chunk sizes are hex: 400 is 1024 and 7b7 is 1975, so 1024 + 1 + 1975 = 3000, the whole body.
    // The extensions after ';' and the X-Digest trailer must not leak into it.
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    chunked += "400;piece=1\r\n" + body.substr(0, 1024) + "\r\n";
    chunked += "1\r\n" + body.substr(1024, 1) + "\r\n";
    chunked += "7b7 ; last\r\n" + body.substr(1025) + "\r\n";
    chunked += "0\r\nX-Digest: none\r\n\r\n";
    const Case kCases[] = {
        {"content length", ScriptedServer::Response(200, body)},
        {"chunked with extensions and trailers", chunked},
        {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body},
        {"after an interim reply", "HTTP/1.1 100 Continue\r\n\r\n" + ScriptedServer::Response(200, body)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Script script;
        // The reply goes out 700 bytes at a time with 1ms between pieces, so heads, chunk lines
        // and bodies split across reads.
        script.ReadRequest().SendInPieces(c.reply, 700, 1ms);
        m_server.AddScript(script);
        auto file = Open();
        file->SendRequest("x", 1);
        // A read fills its buffer unless the body ends first, whatever the pieces on the wire.
        char first[1023];
        // 1023 bytes span more than one 700-byte piece and stop one byte short of the first
        // chunk's end, so the rest begins inside a chunk.
        ASSERT_EQ(file->Read(first, sizeof first), sizeof first);
        const std::string rest = ReadAll(*file);
        EXPECT_TRUE(std::string(first, sizeof first) + rest == body);
        // After the end, further reads keep returning 0.
        EXPECT_EQ(file->Read(first, sizeof first), 0u);
        file->Close();
    }
}

TEST_F(HttpClientTest, CutOrBrokenReplyRaisesInsteadOfEndingNormally) {
    struct Case {
        const char* name;
        Script script;
        bool failsInRead; // else already while sending and reading the head
    };
    // Announces 5000 bytes; the first case sends only 3000 of them.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // In the chunked cases 800 is hex for 2048, of which only 100 arrive, and zz is no hex size at
    // all.
    const Case kCases[] = {
        {"body shorter than its length", Script().ReadRequest().Send(head + BinaryBody(3000)).Close(), true},
        {"closed inside a chunk",
         Script().ReadRequest().Send(chunkedHead + "800\r\n" + BinaryBody(100)).Close(), true},
        {"closed before the last chunk", Script().ReadRequest().Send(chunkedHead + "2\r\nok\r\n").Close(),
         true},
        {"reset inside the body", Script().ReadRequest().Send(head + BinaryBody(100)).Pause(20ms).Reset(),
         true},
        {"garbage framing", Script().ReadRequest().Send(chunkedHead + "zz\r\n").Close(), true},
        {"closed without a reply", Script().ReadRequest().Close(), false},
        {"reset without a reply", Script().ReadRequest().Reset(), false},
        {"not an HTTP reply", Script::Reply("Yay"), false},
        {"head cut short", Script::Reply("HTTP/1.1 200 OK\r\nContent-Le"), false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        m_server.AddScript(c.script);
        auto file = Open();
        if (!c.failsInRead) {
            EXPECT_THROW(file->SendRequest("x", 1), InternetException);
            continue;
        }
        file->SendRequest("x", 1);
        char buffer[1024];
        std::size_t total = 0;
        try {
            // Reads until the exception; Read returning 0 would mean the client took the cut body
            // as complete.
            while (const std::size_t n = file->Read(buffer, sizeof buffer))
                total += n;
            ADD_FAILURE() << "the body ended normally after " << total << " bytes";
        } catch (const InternetException& e) {
            // The message names the server as host:port.
            EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(m_server.Port())),
                      std::string::npos)
                << e.what();
        }
        // A failed body stays failed on later reads.
        EXPECT_THROW(file->Read(buffer, sizeof buffer), InternetException);
    }
}

TEST_F(HttpClientTest, ShortBodyMessageSaysHowMuchArrived) {
    // Content-Length says 10, but only hello, 5 bytes, follows.
    m_server.AddScript(Script::Reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"));
    auto file = Open();
    file->SendRequest("x", 1);
    char buffer[4];
    ASSERT_EQ(file->Read(buffer, 4), 4u);
    try {
        // This read still has one byte to give, yet it raises with the counts 5 of 10.
        file->Read(buffer, 4);
        FAIL() << "no exception";
    } catch (const InternetException& e) {
        EXPECT_EQ(std::string(e.what()), "HTTP reply from 127.0.0.1:" + std::to_string(m_server.Port()) +
                                             ": the reply's body ended after 5 of 10 bytes");
    }
}

TEST_F(HttpClientTest, RefusedConnectionRaises) {
    // A port that was just ours and is now closed: nothing listens there.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // Bound with port 0, so the kernel picks a free loopback port, which getsockname reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ::close(probe);

    auto session = m_client.OpenSession("Mozilla/4.0");
    // Never listened on and now closed, so connecting there is refused.
    auto connection = session->GetHttpConnection("127.0.0.1", ntohs(address.sin_port));
    auto file = connection->OpenRequest("POST", "Data.htm", platform::kFlagKeepConnection);
    try {
        file->SendRequest("x", 1);
        FAIL() << "no exception";
    } catch (const InternetException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "connection to 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + " refused");
        // Error() carries the errno of the failed connect.
        EXPECT_EQ(e.Error(), ECONNREFUSED);
    }
}

TEST_F(HttpClientTest, ServerThatGoesAwayMidSendRaisesInsteadOfKillingTheProcess) {
    // Writing to a reset connection raises SIGPIPE unless the client opts out; the test process would die.
    m_server.AddScript(Script().Reset());
    auto file = Open();
    // 16 MiB, far more than the socket buffers take, so the client is still writing when the reset
    // arrives.
    const std::string body(16 << 20, 'b');
    EXPECT_THROW(file->SendRequest(body.data(), body.size()), InternetException);
}

TEST_F(HttpClientTest, ReachesAnIpv6Server) {
    std::optional<ScriptedServer> server;
    try {
        // Binding ::1 throws runtime_error where the host has no IPv6 loopback, and the test is
        // skipped then.
        server.emplace("::1");
    } catch (const std::runtime_error& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    auto session = m_client.OpenSession("Mozilla/4.0");
    // Bare and bracketed forms of the same address both connect.
    for (const char* name : {"::1", "[::1]"}) {
        SCOPED_TRACE(name);
        server->AddScript(Script::Reply(ScriptedServer::Response(200, "six")));
        auto file = session->GetHttpConnection(name, server->Port())->OpenRequest("POST", "Data.htm", 0);
        file->SendRequest("x", 1);
        EXPECT_EQ(ReadAll(*file), "six");
    }
    ASSERT_TRUE(server->WaitForRequests(2));
    // The Host header brackets the address in either case, ahead of the port.
    for (const auto& request : server->Requests())
        EXPECT_EQ(request.Header("Host").value_or(""), "[::1]:" + std::to_string(server->Port()));
}

TEST_F(HttpClientTest, RefusesNamesThatWouldBreakTheRequestHead) {
    // CR or LF in the agent name would split the head, so the session is refused.
    EXPECT_THROW(m_client.OpenSession("Mozilla/4.0\r\nX-Injected: 1"), InternetException);
    auto session = m_client.OpenSession("Mozilla/4.0");
    // Empty, CR/LF, a space, a port inside the name, brackets holding no IPv6 address and a slash
    // are all refused.
    for (const char* server : {"", "evil\r\nX: 1", "host name", "127.0.0.1:8080", "[not-v6]", "a/b"}) {
        SCOPED_TRACE(server);
        EXPECT_THROW(session->GetHttpConnection(server, 80), InternetException);
    }
    // Port 0 is refused as well.
    EXPECT_THROW(session->GetHttpConnection("127.0.0.1", 0), InternetException);
    auto connection = session->GetHttpConnection(m_server.Host(), m_server.Port());
    // An object or method that would add text to the request line, or an empty method, is refused
    // when the request is opened.
    EXPECT_THROW(connection->OpenRequest("POST", "Data.htm HTTP/1.1\r\nX: 1", 0), InternetException);
    EXPECT_THROW(connection->OpenRequest("PO ST", "Data.htm", 0), InternetException);
    EXPECT_THROW(connection->OpenRequest("", "Data.htm", 0), InternetException);
    // All refusals came before any connection was made.
    EXPECT_TRUE(m_server.Connections().empty());
}

TEST_F(HttpClientTest, KeptConnectionCarriesTheNextRequestOnceTheReplyIsRead) {
    // One connection script answering two requests in turn.
    m_server.AddScript(Script()
                           .ReadRequest()
                           .Send(ScriptedServer::Response(200, "first"))
                           .ReadRequest()
                           .Send(ScriptedServer::Response(200, "second")));
    for (const char* expected : {"first", "second"}) {
        auto file = Open();
        // Sends the first three bytes of the expected word.
        file->SendRequest(expected, 3);
        EXPECT_EQ(ReadAll(*file), expected);
        file->Close();
    }
    m_session.reset();
    ASSERT_TRUE(m_server.WaitForConnections(1));
    const auto connections = m_server.Connections();
    ASSERT_EQ(connections.size(), 1u);
    // Both requests went over the one connection the session kept.
    EXPECT_EQ(connections[0].requests.size(), 2u);
}

TEST_F(HttpClientTest, ConnectionIsNotKeptWhenTheReplyForbidsOrItsRestIsUnread) {
    struct Case {
        const char* name;
        Script first;
        bool readBody;
    };
    // Hang keeps the server side open after the reply, so only the header or version tells the
    // client not to reuse it; 4 << 20 is 4 MiB left unread, and the last case shuts the socket
    // right after replying.
    const Case kCases[] = {
        {"server says close",
         Script::Reply("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok").Hang(), true},
        {"close-delimited body", Script::Reply("HTTP/1.1 200 OK\r\n\r\nok"), true},
        {"HTTP/1.0 reply", Script::Reply("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok").Hang(), true},
        {"body left unread", Script::Reply(ScriptedServer::Response(200, BinaryBody(4 << 20))), false},
        {"server closed it meanwhile", Script::Reply(ScriptedServer::Response(200, "ok")).Close(), true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.AddScript(c.first);
        // A second script for the fresh connection the next request must open.
        server.AddScript(Script::Reply(ScriptedServer::Response(200, "fresh")));
        auto session = m_client.OpenSession("Mozilla/4.0");
        {
            // The first request's file is destroyed at the end of this block, before the next
            // request is opened.
            auto file = session->GetHttpConnection(server.Host(), server.Port())
                            ->OpenRequest("POST", "Data.htm", platform::kFlagKeepConnection);
            file->SendRequest("x", 1);
            if (c.readBody) {
                EXPECT_EQ(ReadAll(*file), "ok");
            }
        }
        auto file = session->GetHttpConnection(server.Host(), server.Port())
                        ->OpenRequest("POST", "Data.htm", platform::kFlagKeepConnection);
        file->SendRequest("x", 1);
        EXPECT_EQ(ReadAll(*file), "fresh");
        file->Close();
        session.reset();
        ASSERT_TRUE(server.WaitForConnections(2));
        const auto connections = server.Connections();
        ASSERT_EQ(connections.size(), 2u);
        // One request on each connection: the second request did not reuse the first.
        EXPECT_EQ(connections[0].requests.size(), 1u);
        EXPECT_EQ(connections[1].requests.size(), 1u);
    }
}

TEST_F(HttpClientTest, RequestIsSentAgainWhenAKeptConnectionClosesUnanswered) {
    // The server takes the second request on the kept connection and closes without a word, as one whose
    // idle limit ran out at that moment would; nothing was answered, so the request goes again, fresh.
    m_server.AddScript(
        Script().ReadRequest().Send(ScriptedServer::Response(200, "first")).ReadRequest().Close());
    // The second script serves the fresh connection the resent request opens.
    m_server.AddScript(Script::Reply(ScriptedServer::Response(200, "second")));
    auto file = Open();
    // The first request goes out whole and is answered on the new connection, which is then kept.
    file->SendRequest("one", 3);
    EXPECT_EQ(ReadAll(*file), "first");
    file->Close();

    // Streamed, as a download is: the whole body is still in hand when the request ends.
    file = Open();
    file->SendRequestEx(3);
    file->Write("two", 3);
    // The kept connection closes at this point without a reply, and the client sends the request
    // again on a new connection.
    file->EndRequest();
    EXPECT_EQ(ReadAll(*file), "second");
    file->Close();

    ASSERT_TRUE(m_server.WaitForConnections(2));
    const auto connections = m_server.Connections();
    ASSERT_EQ(connections.size(), 2u);
    ASSERT_EQ(connections[0].requests.size(), 2u);
    // The server did take the second request on the kept connection before closing.
    EXPECT_EQ(connections[0].requests[1].body, "two");
    ASSERT_EQ(connections[1].requests.size(), 1u);
    // The resent request is byte for byte the one the kept connection swallowed.
    EXPECT_EQ(connections[1].requests[0].Bytes(), connections[0].requests[1].Bytes());
}

} // namespace

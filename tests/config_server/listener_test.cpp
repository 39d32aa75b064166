// The configuration server over real loopback sockets: routing, framing, header limits, time-outs and
// the bound on connections served at once, posts that hold back their body included.
#include "config_server/connection_table.h"
#include "platform/unique_fd.h"
#include "tests/config_server/server_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace configtest {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Each template starts with a page letter and a bar, which PageOf looks at. The tokens after it
// are left for the server to fill in.
constexpr const char* kStatusTemplate = "S|ID:001|ID:002|ID:003|ID:004|ID:005|ID:006";
constexpr const char* kPrefsTemplate = "P|ID:000|ID:001|ID:002|ID:003";

// Each test starts a server on these two templates. Subclasses override Options to change the
// time-out, the slot count and the minimum idle age.
class ListenerTest : public FakeHostServerFixture {
protected:
    void SetUp() override {
        WriteTemplates(kStatusTemplate, kPrefsTemplate);
        StartServer(Options());
    }
    // Default options, which ListenerTest's own tests and ServesManyConnectionsAtOnce run with.
    virtual ConfigServerOptions Options() const { return {}; }

    // "{host}" stands for this server's Host line.
    std::string WithHost(std::string request) const {
        // HostHeader ends in its own CRLF. A request's final "\r\n" after the marker is therefore
        // the blank line ending the header.
        const std::string marker = "{host}";
        // The search restarts from the beginning after each replacement, so every marker is
        // replaced.
        for (std::size_t at = request.find(marker); at != std::string::npos; at = request.find(marker))
            request.replace(at, marker.size(), HostHeader());
        return request;
    }

    // 'S' for the status page, 'P' for the preferences page, '-' for no answer at all.
    char PageOf(const std::string& answer) const {
        // An empty answer means the server closed the connection without sending anything. '?' is
        // any other answer that does not start with a framed page.
        if (answer.empty())
            return '-';
        if (answer.starts_with(std::string(kFrame) + "S|"))
            return 'S';
        if (answer.starts_with(std::string(kFrame) + "P|"))
            return 'P';
        return '?';
    }
};

// Routing looks at the whole header text, not just the path. A page name in Referer or in any
// other header selects that page, Prefs.htm wins when both names appear, the names are
// case-sensitive and the method does not matter. The Host field must appear exactly once and name
// a local address, bare or with a port, or there is no answer at all.
TEST_F(ListenerTest, RoutesByTheWholeHeaderText) {
    struct Case {
        const char* name;
        const char* request;
        char page;
    };
    const Case cases[] = {
        {"status page", "GET /Status.htm HTTP/1.1\r\n{host}\r\n", 'S'},
        {"query string", "GET /Status.htm?refresh=1&x=PrefsPost HTTP/1.1\r\n{host}\r\n", 'S'},
        {"preferences page", "GET /Prefs.htm HTTP/1.1\r\n{host}\r\n", 'P'},
        {"HTTP/1.0 request", "GET /Prefs.htm HTTP/1.0\r\n{host}\r\n", 'P'},
        {"favicon", "GET /favicon.ico HTTP/1.1\r\n{host}\r\n", '-'},
        {"root", "GET / HTTP/1.1\r\n{host}\r\n", '-'},
        {"other path, page in Referer",
         "GET /favicon.ico HTTP/1.1\r\n{host}Referer: http://localhost/Prefs.htm\r\n\r\n", 'P'},
        {"page named in any header", "GET / HTTP/1.1\r\n{host}X-Note: Status.htm\r\n\r\n", 'S'},
        {"Prefs wins over Status",
         "GET /Status.htm HTTP/1.1\r\n{host}Referer: http://localhost/Prefs.htm\r\n\r\n", 'P'},
        {"names are case-sensitive", "GET /status.htm HTTP/1.1\r\n{host}\r\n", '-'},
        {"any method", "HEAD /Status.htm HTTP/1.1\r\n{host}\r\n", 'S'},
        {"Host field name in lower case", "GET /Status.htm HTTP/1.1\r\nhost: localhost\r\n\r\n", 'S'},
        {"Host 127.0.0.1 with a port", "GET /Status.htm HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 'S'},
        {"Host [::1]", "GET /Status.htm HTTP/1.1\r\nHost: [::1]\r\n\r\n", 'S'},
        {"foreign Host (DNS rebinding)", "GET /Status.htm HTTP/1.1\r\nHost: evil.example\r\n\r\n", '-'},
        {"Host that only starts with localhost",
         "GET /Status.htm HTTP/1.1\r\nHost: localhost.evil.example\r\n\r\n", '-'},
        {"no Host", "GET /Status.htm HTTP/1.1\r\nAccept: */*\r\n\r\n", '-'},
        {"two Host fields", "GET /Status.htm HTTP/1.1\r\n{host}Host: evil.example\r\n\r\n", '-'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PageOf(Exchange(WithHost(c.request))), c.page);
    }
}

// A template with no tokens comes back as kFrame followed by the file byte for byte, with no HTTP
// headers in between.
TEST_F(ListenerTest, FramesTheTemplateWithNoHeaders) {
    const std::string page = "<!DOCTYPE html>\n<p>No tokens here.</p>\n";
    m_templates.WriteFile("status.htm", page);
    EXPECT_EQ(Get("/Status.htm"), std::string(kFrame) + page);
}

// The request goes out in 7-byte pieces with 2 ms pauses, so the server has to keep reading until
// it sees the blank line.
TEST_F(ListenerTest, ReassemblesAHeaderThatArrivesInPieces) {
    LocalClient client(Port());
    const std::string request = "GET /Status.htm HTTP/1.1\r\n" + HostHeader() + "Accept: */*\r\n\r\n";
    for (std::size_t at = 0; at < request.size(); at += 7) {
        client.Send(std::string_view(request).substr(at, 7));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(PageOf(client.ReadToClose().value_or("timeout")), 'S');
}

// The header limit is checked at its exact edge: a header of exactly 8192 bytes is served, while
// one of 8193 is closed without an answer.
TEST_F(ListenerTest, AcceptsAHeaderOf8KiBAndNotOneByteMore) {
    // The header of a post whose blank line ends exactly at the limit; its body follows separately.
    const auto request = [this](std::size_t headerSize, std::string_view body) {
        std::string head = "POST /PrefsPost.htm HTTP/1.1\r\n" + HostHeader() +
                           "Content-Length: " + std::to_string(body.size()) + "\r\nX-Pad: ";
        // The padding is sized so that, with the closing "\r\n\r\n" (4 bytes), the header is
        // exactly headerSize long.
        head += std::string(headerSize - head.size() - 4, 'a');
        head += "\r\n\r\n";
        EXPECT_EQ(head.size(), headerSize);
        return head;
    };
    const std::string body = "txtEmail=a&txtpassword=b&File1=" + m_folder.Path() + "&btnSave=Save";

    LocalClient atLimit(Port());
    // The header goes out alone and the body follows 20 ms later. The limit is thus measured on
    // the header, not on header and body together. A framed "<html>" answer is the post's reply.
    atLimit.Send(request(8192, body));
    std::this_thread::sleep_for(20ms);
    atLimit.Send(body);
    EXPECT_TRUE(atLimit.ReadToClose().value_or("").starts_with(std::string(kFrame) + "<html>"));

    LocalClient overLimit(Port());
    // Here the header and body are sent in one piece, but the 8193-byte header alone is already
    // over the limit.
    overLimit.Send(request(8193, body) + body);
    EXPECT_EQ(overLimit.ReadToClose().value_or("timeout"), "");
}

TEST_F(ListenerTest, ClosesWithoutAnAnswer) {
    struct Case {
        const char* name;
        std::string bytes;
        bool closeWrite;
    };
    // The NUL case uses a std::string literal so the embedded NUL is kept. The last case sends
    // 9000 bytes after the Host line and never a blank line, which pushes past the 8 KiB limit.
    const Case cases[] = {
        {"peer closes before the blank line", "GET /Status.htm HTTP/1.1\r\n" + HostHeader(), true},
        {"NUL byte in the header", "GET /Status.htm\0 HTTP/1.1\r\n"s + HostHeader() + "\r\n", false},
        {"no blank line within 8 KiB", "GET /Status.htm HTTP/1.1\r\n" + HostHeader() + std::string(9000, 'x'),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalClient client(Port());
        client.Send(c.bytes);
        // Shutting the write half lets the server see the end of the stream before any blank line
        // arrives.
        if (c.closeWrite)
            client.CloseWrite();
        EXPECT_EQ(client.ReadToClose().value_or("timeout"), "");
    }
}

// Forty clients request at once under the default options. Each must get exactly what a single
// request gets.
TEST_F(ListenerTest, ServesManyConnectionsAtOnce) {
    const std::string expected = Get("/Status.htm");
    ASSERT_EQ(PageOf(expected), 'S');
    constexpr int kClients = 40;
    std::vector<std::string> answers(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] { answers[i] = Get("/Status.htm"); });
    for (std::thread& client : clients)
        client.join();
    for (const std::string& answer : answers)
        EXPECT_EQ(answer, expected);
}

class ListenerTimeoutTest : public ListenerTest {
protected:
    // A 200 ms time-out with 64 slots, so a slow connection is closed well within the 5 s the test
    // waits.
    ConfigServerOptions Options() const override { return {std::chrono::milliseconds(200), 64}; }
};

// One client sends nothing, and the other sends only a request line with no Host and no blank
// line. Both must be closed without an answer once the time-out passes.
TEST_F(ListenerTimeoutTest, ClosesAConnectionThatSendsTooLittle) {
    LocalClient silent(Port());
    LocalClient partial(Port());
    partial.Send("GET /Status.htm HTTP/1.1\r\n");
    EXPECT_EQ(silent.ReadToClose(5s).value_or("timeout"), "");
    EXPECT_EQ(partial.ReadToClose(5s).value_or("timeout"), "");
}

class ListenerBoundTest : public ListenerTest {
protected:
    // Two slots and no minimum idle age, so an idle connection may be dropped as soon as a
    // newcomer needs its slot.
    ConfigServerOptions Options() const override {
        return {std::chrono::seconds(30), 2, std::chrono::milliseconds(0)};
    }
    // Waits until the server holds count connections.
    bool WaitForConnections(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The count is polled every millisecond for up to 10 s. The result is true only when the
        // count is exactly the one asked for.
        while (m_server->ActiveConnections() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return m_server->ActiveConnections() == count;
    }
};

// Both slots are held by connections that never send anything. A real request still gets served by
// taking one of their slots.
TEST_F(ListenerBoundTest, IdleConnectionsGiveWayToARequest) {
    LocalClient idleFirst(Port());
    LocalClient idleSecond(Port());
    ASSERT_TRUE(WaitForConnections(2));

    EXPECT_EQ(PageOf(Get("/Status.htm")), 'S');
    // The longest-waiting idle connection made room; it was closed, not left hanging.
    EXPECT_EQ(idleFirst.ReadToClose(5s).value_or("timeout"), "");
}

class ListenerBurstTest : public ListenerBoundTest {
protected:
    ConfigServerOptions Options() const override {
        // Idle connections must be 200 ms old before they may be dropped.
        return {std::chrono::seconds(30), 2, std::chrono::milliseconds(200)};
    }
};

TEST_F(ListenerBurstTest, ARequestAmidFreshIdleConnectionsIsServedNotRefused) {
    LocalClient idleFirst(Port());
    LocalClient idleSecond(Port());
    ASSERT_TRUE(WaitForConnections(2));

    // Both slots hold connections too fresh to drop: the request waits for one to grow old enough.
    EXPECT_EQ(PageOf(Get("/Status.htm")), 'S');
    EXPECT_EQ(idleFirst.ReadToClose(5s).value_or("timeout"), "");
}

class ListenerHeldPostTest : public ListenerTest {
protected:
    // Four slots, of which one may wait for a body; a held post is never timed out during the test.
    ConfigServerOptions Options() const override {
        // The bound of one post waiting for its body is the server's own rule for four slots, not
        // a setting given here.
        return {std::chrono::seconds(30), 4, std::chrono::milliseconds(200)};
    }
};

// Six clients each send a post header promising 100 bytes of body and then never send it. A GET
// and a whole post must still be served.
TEST_F(ListenerHeldPostTest, PostsHoldingBackTheirBodyCannotLockThePagesAway) {
    const std::string header = PostRequest("", std::nullopt, "Content-Length: 100\r\n");
    std::vector<std::unique_ptr<LocalClient>> held;
    for (int i = 0; i < 6; ++i) {
        held.push_back(std::make_unique<LocalClient>(Port()));
        held.back()->Send(header);
    }

    EXPECT_EQ(PageOf(Get("/Status.htm")), 'S');
    const std::string body = "txtEmail=a&txtpassword=b&File1=" + m_folder.Path() + "&btnSave=Save";
    EXPECT_TRUE(Exchange(PostRequest(body)).starts_with(std::string(kFrame) + "<html>")) << "a whole post";

    // Those that gave way were closed without an answer.
    std::size_t closed = 0;
    for (const auto& client : held) {
        // An answer that does not arrive within a second counts as a connection still held open.
        // Only a connection that was closed is counted, and its answer must be empty.
        const std::optional<std::string> answer = client->ReadToClose(1s);
        if (answer) {
            EXPECT_EQ(*answer, "");
            ++closed;
        }
    }
    EXPECT_GE(closed, held.size() - 1) << "only one post at a time may wait for its body here";
}

class ListenerInitTest : public FakeHostServerFixture {};

// Binding to port 0 lets the system pick a free loopback port, and getsockname reads that port
// back. The server is then told to listen on a port that is already in use.
TEST_F(ListenerInitTest, ReportsWhenItCannotListen) {
    // Another socket holds the port the server is told to take.
    platform::UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken.Get(), 1), 0);
    ASSERT_EQ(::getsockname(taken.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

    ConfigServerOptions options;
    options.port = ntohs(address.sin_port);
    CConfigServer server({m_templates.Path()}, m_socketOwner, options);
    server.Run(&m_host); // returns at once: it cannot listen

    // Init's failure is logged twice, and the port published to the host stays 0.
    EXPECT_EQ(m_host.LogLines(),
              (std::vector<std::string>{"CConfigServer::Init failed", "Config server init failed"}));
    EXPECT_EQ(m_host.Port(), 0);
}

// The table on its own, with socket pairs standing in for browser connections.
class SocketPair {
public:
    // An AF_UNIX stream pair: the first end is handed to the table, and the second plays the
    // browser.
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0); }
    ~SocketPair() {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    int Ours() const { return m_fds[0]; }
    void PeerSends() const { EXPECT_EQ(::send(m_fds[1], "G", 1, 0), 1); }
    void WeRead() const {
        char byte;
        EXPECT_EQ(::recv(m_fds[0], &byte, 1, 0), 1);
    }
    // With MSG_DONTWAIT, recv returns 0 only when the table has closed its end. On an open, empty
    // socket it fails at once, which gives false.
    bool PeerSeesClose() const {
        char byte;
        return ::recv(m_fds[1], &byte, 1, MSG_DONTWAIT) == 0;
    }

private:
    int m_fds[2] = {-1, -1};
};

// Two slots, no minimum idle age. Once a and b have read their requests, both slots are busy.
// Answering a frees its slot for c. A byte waiting unread on c's socket shows that a request is
// arriving, so d is refused. Once c has read it, c sits idle and is dropped for d, while b, which
// is serving, is kept. Then d is dropped for e in the same way.
TEST(ConnectionTableTest, DropsOnlyConnectionsThatSitIdle) {
    SocketPair a, b, c, d, e;
    CConnectionTable table(2, std::chrono::milliseconds(0));
    const auto slotA = table.Admit(a.Ours());
    const auto slotB = table.Admit(b.Ours());
    ASSERT_TRUE(slotA && slotB);
    table.MarkRequestRead(*slotA);
    table.MarkRequestRead(*slotB);
    EXPECT_FALSE(table.Admit(c.Ours())) << "both slots serve requests";

    table.MarkAnswered(*slotA);
    const auto slotC = table.Admit(c.Ours());
    ASSERT_TRUE(slotC) << "an answered connection only closes and takes no slot";
    c.PeerSends();
    EXPECT_FALSE(table.Admit(d.Ours())) << "c's request is on its way, its thread just has not read it";
    c.WeRead();
    const auto slotD = table.Admit(d.Ours());
    ASSERT_TRUE(slotD) << "c sits idle and gives way";
    EXPECT_TRUE(c.PeerSeesClose());
    EXPECT_FALSE(b.PeerSeesClose());

    EXPECT_TRUE(table.Admit(e.Ours())) << "d sits idle and gives way";
    EXPECT_TRUE(d.PeerSeesClose());
    EXPECT_EQ(table.Count(), 5u) << "dropped and answered connections stay until their threads end";
}

// One slot allows kThreadsPerSlot connections at once, counting those already answered and only
// closing. The next connection is refused even though no request is being served.
TEST(ConnectionTableTest, BoundsTheThreadsOfClosingConnectionsToo) {
    constexpr std::size_t kLimit = CConnectionTable::kThreadsPerSlot;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    CConnectionTable table(1, std::chrono::milliseconds(0));
    for (std::size_t i = 0; i < kLimit; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        const auto slot = table.Admit(pairs.back()->Ours());
        ASSERT_TRUE(slot);
        table.MarkRequestRead(*slot);
        table.MarkAnswered(*slot);
    }
    SocketPair last;
    EXPECT_FALSE(table.Admit(last.Ours()));
    EXPECT_EQ(table.Count(), kLimit);
}

// A post waiting for its body is treated like an idle connection. Unread bytes on its socket
// protect it, as with a request arriving.
TEST(ConnectionTableTest, APostWaitingForItsBodyGivesWayLikeAnIdleConnection) {
    SocketPair a, b, c;
    CConnectionTable table(1, std::chrono::milliseconds(0));
    const auto slotA = table.Admit(a.Ours());
    ASSERT_TRUE(slotA);
    table.MarkRequestRead(*slotA);
    ASSERT_TRUE(table.MarkAwaitingBody(*slotA));
    a.PeerSends();
    EXPECT_FALSE(table.Admit(b.Ours())) << "a's body is on its way, its thread just has not read it";
    a.WeRead();

    const auto slotB = table.Admit(b.Ours());
    ASSERT_TRUE(slotB) << "a waits for the rest of its body and gives way";
    EXPECT_TRUE(a.PeerSeesClose());
    // MarkBodyRead returns false for a connection that was dropped, so its post is not acted upon.
    EXPECT_FALSE(table.MarkBodyRead(*slotA)) << "a gave way: its post must not count";

    table.MarkRequestRead(*slotB);
    ASSERT_TRUE(table.MarkAwaitingBody(*slotB));
    EXPECT_TRUE(table.MarkBodyRead(*slotB));
    EXPECT_FALSE(table.Admit(c.Ours())) << "b has its whole request and is being served";
    EXPECT_FALSE(b.PeerSeesClose());
}

// With a minimum idle age of zero, the first waiting post is dropped so the third may wait. With
// 60 s, none has waited long enough, so the third is refused and the first is kept. In both cases
// the second is never closed.
TEST(ConnectionTableTest, BoundsThePostsWaitingForTheirBody) {
    // Eight slots, so two may wait for a body at once.
    const struct {
        const char* name;
        std::chrono::milliseconds minIdle;
        bool thirdWaits;   // the third post may wait for its body
        bool firstDropped; // by making room for it
    } cases[] = {
        {"the longest waiting gives way", std::chrono::milliseconds(0), true, true},
        {"none has waited long enough: the newcomer is refused", std::chrono::seconds(60), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair first, second, third;
        CConnectionTable table(8, c.minIdle);
        std::vector<std::uint64_t> slots;
        for (const SocketPair* pair : {&first, &second, &third}) {
            const auto slot = table.Admit(pair->Ours());
            ASSERT_TRUE(slot);
            table.MarkRequestRead(*slot);
            slots.push_back(*slot);
        }
        ASSERT_TRUE(table.MarkAwaitingBody(slots[0]));
        ASSERT_TRUE(table.MarkAwaitingBody(slots[1]));
        EXPECT_EQ(table.MarkAwaitingBody(slots[2]), c.thirdWaits);
        EXPECT_EQ(first.PeerSeesClose(), c.firstDropped);
        EXPECT_FALSE(second.PeerSeesClose());
        EXPECT_EQ(table.MarkBodyRead(slots[0]), !c.firstDropped);
    }
}

// With a 60 s minimum idle age, the just-connected a holds the only slot. b is refused and a stays
// open.
TEST(ConnectionTableTest, AFreshConnectionIsNotDropped) {
    SocketPair a, b;
    CConnectionTable table(1, std::chrono::seconds(60));
    ASSERT_TRUE(table.Admit(a.Ours()));
    EXPECT_FALSE(table.Admit(b.Ours())) << "a has only just connected";
    EXPECT_FALSE(a.PeerSeesClose());
}

} // namespace
} // namespace configtest

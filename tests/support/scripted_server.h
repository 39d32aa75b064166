// A raw-socket server on the loopback address that records each request byte for byte and answers with
// exactly the bytes a test scripts: good replies, malformed or short ones, slow ones, hangs, closes and
// resets.
//
//   testsupport::ScriptedServer server;
//   server.AddScript(ScriptedServer::Script().ReadRequest().Send(ScriptedServer::Response(200, "Yay")));
//   ... point the client at server.Host() and server.Port() ...
//   ASSERT_TRUE(server.WaitForConnections(1));
//   EXPECT_EQ(server.Requests()[0].body, expectedBody);
//
// Connections are served one at a time, in the order they arrive, on the server's own thread; each takes
// the next script added. A connection that arrives when no script is waiting has its request read and is
// then closed without a reply (Connection::scripted tells). The destructor stops the thread and closes every
// socket, also in the middle of a script.
#pragma once

#include "platform/unique_fd.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class ScriptedServer {
public:
    // What the server does on one connection. Steps run in order; when they are done the connection is
    // closed in an orderly way, unless a step has closed or reset it already.
    class Script {
    public:
        // Reads one request (its head up to the blank line, then the body its Content-Length announces) and
        // records it. When the client closes first, or sends nothing for kReadTimeout, the partial request
        // is recorded as incomplete and the connection is closed.
        Script& ReadRequest();
        // Sends the bytes exactly as given.
        Script& Send(std::string bytes);
        // Sends the bytes in pieces of pieceSize, waiting delay between pieces: a slow server.
        Script& SendInPieces(std::string bytes, std::size_t pieceSize, std::chrono::milliseconds delay);
        // Waits, sending nothing; interrupted when the server stops.
        Script& Pause(std::chrono::milliseconds delay);
        // Sends nothing until the client closes the connection or the server stops: a hung server. Whatever
        // the client still sends meanwhile is kept in Connection::trailing.
        Script& Hang();
        // Closes the connection now, in an orderly way (FIN).
        Script& Close();
        // Aborts the connection now (RST), as a crashed server or a firewall would.
        Script& Reset();

        // The common case: read one request, send the bytes, close.
        static Script Reply(std::string bytes);

    private:
        friend class ScriptedServer;
        enum class Kind { ReadRequest, Send, Pause, Hang, Close, Reset };
        struct Step {
            Kind kind;
            std::string bytes;
            std::size_t pieceSize = 0;
            std::chrono::milliseconds delay{0};
        };
        std::vector<Step> m_steps;
    };

    struct Request {
        std::string head;      // the request line and the headers, each with its CRLF, and the blank line
        std::string body;      // the body bytes received, at most what Content-Length announced
        bool complete = false; // the whole head and the whole announced body arrived

        std::string Bytes() const { return head + body; }
        // "POST /Data.htm HTTP/1.1", without its line end.
        std::string RequestLine() const;
        // Value of the first header of that name (compared without regard to case), trimmed.
        std::optional<std::string> Header(std::string_view name) const;
    };

    struct Connection {
        bool scripted = true; // false: no script was waiting; the request was read and the connection closed
        std::vector<Request> requests;
        std::string trailing;  // bytes received beyond the requests that were read
        bool finished = false; // the script ran to its end and the socket is closed
    };

    // Longest wait for the client's next bytes while a request is being read.
    static constexpr std::chrono::milliseconds kReadTimeout{30000};

    // Listens on host, a loopback IPv4 or IPv6 literal ("127.0.0.1", "::1"), on a port the system chooses,
    // and starts serving at once. Throws std::runtime_error when the address cannot be bound.
    explicit ScriptedServer(std::string host = "127.0.0.1");
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    const std::string& Host() const { return m_strHost; }
    std::uint16_t Port() const { return m_nPort; }
    // "127.0.0.1:port", or "[::1]:port".
    std::string Address() const;

    // Queues a script for the next connection that has none yet. May be called at any time.
    void AddScript(Script script);

    // Waits until count connections have finished (script done, socket closed); false on time-out.
    bool WaitForConnections(std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    // Waits until count requests have been recorded over all connections; false on time-out.
    bool WaitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

    // Snapshots; the connection being served is included as it stands.
    std::vector<Connection> Connections() const;
    // Every recorded request, in order, over all connections.
    std::vector<Request> Requests() const;

    // Stops serving: interrupts the running script, closes its connection and the listening socket, and
    // joins the thread. Called by the destructor; calling it twice is harmless.
    void Stop();

    // Bytes of a reply with Content-Length framing: "HTTP/1.1 <status> <reason>\r\nContent-Length:
    // <n>\r\n\r\n" followed by body.
    static std::string Response(unsigned status, std::string_view body);

private:
    class Session;

    void Run();
    template <typename Predicate> bool WaitFor(std::chrono::milliseconds timeout, Predicate predicate) const;

    std::string m_strHost;
    platform::UniqueFd m_listen;
    // Becomes readable, and stays so, when the server stops; every wait of the thread watches it.
    platform::UniqueFd m_wake;
    std::uint16_t m_nPort = 0;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<Script> m_scripts;          // guarded by m_mutex
    std::vector<Connection> m_connections; // guarded by m_mutex
};

} // namespace testsupport

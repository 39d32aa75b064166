// A synchronisation server that makes one cycle of the client last longer than its polling period: it
// accepts every login, answers an empty index, and holds back its answer to the first index request
// until the test releases it, so that the hold lasts as long as the test needs at any pace of the
// machine. Each connection is served on its own thread, so a second cycle started meanwhile would show
// as a login that arrives while the index is held.
#pragma once

#include "platform/unique_fd.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class SlowIndexServer {
public:
    enum Kind : std::uint32_t { kLogin = 0, kIndex = 1 };
    struct Request {
        std::uint32_t kind = 0;
        bool duringHold = false; // arrived while the first index reply was held back
    };

    // Listens on 127.0.0.1 on a port the system chooses; throws std::runtime_error when it cannot.
    SlowIndexServer();
    ~SlowIndexServer();
    SlowIndexServer(const SlowIndexServer&) = delete;
    SlowIndexServer& operator=(const SlowIndexServer&) = delete;

    std::string Address() const { return "127.0.0.1:" + std::to_string(m_nPort); }

    std::vector<Request> Requests() const;
    std::size_t Count(std::uint32_t kind) const;
    // Waits until count requests of the kind have arrived; false when the time ran out first.
    bool WaitForCount(std::uint32_t kind, std::size_t count, std::chrono::milliseconds timeout) const;
    // The first index request has arrived and its reply has been sent.
    bool HoldIsOver() const;
    // Lets the held reply go; a first index request that comes later is not held. Any thread.
    void Release();

private:
    void Accept();
    void Serve(int socket);
    // Reads one request's head and body; false when the client closed or the server stops.
    bool ReadRequest(int socket, std::string& buffer, std::string& body);
    bool WaitReadable(int socket);

    platform::UniqueFd m_listen;
    platform::UniqueFd m_wake; // eventfd, readable once the server stops
    std::uint16_t m_nPort = 0;
    std::thread m_acceptor;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_bStopping = false;           // guarded by m_mutex
    bool m_bHolding = false;            // guarded by m_mutex
    bool m_bHeld = false;               // guarded by m_mutex: the hold has happened
    bool m_bReleased = false;           // guarded by m_mutex
    std::vector<Request> m_requests;    // guarded by m_mutex
    std::vector<int> m_sockets;         // guarded by m_mutex: connections being served
    std::vector<std::thread> m_threads; // guarded by m_mutex
};

} // namespace e2e

// A TCP relay on 127.0.0.1 in front of a local server: what the client sends is passed on at a set
// rate and what the server answers is held back a while, as over a slow link to a busy server. Lets
// a test watch a large transfer while it moves.
#pragma once

#include "platform/unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class ThrottledRelay {
public:
    struct Options {
        std::uint16_t upstreamPort = 0;
        std::size_t bytesPerSecond = 0;           // client to server; 0: no limit
        std::chrono::milliseconds answerDelay{0}; // before each piece of the server's answer
    };

    // Listens at once; Port() is 0 when it could not.
    explicit ThrottledRelay(const Options& options);
    ThrottledRelay(const ThrottledRelay&) = delete;
    ThrottledRelay& operator=(const ThrottledRelay&) = delete;
    // Cuts every connection and joins every thread.
    ~ThrottledRelay();

    std::uint16_t Port() const { return m_port; }

private:
    void Accept();
    void Pump(int from, int to, std::size_t bytesPerSecond, std::chrono::milliseconds delay);

    const Options m_options;
    platform::UniqueFd m_listener;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex; // guards m_sockets and m_pumps
    std::vector<platform::UniqueFd> m_sockets;
    std::vector<std::thread> m_pumps;
    std::thread m_acceptor;
};

} // namespace testsupport

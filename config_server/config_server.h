// The configuration server: a small HTTP/1.0 server on the loopback address that serves the status and
// preferences pages to the user's browser and takes the preferences form, one thread per connection.
// Only connections of the user's own processes are served.
#pragma once

#include "platform/hresult.h"
#include "platform/unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class ConfigHost;
class CConnectionTable;
namespace platform {
class SocketOwner;
}

struct ConfigServerOptions {
    // How long a browser has to send its whole request, and to take any one send of the answer.
    std::chrono::milliseconds requestTimeout{10000};
    // Requests served at once; beyond it the longest-idle connection gives way, or the new one is
    // closed at once.
    std::size_t maxConnections = 64;
    // How long a connection must have sent nothing before it may give way to a new one.
    std::chrono::milliseconds idleBeforeDrop{250};
    // The port to listen on; 0 lets the system choose, as the client always does.
    std::uint16_t port = 0;
};

class CConfigServer {
public:
    // templateFolders: where "status.htm" and "preferences.htm" are looked for, in order. socketOwner
    // tells who owns each connection's other end; borrowed for the server's life.
    CConfigServer(std::vector<std::string> templateFolders, const platform::SocketOwner& socketOwner,
                  ConfigServerOptions options = {});
    CConfigServer(const CConfigServer&) = delete;
    CConfigServer& operator=(const CConfigServer&) = delete;
    virtual ~CConfigServer();

    // Configuration-server thread. Listens, publishes the port through owner->PublishPort and serves
    // connections until Stop; returns at once when it cannot listen.
    void Run(ConfigHost* owner);
    // Creates the listening socket on 127.0.0.1, port chosen by the system, and publishes the port.
    HRESULT Init();

    // Any thread: makes Run return soon. Connections being served finish on their own threads.
    void Stop();
    // Connection threads still running; they may outlive the server object.
    std::size_t ActiveConnections() const;
    // True when every connection thread has ended within the timeout.
    bool WaitForConnections(std::chrono::milliseconds timeout) const;

private:
    // Accept thread. True when the connection's other end belongs to the user this process acts for.
    // Every other account on the machine reaches the loopback address too, and the pages show the
    // password: such a connection, or one whose owner cannot be told, is closed before anything is
    // read from it and takes no slot. Refusals are logged at most once a minute.
    bool FromOwnUser(int socket);
    void Serve(platform::UniqueFd socket);

    const ConfigServerOptions m_options;
    const platform::SocketOwner& m_socketOwner;
    std::optional<std::chrono::steady_clock::time_point> m_lastRefusalLogged; // accept thread only
    ConfigHost* m_pOwner = nullptr;
    std::mutex m_csListen; // guards m_listenSocket against Stop from another thread
    platform::UniqueFd m_listenSocket;
    std::atomic<bool> m_bStopping{false};
    // Shared with the connection threads, which may end after the server object.
    std::shared_ptr<CConnectionTable> m_pConnections;
    std::shared_ptr<const std::vector<std::string>> m_pTemplateFolders;
};

// A connection thread: serves one request on socket, then releases its slot.
unsigned ServiceClientThread(ConfigHost* owner, platform::UniqueFd socket,
                             std::shared_ptr<const std::vector<std::string>> templateFolders,
                             std::chrono::milliseconds timeout, std::shared_ptr<CConnectionTable> connections,
                             std::uint64_t slot);

// The reference synchronisation server: one HTTP listener, one object "Data.htm" that takes every
// request kind, and a folder per account below the data folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/velmora_server/account_book.h"
#include "tools/velmora_server/data_exchange.h"
#include "tools/velmora_server/request_log.h"

namespace httplib {
class Server;
class ContentReader;
struct Request;
struct Response;
} // namespace httplib

namespace velmora_server {

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string dataDir;
    std::vector<Account> accounts;
    std::uint32_t minRevision = 3;
    std::chrono::seconds leaseTime{30};
};

class CSyncServer {
public:
    // Creates the data folder and the account folders; throws std::runtime_error when it cannot.
    explicit CSyncServer(ServerConfig config);
    ~CSyncServer();
    CSyncServer(const CSyncServer&) = delete;
    CSyncServer& operator=(const CSyncServer&) = delete;

    // Binds the listening socket; the port it got (the chosen one for port 0), or -1.
    int Bind();
    // Serves until Stop. Returns at once when Stop came first.
    bool Run();
    // Any thread; harmless to repeat. A Stop that comes before Run starts serving is kept.
    void Stop();

private:
    void HandleData(const httplib::Request& request, httplib::Response& response,
                    const httplib::ContentReader& reader);

    ServerConfig m_config;
    CAccountBook m_accounts;
    StorageMap m_storages;
    CRequestLog m_log;
    std::unique_ptr<httplib::Server> m_server;
    std::atomic<bool> m_bStopRequested{false};
};

} // namespace velmora_server

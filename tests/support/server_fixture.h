// Runs the built velmora-server on 127.0.0.1 with a private data folder and the given accounts, for
// integration tests and benchmarks; the server is stopped and reaped when the fixture goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

struct ServerAccount {
    std::string name; // plain text, as the user would type it
    std::string password;
};

struct ServerFixtureOptions {
    ServerFixtureOptions() = default;

    std::vector<ServerAccount> accounts{{"user", "secret"}};
    // Further command-line options, such as {"--min-revision", "4"} or {"--lease-seconds", "1"}.
    std::vector<std::string> extraArguments;
};

class ServerFixture {
public:
    // Starts the server and waits (with a deadline) until it has told its port; throws
    // std::runtime_error, with the server's own words, when it does not start. The server is also
    // killed if the thread that made the fixture ends first.
    ServerFixture();
    explicit ServerFixture(std::vector<ServerAccount> accounts);
    explicit ServerFixture(ServerFixtureOptions options);
    ~ServerFixture();
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    std::uint16_t Port() const { return m_nPort; }
    // "127.0.0.1:<port>", the form the client's server setting takes.
    std::string Address() const;
    const std::string& DataDir() const { return m_strDataDir; }
    // The folder that holds an account's files.
    std::string AccountDir(const std::string& name) const { return m_strDataDir + "/" + name; }

    // Everything the server wrote to standard error so far: one line per request.
    std::string Log() const;
    // Waits until the log holds text; false when the deadline passed first.
    bool WaitForLog(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Asks the server to stop (SIGTERM), kills it when it has not ended after a grace period, and
    // reaps it. True when it ended by itself with status 0. Later calls return the first answer.
    bool Stop();

private:
    void Start(const ServerFixtureOptions& options);

    TempDir m_temp;
    std::string m_strDataDir;
    std::string m_strLogPath;
    ChildProcess m_child;
    platform::UniqueFd m_stdout;
    std::uint16_t m_nPort = 0;
    bool m_bCleanExit = false;
};

} // namespace testsupport

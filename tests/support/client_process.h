// Runs the real velmora binary for an end-to-end test in a home of its own: private settings, runtime
// and desktop folders, a recording opener instead of the browser, and its standard error captured line
// by line. The process is killed and reaped when the object goes, so none outlives its test.
#pragma once

#include "platform/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct ClientProcessOptions {
    std::string binary;           // the velmora executable
    std::string workingDirectory; // where it looks for its page templates first
    // DBUS_SESSION_BUS_ADDRESS; nullopt leaves the variable unset.
    std::optional<std::string> busAddress;
    std::string server; // VELMORA_SERVER, "host:port"
    std::string site = "https://site.velmora.test";
    // Set after the ones above, so they may also replace them.
    std::vector<std::pair<std::string, std::string>> extraEnvironment;
    // Runs the program as this user and group (root only): a folder's permissions then bind it. The
    // home is given to that user when the program starts.
    std::optional<unsigned> runAsUser;
};

class ClientProcess {
public:
    // Prepares the home (HOME, XDG_CONFIG_HOME, a 0700 XDG_RUNTIME_DIR, the opener's record); Start
    // runs the program in it.
    explicit ClientProcess(ClientProcessOptions options);
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    const std::string& Home() const { return m_home.Path(); }
    // The folder the client chooses when nothing is configured: the desktop folder + "/Velmora".
    std::string DefaultFolder() const { return m_home.Join("Desktop/Velmora"); }
    std::string SettingsFile() const { return m_home.Join(".config/velmora/velmora.ini"); }

    // Stores settings the way the client saves them, for a start with a configuration in place. The
    // user name and password are kept as a browser form sends them.
    void WriteSettings(const std::string& username, const std::string& password,
                       const std::string& directory) const;

    // Starts the program; throws std::runtime_error when it cannot be started.
    void Start();
    pid_t Pid() const { return m_child.Pid(); }

    // Everything the program wrote to standard error so far, and the same split into lines.
    std::string Log() const;
    std::vector<std::string> LogLines() const;
    // Waits until at least count lines of standard error contain text; false when the time ran out.
    bool WaitForLogLine(const std::string& text, std::chrono::milliseconds timeout,
                        std::size_t count = 1) const;

    // What the program asked the desktop to open, in order.
    std::vector<std::string> Opened() const;
    // The count-th opened target that contains text, once there is one; nullopt when the time ran out.
    std::optional<std::string> WaitForOpened(const std::string& text, std::chrono::milliseconds timeout,
                                             std::size_t count = 1) const;

    bool SendSignal(int signal) const;
    // The exit code, or 128 + the signal that ended it; nullopt while it still runs after timeout.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

private:
    void ReadStandardError();
    void DrainStandardError();
    std::vector<std::string> Environment() const;

    const ClientProcessOptions m_options;
    TempDir m_home;
    ChildProcess m_child;

    platform::UniqueFd m_stderr; // read end of the program's standard error
    platform::UniqueFd m_stop;   // eventfd that ends the reader
    std::thread m_reader;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_output; // guarded by m_mutex
};

} // namespace testsupport

// A hub for engine tests: a CClientDlg on fakes (settings, environment, shell, cookies, a fake clock, a
// hand-driven loop) with a real HTTP client on short time-outs, pointed at a test's server.
#pragma once

#include "app/client_dlg.h"
#include "app/service_site.h"
#include "platform/linux/socket_http_client.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cookie_store.h"
#include "tests/support/fake_environment.h"
#include "tests/support/manual_message_loop.h"
#include "tests/support/memory_registry.h"
#include "tests/support/recording_shell.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr const char* kEngineHubSite = "https://www.velmora.example";

class EngineHub {
public:
    struct Options {
        std::chrono::milliseconds connectTimeout{3000};
        std::chrono::milliseconds idleTimeout{3000};
    };

    // server: "host:port" of the synchronisation server.
    explicit EngineHub(const std::string& server);
    EngineHub(const std::string& server, Options options);
    EngineHub(const EngineHub&) = delete;
    EngineHub& operator=(const EngineHub&) = delete;

    CClientDlg& Dlg() { return *m_pDlg; }
    FakeClock& Clock() { return m_clock; }
    RecordingShell& Shell() { return m_shell; }

    void SetAccount(const std::string& username, const std::string& password);
    void SetDirectory(const std::string& directory);
    // What the preferences form does when the folder or the account changes.
    void BumpSettingsGeneration() { ++m_pDlg->m_nSettingsGeneration; }

    // The activity log without the "<HH:MM:SS>" stamps, oldest first.
    std::vector<std::string> LogLines();
    void ClearLog();
    // Runs what was posted to the main thread; true when that asked the program to close.
    bool CloseRequested();

private:
    FakeClock m_clock;
    ManualMessageLoop m_loop;
    MemoryRegistry m_registry;
    FakeEnvironment m_environment;
    RecordingShell m_shell;
    FakeCookieStore m_cookies;
    platform::SocketHttpClient m_http;
    CServiceSite m_site;
    std::unique_ptr<CClientDlg> m_pDlg;
};

} // namespace testsupport

// A running configuration server on 127.0.0.1, in front of either a recording host (for the server's own
// behaviour) or the real hub built from fakes (for the hub's rules as the pages reach them), and a raw
// loopback client that sends exact bytes and reads the answer until the server closes.
#pragma once

#include "app/client_dlg.h"
#include "app/service_site.h"
#include "config_server/config_server.h"
#include "platform/http.h"
#include "tests/support/config_hub.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cookie_store.h"
#include "tests/support/fake_environment.h"
#include "tests/support/fake_socket_owner.h"
#include "tests/support/manual_message_loop.h"
#include "tests/support/memory_registry.h"
#include "tests/support/recording_shell.h"
#include "tests/support/seam_file_system.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace configtest {

inline constexpr std::string_view kFrame = "HTTP/1.0 200 OK\r\n\r\n\r\n";
inline constexpr const char* kSite = "https://site.velmora.test";

// The pages need no HTTP client; any use of it is a fault of the test.
class NoHttpClient final : public platform::HttpClient {
public:
    std::unique_ptr<platform::InternetSession> OpenSession(const std::string&) override;
};

// One connection to the server. Every wait is bounded, so a server that never answers fails the test.
class LocalClient {
public:
    explicit LocalClient(int port);
    LocalClient(const LocalClient&) = delete;
    LocalClient& operator=(const LocalClient&) = delete;
    ~LocalClient();

    bool Connected() const { return m_fd >= 0; }
    void Send(std::string_view bytes);
    // Reads until the server closes. nullopt when it did not close within the timeout.
    std::optional<std::string> ReadToClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void CloseWrite();

private:
    int m_fd = -1;
};

// The server and the requests a test sends it; the host it runs in front of comes from the fixtures below.
class ConfigServerFixture : public ::testing::Test {
protected:
    ~ConfigServerFixture() override;

    // Starts the server in front of host, which must outlive it: StopServer before the host goes.
    void StartServerFor(ConfigHost& host, ConfigServerOptions options);
    void StopServer();
    int Port() const { return m_pHost ? m_pHost->Port() : 0; }

    // Sends the bytes on a new connection and returns all the server sent before closing.
    std::string Exchange(std::string_view request);
    // A GET of path with this server's Host and extra header lines (each ending in "\r\n").
    std::string Get(std::string_view path, std::string_view extraHeaders = "");
    // A POST of body to /PrefsPost.htm with the header lines a browser sends from the preferences page.
    std::string Post(std::string_view body);
    // The same request as bytes; origin, length and referer lines replaceable ("" leaves a line out),
    // and extra lines (each ending in "\r\n") added.
    std::string PostRequest(std::string_view body, std::optional<std::string> originLine = std::nullopt,
                            std::optional<std::string> lengthLine = std::nullopt,
                            std::optional<std::string> refererLine = std::nullopt,
                            std::string_view extraLines = "") const;
    std::string HostHeader() const;

    void WriteTemplates(const std::string& status, const std::string& prefs);

    testsupport::TempDir m_templates;
    testsupport::TempDir m_folder;
    // Where the server looks for templates; the test's own folder unless a test changes it.
    std::vector<std::string> m_templateFolders{m_templates.Path()};
    // Who owns each connection's other end: the fake, unless a test points elsewhere before starting.
    testsupport::FakeSocketOwner m_socketOwner;
    const platform::SocketOwner* m_pSocketOwner = &m_socketOwner;
    std::unique_ptr<CConfigServer> m_server;
    std::thread m_serverThread;

private:
    ConfigHost* m_pHost = nullptr;
};

// The server in front of a recording host whose pages the test sets freely.
class FakeHostServerFixture : public ConfigServerFixture {
protected:
    ~FakeHostServerFixture() override { StopServer(); }

    void StartServer(ConfigServerOptions options = {}) { StartServerFor(m_host, options); }
    // What the preferences page shows.
    void SetSettings(const std::string& username, const std::string& password, const std::string& directory);

    testsupport::ConfigHub m_host;
};

// The server in front of the real hub, built from fakes.
class HubServerFixture : public ConfigServerFixture {
protected:
    HubServerFixture();
    ~HubServerFixture() override { StopServer(); }

    void StartServer(ConfigServerOptions options = {}) { StartServerFor(*m_dlg, options); }

    testsupport::ManualMessageLoop m_loop;
    testsupport::MemoryRegistry m_registry;
    testsupport::FakeEnvironment m_environment;
    testsupport::RecordingShell m_shell;
    testsupport::FakeCookieStore m_cookies;
    testsupport::FakeClock m_clock;
    NoHttpClient m_http;
    testsupport::SeamFileSystem m_files;
    CServiceSite m_site{kSite, "127.0.0.1"};
    std::unique_ptr<CClientDlg> m_dlg;
};

} // namespace configtest

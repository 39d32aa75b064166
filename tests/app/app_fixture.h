// A hub on fakes, driven by hand: the settings, environment, shell, cookies, clock and loop are the
// test's, and the sync folder lives in a temporary folder.
#pragma once

#include "app/client_dlg.h"
#include "app/service_site.h"
#include "platform/http.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cookie_store.h"
#include "tests/support/fake_environment.h"
#include "tests/support/manual_message_loop.h"
#include "tests/support/memory_registry.h"
#include "tests/support/recording_notify_icon_shell.h"
#include "tests/support/recording_shell.h"
#include "tests/support/seam_file_system.h"
#include "tests/support/temp_dir.h"

#include <memory>
#include <string>
#include <vector>

namespace apptest {

inline constexpr const char* kSite = "https://site.velmora.test";

// The shell needs no HTTP; a cycle that tried would fail loudly.
class NoHttp final : public platform::HttpClient {
public:
    std::unique_ptr<platform::InternetSession> OpenSession(const std::string&) override {
        throw platform::InternetException("no HTTP in these tests");
    }
};

class HubFixture {
public:
    HubFixture() : site(kSite, "127.0.0.1") {
        environment.SetDesktopDirectory(home.Join("Desktop"));
        dlg = std::make_unique<CClientDlg>(Services());
    }

    // The fakes, as the hub was given them.
    ClientServices Services() {
        return {loop, registry, environment, shell, cookies, clock, http, files, site, &trayShell};
    }

    // The activity log without its "<HH:MM:SS>" stamps.
    std::vector<std::string> LogMessages() const {
        std::vector<std::string> messages;
        for (const std::string& line : dlg->LogLines())
            messages.push_back(line.size() >= 10 ? line.substr(10) : line);
        return messages;
    }
    // Starts the hub as an earlier run left it: these settings stored, then loaded. Valid ones start
    // polling.
    void LoadStoredSettings(const std::string& username, const std::string& password,
                            const std::string& directory) {
        registry.Store("Username", username);
        registry.Store("Password", password);
        registry.Store("Directory", directory);
        dlg->LoadSettings();
    }
    std::string Page(const char* path) const { return std::string(kSite) + path; }
    std::string DefaultFolder() const { return home.Join("Desktop/Velmora"); }

    testsupport::TempDir home;
    testsupport::ManualMessageLoop loop;
    testsupport::MemoryRegistry registry;
    testsupport::FakeEnvironment environment;
    testsupport::RecordingShell shell;
    testsupport::FakeCookieStore cookies;
    testsupport::FakeClock clock;
    NoHttp http;
    testsupport::SeamFileSystem files;
    CServiceSite site;
    testsupport::RecordingNotifyIconShell trayShell;
    std::unique_ptr<CClientDlg> dlg;
};

} // namespace apptest

// A recording host for configuration-server tests: the pages show whatever the test sets, and what the
// server asks of the program (forms to apply, pause and resume, the word on held deletions, log lines,
// the port) is recorded. No hub, settings or tray are built.
#pragma once

#include "config_server/config_host.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Where the server sends the browser after a form this host accepted.
inline constexpr const char* kConfigHubAcceptedPage = "https://site.velmora.test/demo_5-6.aspx";

class ConfigHub final : public ConfigHost {
public:
    // What the pages show from now on.
    void SetStatus(const StatusSnapshot& status);
    void SetPreferences(const PrefsSnapshot& prefs);
    // How ApplyPreferences answers from now on; Accepted at first.
    void SetVerdict(FormVerdict verdict);

    // What the server asked for, oldest first.
    std::vector<PrefsFormValues> AppliedForms() const;
    std::vector<bool> PauseRequests() const;
    std::vector<DeletionDecision> Decisions() const;
    // The messages as logged, without stamps.
    std::vector<std::string> LogLines() const;

    StatusSnapshot Status() const override;
    PrefsSnapshot Preferences() const override;
    FormVerdict ApplyPreferences(const PrefsFormValues& form) override;
    std::string AcceptedPageUrl() const override { return kConfigHubAcceptedPage; }
    void SetPaused(bool paused) override;
    void DecideHeldDeletions(DeletionDecision decision) override;
    void Log(const std::string& message) override;
    void PublishPort(std::uint16_t port) override { m_nPort = port; }
    std::uint16_t Port() const override { return m_nPort.load(); }
    std::string LocalUrl(const char* page) const override;

private:
    std::atomic<std::uint16_t> m_nPort{0};
    mutable std::mutex m_mutex;
    StatusSnapshot m_status;                       // guarded by m_mutex
    PrefsSnapshot m_prefs;                         // guarded by m_mutex
    FormVerdict m_verdict = FormVerdict::Accepted; // guarded by m_mutex
    std::vector<PrefsFormValues> m_forms;          // guarded by m_mutex
    std::vector<bool> m_pauses;                    // guarded by m_mutex
    std::vector<DeletionDecision> m_decisions;     // guarded by m_mutex
    std::vector<std::string> m_logLines;           // guarded by m_mutex
};

} // namespace testsupport

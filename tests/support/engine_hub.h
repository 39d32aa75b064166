// A recording host for engine tests: the settings a test sets, the log, the cycle states, the counters
// and the reminder pages it would open, a fake clock, and a real HTTP client on short time-outs pointed
// at a test's server. No hub, tray or pages are built.
#pragma once

#include "platform/linux/socket_http_client.h"
#include "sync/reminder_schedule.h"
#include "sync/sync_host.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_shell.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr const char* kEngineHubSite = "https://www.velmora.example";

class EngineHub final : public SyncHost {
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

    FakeClock& Clock() { return m_clock; }
    // Where the reminder pages were opened, as addresses on kEngineHubSite.
    RecordingShell& Shell() { return m_shell; }
    CReminderSchedule& Reminders() { return m_reminders; }

    void SetAccount(const std::string& username, const std::string& password);
    void SetDirectory(const std::string& directory);
    // What the preferences form does when the folder or the account changes.
    void BumpSettingsGeneration();

    // The messages logged, oldest first.
    std::vector<std::string> LogLines() const;
    void ClearLog();
    std::vector<CycleState> CycleStates() const;
    int Uploads() const;
    int Downloads() const;
    std::string LastFile() const;
    // True once the engine asked the program to end.
    bool CloseRequested() const;
    void SetPaused(bool paused);
    // What the engine holds back now, and the user's word for the next cycle to take.
    HeldDeletions Held() const;
    void Decide(DeletionDecision decision);
    // The delays of the cycles the engine asked for.
    std::vector<std::chrono::milliseconds> RequestedCycles() const;
    std::vector<TransferProgress> ProgressReports() const;

    Settings CopySettings() const override;
    std::uint64_t SettingsGeneration() const override;
    void Log(const std::string& message) override;
    void SetCycleState(CycleState state) override;
    void CountAttempt(TransferKind kind, const std::string& path) override;
    void Remind(Reminder reminder) override;
    void RequestExit() override;
    platform::HttpClient& Http() override { return m_http; }
    const platform::Clock& Clock() const override { return m_clock; }
    std::string ServerHost() const override { return m_strServerHost; }
    std::uint16_t ServerPort() const override { return m_nServerPort; }
    std::string SiteHost() const override;
    bool Paused() const override;
    void HoldDeletions(const HeldDeletions& held) override;
    DeletionDecision TakeDeletionDecision() override;
    void RequestCycleAfter(std::chrono::milliseconds delay) override;
    void ReportProgress(const TransferProgress& progress) override;

private:
    FakeClock m_clock;
    RecordingShell m_shell;
    CReminderSchedule m_reminders;
    platform::SocketHttpClient m_http;
    std::string m_strServerHost;
    std::uint16_t m_nServerPort = 0;

    mutable std::mutex m_mutex;
    Settings m_settings;                                      // guarded by m_mutex
    std::vector<std::string> m_logLines;                      // guarded by m_mutex
    std::vector<CycleState> m_cycleStates;                    // guarded by m_mutex
    int m_nUploads = 0;                                       // guarded by m_mutex
    int m_nDownloads = 0;                                     // guarded by m_mutex
    std::string m_strLastFile;                                // guarded by m_mutex
    bool m_bCloseRequested = false;                           // guarded by m_mutex
    bool m_bPaused = false;                                   // guarded by m_mutex
    HeldDeletions m_held;                                     // guarded by m_mutex
    DeletionDecision m_decision = DeletionDecision::None;     // guarded by m_mutex
    std::vector<std::chrono::milliseconds> m_requestedCycles; // guarded by m_mutex
    std::vector<TransferProgress> m_progress;                 // guarded by m_mutex
};

} // namespace testsupport

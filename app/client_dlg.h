// The client's hub: it owns the settings, the status fields, the counters, the activity log and the
// configuration port that every thread shares, and runs the main thread's message handlers.
#pragma once

#include "app/service_site.h"
#include "app/window_messages.h"
#include "config_server/config_host.h"
#include "platform/hresult.h"
#include "sync/reminder_schedule.h"
#include "sync/sync_host.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CSystemTray;

namespace platform {
class Clock;
class CookieStore;
class Environment;
class FileSystem;
class FolderWatcher;
class HttpClient;
class MessageLoop;
class NotifyIconShell;
class Registry;
class Shell;
} // namespace platform

// The platform services the hub and the workers reach through it; main() chooses them.
struct ClientServices {
    platform::MessageLoop& loop;
    platform::Registry& registry;
    platform::Environment& environment;
    platform::Shell& shell;
    platform::CookieStore& cookies;
    platform::Clock& clock;
    platform::HttpClient& http;
    platform::FileSystem& files;
    const CServiceSite& site;
    // The desktop's notification area; without one the client runs on without a tray icon.
    platform::NotifyIconShell* trayShell = nullptr;
    // Tells of local changes so that they go to the server at once; without one, polling alone.
    platform::FolderWatcher* folderWatcher = nullptr;
};

inline constexpr std::size_t kMaxLogLines = 500;
// Longer log messages are cut to this many bytes and marked.
inline constexpr std::size_t kMaxLogMessage = 1024;
inline constexpr const char* kLogCutMark = "\xE2\x80\xA6 (cut)";

class CClientDlg : public SyncHost, public ConfigHost {
public:
    explicit CClientDlg(const ClientServices& services);
    CClientDlg(const CClientDlg&) = delete;
    CClientDlg& operator=(const CClientDlg&) = delete;
    ~CClientDlg() override;

    // Main thread. Initialises, then runs the message loop until WM_CLOSE.
    int DoModal();
    // Main thread. Removes the tray icon. The tray object itself stays: a detached synchronisation
    // thread may still call it, and the process ends right after.
    void OnDestroy();

    // Thread-safe: queues the message for the main thread, never waits for it.
    void PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Main thread: handles one message now.
    void WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    // Any thread. Appends "<%H:%M:%S>" + message to the activity log and to standard error; a message
    // over kMaxLogMessage bytes is cut (CutLogMessage).
    void Log(const std::string& message) override;
    // The message as the log keeps it: at most kMaxLogMessage bytes, cut at a character boundary and
    // followed by kLogCutMark when it was longer.
    static std::string CutLogMessage(const std::string& message);

    // Any thread. Writes the three settings; S_OK or E_FAIL.
    HRESULT SaveSettings();

    // Main thread handlers.
    void CreateTrayIcon();
    void LoadSettings();
    HRESULT StartPolling();
    void OnTimer(unsigned timerId);
    void OnStatus();
    void OnPreferences();
    void OnExit();
    void OnLaunchSharedFolder();

    // The local page addresses, formatted with the configuration port at the moment of use.
    std::string LocalUrl(const char* page) const override;

    // Any thread. A copy of the activity log, oldest first, each line with its stamp.
    std::vector<std::string> LogLines() const;

    // Main thread, before DoModal: one synchronisation cycle on the calling thread, and the
    // configuration server's run on its own thread. Left empty, the step is not taken.
    void SetWorkers(std::function<void(CClientDlg&)> syncCycle,
                    std::function<void(CClientDlg&)> configServer);
    // The worker threads' bodies: the step SetWorkers gave, if any.
    void RunSyncCycle();
    void RunConfigServer();

    // What the configuration server needs of the hub (any thread).
    StatusSnapshot Status() const override;
    PrefsSnapshot Preferences() const override;
    FormVerdict ApplyPreferences(const PrefsFormValues& form) override;
    std::string AcceptedPageUrl() const override;
    void SetPaused(bool paused) override;
    void DecideHeldDeletions(DeletionDecision decision) override;
    void PublishPort(std::uint16_t port) override { m_nConfigPort = port; }
    std::uint16_t Port() const override { return static_cast<std::uint16_t>(m_nConfigPort.load()); }

    // What a synchronisation cycle needs of the hub (any thread).
    Settings CopySettings() const override;
    std::uint64_t SettingsGeneration() const override { return m_nSettingsGeneration.load(); }
    void SetCycleState(CycleState state) override;
    void CountAttempt(TransferKind kind, const std::string& path) override;
    void Remind(Reminder reminder) override;
    void RequestExit() override { PostMessage(WM_CLOSE); }
    platform::HttpClient& Http() override;
    const platform::Clock& Clock() const override;
    std::string ServerHost() const override;
    std::uint16_t ServerPort() const override;
    std::string SiteHost() const override;
    bool Paused() const override { return m_bPaused.load(); }
    void HoldDeletions(const HeldDeletions& held) override;
    DeletionDecision TakeDeletionDecision() override;
    void RequestCycleAfter(std::chrono::milliseconds delay) override;
    void ReportProgress(const TransferProgress& progress) override;

private:
    // Opens a page of the service's web site in the browser; failures are ignored.
    void OpenSitePage(const char* path) const;
    // The status text under m_csSettings, and the tray's tooltip after it.
    void SetStatus(const char* status);
    // What the tray and the status text show between cycles: paused, waiting for confirmation, or
    // the outcome of the last cycle.
    void ShowRestingState(bool succeeded);
    // "Velmora paused" with the idle icon.
    void ShowPaused();
    void OnInitDialog();
    // Main thread. Watches the sync folder for local changes, and says once why when it cannot fully.
    void WatchFolder();
    void OnCommand(unsigned commandId);
    // Reads one value into the 260-byte buffer; nullopt when missing, empty of bytes or too long.
    std::optional<std::string> ReadRegistryValue(const char* name) const;
    // The stored settings; true when they were valid and polling started.
    bool LoadStoredSettings();

    ClientServices m_services;

    // Status fields. m_strLastFile and m_strStatus are guarded by m_csSettings.
    std::string m_strLastFile;
    std::atomic<std::int32_t> m_nUploads{0};
    std::atomic<std::int32_t> m_nDownloads{0};
    std::string m_strStatus;
    mutable std::mutex m_csSettings;
    // Written once by the configuration server when it listens; 0 before.
    std::atomic<std::int32_t> m_nConfigPort{0};
    mutable std::mutex m_csLog;         // innermost: nothing is acquired while it is held
    std::deque<std::string> m_logLines; // guarded by m_csLog; oldest first, at most 500
    // Settings, guarded by m_csSettings.
    std::string m_strDirectory;
    std::string m_strUsername;
    std::string m_strPassword;

    // When each reminder page was last opened; the preferences form resets the first three.
    CReminderSchedule m_reminders;
    // Kept in the settings file: no cycle starts while it is set.
    std::atomic<bool> m_bPaused{false};
    bool m_bPausedStored = false; // guarded by m_csSettings: the settings file holds a Paused value
    // Main thread: polling has started, so there are settings to synchronise with. Until then nothing
    // may start a cycle: it would log in with no account.
    bool m_bPolling = false;
    HeldDeletions m_held; // guarded by m_csSettings
    std::atomic<DeletionDecision> m_deletionDecision{DeletionDecision::None};
    TransferProgress m_progress; // guarded by m_csSettings
    // Bumped by the preferences form when the folder or the user name changes, so the engine drops
    // the listing of the cycle before instead of reading the change as local deletions.
    std::atomic<std::uint64_t> m_nSettingsGeneration{0};
    // Created on the main thread at initialisation; other threads' calls are forwarded to it.
    std::unique_ptr<CSystemTray> m_pTray;

    // Given by SetWorkers before DoModal; read by the worker threads.
    std::function<void(CClientDlg&)> m_fnSyncCycle;
    std::function<void(CClientDlg&)> m_fnConfigServer;
};

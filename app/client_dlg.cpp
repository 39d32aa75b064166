// The client's hub: message handlers of the main thread, the activity log and the page openers.
#include "app/client_dlg.h"

#include "app/worker_threads.h"
#include "platform/clock.h"
#include "platform/folder_watcher.h"
#include "platform/message_loop.h"
#include "platform/shell.h"
#include "resources/icon_art.h"
#include "resources/resource.h"
#include "sync/folder_helpers.h"
#include "tray/system_tray.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace {

constexpr std::chrono::milliseconds kPollingPeriod{10000};

} // namespace

CClientDlg::CClientDlg(const ClientServices& services) : m_services(services) {}

CClientDlg::~CClientDlg() = default;

int CClientDlg::DoModal() {
    OnInitDialog();
    return m_services.loop.Run();
}

void CClientDlg::OnInitDialog() {
    // The signals that ask a desktop program to end do what the tray's "Exit" does.
    m_services.loop.SetTerminationHandler([this] { OnExit(); });

    CreateTrayIcon();
    if (m_pTray)
        m_pTray->ShowBalloon("Right click on this icon to configure Velmora", "Velmora is running",
                             platform::kBalloonIconNone, 10);
    Log(std::string("Starting Velmora Build #") + kBuildNumber);

    if (m_fnConfigServer)
        StartConfigServerThread(this);
    PostMessage(WM_LOAD_SETTINGS);
}

void CClientDlg::OnDestroy() {
    if (m_pTray)
        m_pTray->RemoveIcon();
}

void CClientDlg::CreateTrayIcon() {
    if (m_pTray)
        return;
    if (m_services.trayShell) {
        m_pTray = std::make_unique<CSystemTray>(m_services.loop, *m_services.trayShell);
        m_pTray->SetTargetWindow([this](unsigned commandId) { WindowProc(WM_COMMAND, commandId, 0); });
        m_pTray->Create("DUDazi Demo", LoadIconResource(IDR_MAINFRAME), IDR_TRAYMENU, false, nullptr, nullptr,
                        platform::kBalloonIconNone, 30);
        m_pTray->SetIcon(IDI_NEEDS_CREDENTIALS);
    }
    std::string status;
    {
        std::lock_guard<std::mutex> lock(m_csSettings);
        m_strStatus = "Velmora needs credentials";
        status = m_strStatus;
    }
    if (m_pTray)
        m_pTray->SetTooltip(status);
}

void CClientDlg::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    m_services.loop.Post([this, message, wParam, lParam] { WindowProc(message, wParam, lParam); });
}

void CClientDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    (void)lParam;
    switch (message) {
    case WM_TIMER:
        OnTimer(static_cast<unsigned>(wParam));
        break;
    case WM_COMMAND:
        OnCommand(static_cast<unsigned>(wParam & 0xFFFF));
        break;
    case WM_START_POLLING:
        StartPolling();
        break;
    case WM_LOAD_SETTINGS:
        LoadSettings();
        break;
    case WM_CLOSE:
        m_services.loop.Quit(0);
        break;
    default:
        break;
    }
}

void CClientDlg::OnCommand(unsigned commandId) {
    switch (commandId) {
    case ID_TRAY_EXIT:
        OnExit();
        break;
    case ID_TRAY_STATUS:
        OnStatus();
        break;
    case ID_TRAY_PREFERENCES:
        OnPreferences();
        break;
    case ID_TRAY_LAUNCH_FOLDER:
        OnLaunchSharedFolder();
        break;
    case ID_TRAY_PAUSE:
        SetPaused(!m_bPaused);
        break;
    default:
        break;
    }
}

std::string CClientDlg::CutLogMessage(const std::string& message) {
    if (message.size() <= kMaxLogMessage)
        return message;
    // Cut where a character starts, never inside a UTF-8 sequence, so the page still shows text.
    std::size_t end = kMaxLogMessage;
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80)
        --end;
    return message.substr(0, end) + kLogCutMark;
}

void CClientDlg::Log(const std::string& message) {
    const std::time_t now = static_cast<std::time_t>(m_services.clock.Now());
    std::tm local{};
    char stamp[16] = "<00:00:00>";
    if (localtime_r(&now, &local))
        std::strftime(stamp, sizeof stamp, "<%H:%M:%S>", &local);
    // A server chooses names and texts that end up here; each line stays small, so the 500-line log,
    // the status page and standard error stay bounded whatever it sends.
    std::string line = stamp + CutLogMessage(message);

    std::lock_guard<std::mutex> lock(m_csLog);
    std::fprintf(stderr, "%s\n", line.c_str());
    m_logLines.push_back(std::move(line));
    if (m_logLines.size() > kMaxLogLines)
        m_logLines.pop_front();
}

std::vector<std::string> CClientDlg::LogLines() const {
    std::lock_guard<std::mutex> lock(m_csLog);
    return {m_logLines.begin(), m_logLines.end()};
}

void CClientDlg::SetWorkers(std::function<void(CClientDlg&)> syncCycle,
                            std::function<void(CClientDlg&)> configServer) {
    m_fnSyncCycle = std::move(syncCycle);
    m_fnConfigServer = std::move(configServer);
}

void CClientDlg::RunSyncCycle() {
    if (m_fnSyncCycle)
        m_fnSyncCycle(*this);
}

void CClientDlg::RunConfigServer() {
    if (m_fnConfigServer)
        m_fnConfigServer(*this);
}

HRESULT CClientDlg::StartPolling() {
    m_services.loop.SetTimer(kPollingTimerId, kPollingPeriod,
                             [this] { WindowProc(WM_TIMER, kPollingTimerId, 0); });
    PostMessage(WM_TIMER, kPollingTimerId);
    m_bPolling = true;
    Log("Starting polling thread");
    WatchFolder();
    if (m_bPaused) {
        // Paused in an earlier run (the menu says so since the settings were loaded).
        ShowPaused();
    } else if (m_pTray) {
        m_pTray->SetIcon(IDR_MAINFRAME);
        m_pTray->SetTooltip("Velmora idle");
    }
    return S_OK;
}

void CClientDlg::WatchFolder() {
    platform::FolderWatcher* watcher = m_services.folderWatcher;
    if (!watcher)
        return;
    std::string directory;
    {
        std::lock_guard<std::mutex> lock(m_csSettings);
        directory = m_strDirectory;
    }
    // Each change pushes the cycle back: it starts once the folder has been quiet for a moment.
    const platform::FolderWatchStatus status = watcher->Start(directory, [this] {
        m_services.loop.SetTimer(kCycleSoonTimerId, kAfterLocalChange, [this] {
            m_services.loop.KillTimer(kCycleSoonTimerId);
            OnTimer(kCycleSoonTimerId);
        });
    });
    if (status.coverage != platform::WatchCoverage::Full)
        Log("Local changes are found by polling alone: " + status.reason);
}

void CClientDlg::OnTimer(unsigned timerId) {
    // Paused, no cycle starts; the polling timer keeps running so that resuming needs nothing else.
    // The polling timer only runs once polling has started; an early cycle asked for before then (a
    // resume, a local change) would log in with no account.
    const bool cycleTimer = timerId == kPollingTimerId || (timerId == kCycleSoonTimerId && m_bPolling);
    if (cycleTimer && m_fnSyncCycle && !m_bPaused)
        StartSyncThread(this);
}

std::string CClientDlg::LocalUrl(const char* page) const {
    return "http://localhost:" + std::to_string(m_nConfigPort.load()) + page;
}

void CClientDlg::OpenSitePage(const char* path) const {
    m_services.shell.Open(m_services.site.PageUrl(path));
}

void CClientDlg::OnStatus() {
    m_services.shell.Open(LocalUrl("/Status.htm"));
    Log("Launching status page");
}

void CClientDlg::OnPreferences() {
    m_services.shell.Open(LocalUrl("/Prefs.htm"));
    Log("Launching preferences page");
}

void CClientDlg::OnExit() {
    PostMessage(WM_CLOSE);
}

void CClientDlg::OnLaunchSharedFolder() {
    std::string directory;
    {
        std::lock_guard<std::mutex> lock(m_csSettings);
        directory = m_strDirectory;
    }
    if (DirectoryExists(m_services.files, directory))
        m_services.shell.Open(directory + "/");
    else
        OpenSitePage(kPageInvalidDirectory);
}

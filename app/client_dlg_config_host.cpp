// The hub as the configuration server sees it: what the pages show, and the preferences form's rules
// (a new listing for a new folder or account, the checks, the reminder reset, save and restart).
#include "app/client_dlg.h"

#include "resources/resource.h"
#include "sync/folder_helpers.h"
#include "tray/system_tray.h"

ConfigHost::StatusSnapshot CClientDlg::Status() const {
    StatusSnapshot snapshot;
    std::string directory;
    {
        std::lock_guard<std::mutex> lock(m_csSettings);
        snapshot.status = m_strStatus;
        snapshot.lastFile = m_strLastFile;
        directory = m_strDirectory;
        snapshot.held = m_held;
        snapshot.progress = m_progress;
    }
    snapshot.paused = m_bPaused.load();
    snapshot.downloads = m_nDownloads.load();
    snapshot.uploads = m_nUploads.load();
    // The folder walk may take a while: no lock is held during it.
    snapshot.folderSize = GetFolderSize(m_services.files, directory);
    std::lock_guard<std::mutex> lock(m_csLog);
    for (const std::string& line : m_logLines) {
        snapshot.log += line;
        snapshot.log += '\n';
    }
    return snapshot;
}

ConfigHost::PrefsSnapshot CClientDlg::Preferences() const {
    std::lock_guard<std::mutex> lock(m_csSettings);
    return PrefsSnapshot{m_strUsername, m_strPassword, m_strDirectory};
}

ConfigHost::FormVerdict CClientDlg::ApplyPreferences(const PrefsFormValues& form) {
    FormVerdict verdict = FormVerdict::Accepted;
    {
        std::lock_guard<std::mutex> lock(m_csSettings);
        // A new folder or account must not be compared with the listing of the old one: that would
        // read every file of it as deleted here and delete it on the server.
        if (form.directory != m_strDirectory || form.username != m_strUsername)
            ++m_nSettingsGeneration;
        m_strUsername = form.username;
        m_strPassword = form.password;
        m_strDirectory = form.directory;
    }
    if (form.password.empty() || form.username.empty())
        verdict = FormVerdict::MissingAccount;
    else if (!DirectoryExists(m_services.files, form.directory))
        verdict = FormVerdict::MissingFolder;
    m_reminders.ResetForNewSettings();
    if (verdict == FormVerdict::MissingAccount)
        OpenSitePage(kPageInvalidAccount);
    else if (verdict == FormVerdict::MissingFolder)
        OpenSitePage(kPageInvalidDirectory);
    SaveSettings();
    PostMessage(WM_START_POLLING);
    return verdict;
}

std::string CClientDlg::AcceptedPageUrl() const {
    return m_services.site.PageUrl(kPageDemo);
}

void CClientDlg::SetPaused(bool paused) {
    // The tray and the hub's state belong to the main thread; the pages call from theirs.
    m_services.loop.Post([this, paused] {
        if (m_bPaused.exchange(paused) == paused)
            return;
        SaveSettings();
        Log(paused ? "Synchronization paused" : "Synchronization resumed");
        if (m_pTray)
            m_pTray->SetMenuItemText(ID_TRAY_PAUSE,
                                     paused ? "Resume synchronization" : "Pause synchronization");
        if (!paused && !m_bPolling) {
            // Nothing configured yet: back to asking for the account, with no cycle.
            if (m_pTray)
                m_pTray->SetIcon(IDI_NEEDS_CREDENTIALS);
            SetStatus("Velmora needs credentials");
            return;
        }
        ShowRestingState(true);
        if (!paused)
            OnTimer(kCycleSoonTimerId);
    });
}

void CClientDlg::DecideHeldDeletions(DeletionDecision decision) {
    {
        std::lock_guard<std::mutex> lock(m_csSettings);
        if (m_held.count == 0)
            return;
    }
    m_deletionDecision = decision;
    Log(decision == DeletionDecision::Delete ? "Held deletions confirmed: they are carried out next"
                                             : "Held deletions refused: the files are downloaded again");
    m_services.loop.Post([this] { OnTimer(kCycleSoonTimerId); });
}

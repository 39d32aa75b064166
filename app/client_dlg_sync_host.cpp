// The hub as a synchronisation cycle sees it: settings, counters, reminder pages, and the cycle's state
// turned into the status text and the tray's icon and animation.
#include "app/client_dlg.h"

#include "config_server/status_texts.h"
#include "platform/clock.h"
#include "resources/resource.h"
#include "tray/system_tray.h"

namespace {

constexpr unsigned kAnimationStepMs = 250;
constexpr unsigned kAnimationWithoutEnd = ~0u;

const char* PageOf(Reminder reminder) {
    switch (reminder) {
    case Reminder::OutOfDate:
        return kPageOutOfDate;
    case Reminder::InvalidAccount:
        return kPageInvalidAccount;
    case Reminder::InvalidDirectory:
        return kPageInvalidDirectory;
    case Reminder::SpaceExceeded:
        return kPageSpaceExceeded;
    }
    return kPageInvalidDirectory;
}

} // namespace

SyncHost::Settings CClientDlg::CopySettings() const {
    std::lock_guard<std::mutex> lock(m_csSettings);
    return Settings{m_strUsername, m_strPassword, m_strDirectory, m_nSettingsGeneration.load()};
}

void CClientDlg::SetStatus(const char* status) {
    {
        std::lock_guard<std::mutex> lock(m_csSettings);
        m_strStatus = status;
    }
    if (m_pTray)
        m_pTray->SetTooltip(status);
}

void CClientDlg::SetCycleState(CycleState state) {
    // The tray forwards calls from this thread to the main thread in the order they are made.
    switch (state) {
    case CycleState::Busy:
        if (m_pTray) {
            m_pTray->SetIconList(IDI_ANIMATION_FIRST, IDI_ANIMATION_LAST);
            m_pTray->StartAnimation(kAnimationStepMs, kAnimationWithoutEnd);
        }
        SetStatus("Velmora synchronizing files");
        break;
    case CycleState::Idle:
    case CycleState::Error:
        if (m_pTray)
            m_pTray->StopAnimation();
        // A cycle cut short by a failure may not have said that its transfer ended.
        ReportProgress(TransferProgress{});
        ShowRestingState(state == CycleState::Idle);
        break;
    }
}

void CClientDlg::ShowRestingState(bool succeeded) {
    bool held = false;
    {
        std::lock_guard<std::mutex> lock(m_csSettings);
        held = m_held.count > 0;
    }
    if (held) {
        if (m_pTray)
            m_pTray->SetIcon(IDI_ERROR);
        SetStatus("Velmora needs confirmation");
    } else if (m_bPaused) {
        ShowPaused();
    } else if (succeeded) {
        SetStatus("Velmora idle");
        if (m_pTray)
            m_pTray->SetIcon(IDR_MAINFRAME);
    } else {
        if (m_pTray)
            m_pTray->SetIcon(IDI_ERROR);
        SetStatus("Velmora error");
    }
}

void CClientDlg::ShowPaused() {
    SetStatus("Velmora paused");
    if (m_pTray)
        m_pTray->SetIcon(IDR_MAINFRAME);
}

void CClientDlg::HoldDeletions(const HeldDeletions& held) {
    bool newlyHeld = false;
    {
        std::lock_guard<std::mutex> lock(m_csSettings);
        newlyHeld = m_held.count == 0 && held.count > 0;
        m_held = held;
    }
    if (!newlyHeld)
        return;
    // One desktop notification when deletions are first held; the tray shows the state until answered.
    const std::string text = std::to_string(held.count) +
                             " files deleted here would be deleted on the server. Open the status page to "
                             "delete them there too or to get them back.";
    m_services.loop.Post([this, text] {
        if (m_pTray)
            m_pTray->ShowBalloon(text.c_str(), "Velmora needs confirmation", platform::kBalloonIconWarning,
                                 30);
    });
}

DeletionDecision CClientDlg::TakeDeletionDecision() {
    return m_deletionDecision.exchange(DeletionDecision::None);
}

void CClientDlg::RequestCycleAfter(std::chrono::milliseconds delay) {
    m_services.loop.Post([this, delay] {
        m_services.loop.SetTimer(kCycleSoonTimerId, delay, [this] {
            m_services.loop.KillTimer(kCycleSoonTimerId);
            OnTimer(kCycleSoonTimerId);
        });
    });
}

void CClientDlg::ReportProgress(const TransferProgress& progress) {
    {
        std::lock_guard<std::mutex> lock(m_csSettings);
        m_progress = progress;
    }
    // The title keeps the status text; hosts that show more carry the transfer under it.
    if (m_pTray)
        m_pTray->SetTooltipBody(ProgressText(progress));
}

void CClientDlg::CountAttempt(TransferKind kind, const std::string& path) {
    ++(kind == TransferKind::Upload ? m_nUploads : m_nDownloads);
    std::lock_guard<std::mutex> lock(m_csSettings);
    m_strLastFile = path;
}

void CClientDlg::Remind(Reminder reminder) {
    if (m_reminders.Due(reminder, m_services.clock.Now()))
        OpenSitePage(PageOf(reminder));
}

platform::HttpClient& CClientDlg::Http() {
    return m_services.http;
}

const platform::Clock& CClientDlg::Clock() const {
    return m_services.clock;
}

std::string CClientDlg::ServerHost() const {
    return m_services.site.ServerHost();
}

std::uint16_t CClientDlg::ServerPort() const {
    return m_services.site.ServerPort();
}

std::string CClientDlg::SiteHost() const {
    return m_services.site.Host();
}

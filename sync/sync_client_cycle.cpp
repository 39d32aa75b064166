// One synchronisation cycle: log in, fetch the index, list and compare the folder, carry out the
// transfers, and show the outcome in the status text, the tray icon and the activity log.
#include "app/client_dlg.h"
#include "platform/clock.h"
#include "resources/resource.h"
#include "sync/folder_helpers.h"
#include "sync/sync_client.h"
#include "tray/system_tray.h"

#include <mutex>

namespace {

constexpr unsigned kAnimationStepMs = 250;
constexpr unsigned kAnimationWithoutEnd = ~0u;

void SetStatus(CClientDlg& owner, const char* status) {
    {
        std::lock_guard<std::mutex> lock(owner.m_csSettings);
        owner.m_strStatus = status;
    }
    if (owner.m_pTray)
        owner.m_pTray->SetTooltip(status);
}

} // namespace

void CSyncClient::Synchronize(CClientDlg* owner) {
    AttachOwner(*owner);
    CSystemTray* tray = owner->m_pTray.get();

    ActionList actions;
    std::string message;
    bool succeeded = false;
    if (Failed(Login(message))) {
        owner->Log(message);
    } else {
        if (tray) {
            tray->SetIconList(IDI_ANIMATION_FIRST, IDI_ANIMATION_LAST);
            tray->StartAnimation(kAnimationStepMs, kAnimationWithoutEnd);
        }
        SetStatus(*owner, "Velmora synchronizing files");

        std::string index;
        if (Failed(GetIndexFile(index))) {
            owner->Log("GetIndexFile Failed");
        } else {
            const std::string directory = CopyDirectory();
            if (!DirectoryExists(directory)) {
                const std::int64_t now = owner->Services().clock.Now();
                if (now - owner->m_reminders.invalidDirectory.load() > kReminderIntervalSeconds) {
                    owner->OpenSitePage(kPageInvalidDirectory);
                    owner->m_reminders.invalidDirectory = now;
                }
            }
            if (!ParseIndexFile(directory, index, actions))
                owner->Log("ParseIndexFile Failed");
            else if (Failed(PerformIndexActions(actions)))
                owner->Log("PerformIndexActions Failed");
            else
                succeeded = true;
        }
    }

    if (succeeded) {
        if (tray)
            tray->StopAnimation();
        SetStatus(*owner, "Velmora idle");
        if (tray)
            tray->SetIcon(IDR_MAINFRAME);
    } else {
        if (tray) {
            tray->StopAnimation();
            tray->SetIcon(IDI_ERROR);
        }
        SetStatus(*owner, "Velmora error");
    }
}

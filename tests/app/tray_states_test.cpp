// What the hub shows in the notification area: the start-up icon, tooltip and balloon, the idle icon
// once polling starts, the menu's commands, and the icon's removal at exit.
#include "resources/resource.h"
#include "tests/app/app_fixture.h"
#include "tray/system_tray.h"

#include <gtest/gtest.h>

namespace {

using apptest::HubFixture;

// DoModal runs the dialog's loop, and the posted WM_CLOSE ends it right after start-up. The checks
// therefore see only what initialisation put in the tray.
TEST(TrayStates, StartUpShowsNeedsCredentialsAndTheBalloon) {
    HubFixture hub;
    hub.loop.Post([&hub] { hub.dlg->PostMessage(WM_CLOSE); });
    hub.dlg->DoModal();

    const auto shown = hub.trayShell.Current();
    EXPECT_TRUE(shown.present);
    EXPECT_EQ(shown.iconName, "velmora-needs-credentials");
    EXPECT_EQ(shown.tooltip, "Velmora needs credentials");
    bool balloon = false;
    // The balloon is found as any tray call whose members include the info flag. Its text, title
    // and 10-second time-out are checked there.
    for (const auto& call : hub.trayShell.Calls()) {
        if (call.members & platform::kNotifyIconInfo) {
            balloon = true;
            EXPECT_EQ(call.record.balloonText, "Right click on this icon to configure Velmora");
            EXPECT_EQ(call.record.balloonTitle, "Velmora is running");
            EXPECT_EQ(call.record.balloonTimeoutMs, 10000u);
        }
    }
    EXPECT_TRUE(balloon);
    // The status page gets the same text as the start-up tooltip.
    EXPECT_EQ(hub.dlg->Status().status, "Velmora needs credentials");

    // OnDestroy must remove the icon, so nothing is left in the notification area after exit.
    hub.dlg->OnDestroy();
    EXPECT_FALSE(hub.trayShell.Current().present);
}

// StartPolling switches the icon and tooltip to idle. The status text for the status page changes
// only with a cycle state, so it still reads as at start-up.
TEST(TrayStates, PollingShowsTheIdleIconButKeepsTheStatusText) {
    HubFixture hub;
    hub.dlg->CreateTrayIcon();
    hub.dlg->StartPolling();
    EXPECT_EQ(hub.trayShell.Current().iconName, "velmora");
    EXPECT_EQ(hub.trayShell.Current().tooltip, "Velmora idle");
    EXPECT_EQ(hub.dlg->Status().status, "Velmora needs credentials");
}

TEST(TrayStates, MenuCommandsAndThePrimaryClickReachTheHub) {
    HubFixture hub;
    hub.dlg->CreateTrayIcon();
    hub.dlg->PublishPort(5000);
    // Menu commands and the primary click are posted, not run at once. RunPending runs them, so
    // both pages open in that order at the published port 5000.
    hub.trayShell.ChooseMenuCommand(IDR_TRAYMENU, ID_TRAY_STATUS);
    hub.trayShell.Activate(IDR_TRAYMENU); // the default entry: Preferences
    hub.loop.RunPending();
    EXPECT_EQ(hub.shell.Targets(), (std::vector<std::string>{"http://localhost:5000/Status.htm",
                                                             "http://localhost:5000/Prefs.htm"}));

    const auto menu = hub.trayShell.Menu();
    // Six entries, with the separator at index 3 and the pause entry at index 4.
    ASSERT_EQ(menu.size(), 6u);
    EXPECT_EQ(menu[0].label, "Preferences");
    EXPECT_EQ(menu[1].label, "Status");
    EXPECT_EQ(menu[2].label, "Launch Shared Folder");
    EXPECT_TRUE(menu[3].separator);
    EXPECT_EQ(menu[4].label, "Pause synchronization");
    EXPECT_EQ(menu[5].label, "Exit");

    // Exit ends the loop with quit code 0.
    hub.trayShell.ChooseMenuCommand(IDR_TRAYMENU, ID_TRAY_EXIT);
    hub.loop.RunPending();
    EXPECT_EQ(hub.loop.QuitCode(), 0);
}

// The tooltip body is built from the progress fields. 3 × 1048576 bytes shows as "3.0 MB", 10 ×
// 1048576 as "10.0 MB", a rate of 1048576 bytes a second as "1.0 MB/s", and index 2 of count 5 as
// "file 2 of 5".
TEST(TrayStates, TheTooltipBodyCarriesTheTransferAndEmptiesWhenTheCycleEnds) {
    HubFixture hub;
    hub.dlg->CreateTrayIcon();
    hub.dlg->SetCycleState(CycleState::Busy);
    TransferProgress progress;
    progress.active = true;
    progress.path = "docs/report.pdf";
    progress.done = 3 * 1048576;
    progress.size = 10 * 1048576;
    progress.bytesPerSecond = 1048576;
    progress.index = 2;
    progress.count = 5;
    hub.dlg->ReportProgress(progress);
    EXPECT_EQ(hub.trayShell.Current().tooltip, "Velmora synchronizing files");
    EXPECT_EQ(hub.trayShell.Current().tooltipBody,
              "Uploading docs/report.pdf: 3.0 MB of 10.0 MB at 1.0 MB/s, file 2 of 5");

    // A cycle that fails mid-transfer never reports the transfer's end itself.
    hub.dlg->SetCycleState(CycleState::Error);
    // Entering the error state clears the body itself, without any end-of-transfer report.
    EXPECT_EQ(hub.trayShell.Current().tooltip, "Velmora error");
    EXPECT_EQ(hub.trayShell.Current().tooltipBody, "");
}

// A stored Paused of "1" turns the menu entry into "Resume synchronization" whatever else is
// stored. The status reads "paused" only when an account is configured; otherwise it still asks
// for credentials. A "0" or no Paused value at all keeps the Pause entry.
TEST(TrayStates, APauseKeptFromAnEarlierRunShowsInTheMenuConfiguredOrNot) {
    enum class Others { Account, EmptyAccount, Missing };
    const struct {
        const char* name;
        const char* paused; // nullptr: no Paused value
        Others others;      // what the settings file holds beside it
        const char* label;
        const char* status;
    } kCases[] = {
        {"paused and configured", "1", Others::Account, "Resume synchronization", "Velmora paused"},
        {"paused with no account yet", "1", Others::EmptyAccount, "Resume synchronization",
         "Velmora needs credentials"},
        {"paused, the other values missing", "1", Others::Missing, "Resume synchronization",
         "Velmora needs credentials"},
        {"resumed earlier", "0", Others::Account, "Pause synchronization", "Velmora needs credentials"},
        {"older settings", nullptr, Others::Account, "Pause synchronization", "Velmora needs credentials"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        HubFixture hub;
        hub.dlg->CreateTrayIcon();
        if (c.paused)
            hub.registry.Store("Paused", c.paused);
        // "Missing" stores only Paused and runs LoadSettings. The other cases load a real or an
        // empty account, with the fixture's home as the folder.
        if (c.others == Others::Missing) {
            hub.dlg->LoadSettings();
        } else {
            const bool account = c.others == Others::Account;
            hub.LoadStoredSettings(account ? "user" : "", account ? "secret" : "", hub.home.Path());
        }
        const auto menu = hub.trayShell.Menu();
        ASSERT_EQ(menu.size(), 6u);
        EXPECT_EQ(menu[4].label, c.label);
        EXPECT_EQ(hub.dlg->Status().status, c.status);
    }
}

} // namespace

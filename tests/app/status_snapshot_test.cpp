// What the hub gives the status page: its status text, counters, last file, folder size, log and the
// moving file, copied at one moment.
#include "sync/folder_helpers.h"
#include "tests/app/app_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using apptest::HubFixture;

// A hub with no settings and no cycle yet: empty texts, zero counters, not paused, no held files
// and no transfer.
TEST(StatusSnapshot, AFreshHubShowsNothingYet) {
    HubFixture hub;
    const ConfigHost::StatusSnapshot status = hub.dlg->Status();
    EXPECT_EQ(status.status, "");
    EXPECT_EQ(status.downloads, 0);
    EXPECT_EQ(status.uploads, 0);
    EXPECT_EQ(status.lastFile, "");
    EXPECT_EQ(status.log, "");
    EXPECT_FALSE(status.paused);
    EXPECT_EQ(status.held.count, 0u);
    EXPECT_FALSE(status.progress.active);
}

// The files are 1048576 and 524288 bytes, one of them in a subfolder. The folder size must
// therefore be 1572864, counting nested files. LoadStoredSettings starts polling, which accounts
// for the first log line.
TEST(StatusSnapshot, CountersLastFileFolderSizeAndLog) {
    HubFixture hub;
    const std::string folder = hub.home.Join("sync");
    hub.home.WriteFile("sync/a.bin", std::string(1048576, 'a'));
    hub.home.WriteFile("sync/sub/b.bin", std::string(524288, 'b'));
    hub.LoadStoredSettings("ann", "pw", folder);
    for (int i = 0; i < 3; ++i)
        hub.dlg->CountAttempt(TransferKind::Download, "docs/in.txt");
    hub.dlg->CountAttempt(TransferKind::Upload, "docs/a.txt");
    hub.dlg->CountAttempt(TransferKind::Upload, "docs/report.txt");
    hub.dlg->SetCycleState(CycleState::Idle);
    hub.dlg->Log("Uploading: docs/report.txt");
    TransferProgress progress;
    progress.active = true;
    progress.path = "docs/big.bin";
    progress.size = 20;
    hub.dlg->ReportProgress(progress);

    // Status copies everything at once, including the progress reported above unchanged.
    const ConfigHost::StatusSnapshot status = hub.dlg->Status();
    EXPECT_EQ(status.status, "Velmora idle");
    EXPECT_EQ(status.downloads, 3);
    EXPECT_EQ(status.uploads, 2);
    EXPECT_EQ(status.lastFile, "docs/report.txt");
    EXPECT_EQ(status.folderSize, 1048576u + 524288u);
    EXPECT_TRUE(status.progress.active);
    EXPECT_EQ(status.progress.path, "docs/big.bin");
    // The whole log, each stamped line ended by a newline, oldest first.
    ASSERT_EQ(hub.LogMessages(),
              (std::vector<std::string>{"Starting polling thread", "Uploading: docs/report.txt"}));
    // LogLines gives the stamped lines. The status log is those same lines, each followed by a
    // newline.
    const std::vector<std::string> lines = hub.dlg->LogLines();
    EXPECT_EQ(status.log, lines[0] + "\n" + lines[1] + "\n");
}

// kUnknownFolderSize stands for no folder set or a folder that has disappeared. It differs from 0,
// which an existing empty folder gives.
TEST(StatusSnapshot, FolderSizeIsUnknownWithoutTheFolder) {
    HubFixture hub;
    EXPECT_EQ(hub.dlg->Status().folderSize, kUnknownFolderSize) << "no folder set";
    const std::string folder = hub.home.Join("sync");
    std::filesystem::create_directory(folder);
    hub.LoadStoredSettings("ann", "pw", folder);
    EXPECT_EQ(hub.dlg->Status().folderSize, 0u) << "an empty folder";
    std::filesystem::remove(folder);
    EXPECT_EQ(hub.dlg->Status().folderSize, kUnknownFolderSize) << "the folder deleted";
}

} // namespace

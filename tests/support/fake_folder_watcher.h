// A folder watcher a test drives by hand: Start answers with the status the test chose, and onChange
// runs when the test triggers it, as a change in the folder would.
#pragma once

#include "platform/folder_watcher.h"

#include <string>
#include <utility>

namespace testsupport {

// Same thread contract as the interface: every call on the loop thread, the test's own.
class FakeFolderWatcher final : public platform::FolderWatcher {
public:
    platform::FolderWatchStatus Start(const std::string& root, ChangeCallback onChange) override;
    platform::FolderWatchStatus Status() const override { return m_status; }
    void Stop() override;

    // What the next Start answers; Full until set. A Start answered with None watches nothing.
    void SetStartStatus(platform::FolderWatchStatus status) { m_startStatus = std::move(status); }
    // Calls onChange as a change in the folder would; false when nothing is watched.
    bool Trigger();
    // Coverage shrinking while watching (watches ran out, the folder went): the status changes, then
    // onChange is called, as the real watcher does.
    bool Narrow(platform::FolderWatchStatus status);

    bool Watching() const { return static_cast<bool>(m_onChange); }
    // The root of the last Start, empty before.
    const std::string& Root() const { return m_root; }
    int StartCount() const { return m_starts; }

private:
    platform::FolderWatchStatus m_startStatus{platform::WatchCoverage::Full, {}};
    platform::FolderWatchStatus m_status{platform::WatchCoverage::None, "not started"};
    ChangeCallback m_onChange;
    std::string m_root;
    int m_starts = 0;
};

} // namespace testsupport

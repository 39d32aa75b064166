// A folder watcher a test drives by hand.
#include "tests/support/fake_folder_watcher.h"

#include <utility>

namespace testsupport {

platform::FolderWatchStatus FakeFolderWatcher::Start(const std::string& root, ChangeCallback onChange) {
    ++m_starts;
    m_root = root;
    m_status = m_startStatus;
    m_onChange = m_status.coverage == platform::WatchCoverage::None ? nullptr : std::move(onChange);
    return m_status;
}

void FakeFolderWatcher::Stop() {
    m_onChange = nullptr;
    m_status = {platform::WatchCoverage::None, "stopped"};
}

bool FakeFolderWatcher::Trigger() {
    if (!m_onChange)
        return false;
    // A copy: the callback may Stop or Start again, replacing the one that runs.
    const ChangeCallback onChange = m_onChange;
    onChange();
    return true;
}

bool FakeFolderWatcher::Narrow(platform::FolderWatchStatus status) {
    if (!m_onChange)
        return false;
    m_status = std::move(status);
    if (m_status.coverage != platform::WatchCoverage::None)
        return Trigger();
    // Nothing is watched any more, as when the real watcher loses the root: one last call.
    const ChangeCallback onChange = std::exchange(m_onChange, nullptr);
    onChange();
    return true;
}

} // namespace testsupport

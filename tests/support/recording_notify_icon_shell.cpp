// The recording notification shell.
#include "tests/support/recording_notify_icon_shell.h"

#include <utility>

namespace testsupport {

// Record runs while the caller (Add, Modify or Delete) holds m_mutex. It logs every attempt,
// including ones refused just after, and stamps the calling thread so tests can check which thread
// used the shell.
void RecordingNotifyIconShell::Record(Op op, unsigned members, const platform::NotifyIconRecord& record) {
    m_calls.push_back({op, members, record, std::this_thread::get_id()});
}

// Only members whose bit is set change, so a Modify with just kNotifyIconTip leaves the picture
// and the hidden flag as they were. A null icon shows as "" and is still appended to the icon
// history.
void RecordingNotifyIconShell::ShowMembers(const platform::NotifyIconRecord& record, unsigned members) {
    if (members & platform::kNotifyIconIcon) {
        m_shown.iconName = record.icon ? record.icon->themeName : "";
        m_iconHistory.push_back(m_shown.iconName);
    }
    if (members & platform::kNotifyIconTip) {
        m_shown.tooltip = record.tooltip;
        m_shown.tooltipBody = record.tooltipBody;
        // Only the tooltip goes into the tooltip history; the body is kept in m_shown alone.
        m_tooltipHistory.push_back(record.tooltip);
    }
    if (members & platform::kNotifyIconState)
        m_shown.hidden = record.hidden;
}

bool RecordingNotifyIconShell::Add(const platform::NotifyIconRecord& record, unsigned members) {
    std::lock_guard lock(m_mutex);
    Record(Op::Add, members, record);
    // A refused Add is already in Calls(), but Current() stays unchanged.
    if (!m_enabled || m_failAdds)
        return false;
    // A first Add starts visible. An Add on an icon already present keeps its hidden flag unless
    // kNotifyIconState is among the members.
    if (!m_shown.present)
        m_shown.hidden = false;
    m_shown.present = true;
    ShowMembers(record, members);
    return true;
}

bool RecordingNotifyIconShell::Modify(const platform::NotifyIconRecord& record, unsigned members) {
    std::lock_guard lock(m_mutex);
    Record(Op::Modify, members, record);
    // Modify fails before any successful Add, and after Delete or RestartHost, since the host then
    // has no icon to change.
    if (!m_enabled || m_failModifies || !m_shown.present)
        return false;
    ShowMembers(record, members);
    return true;
}

bool RecordingNotifyIconShell::Delete(unsigned id) {
    std::lock_guard lock(m_mutex);
    // Delete gets only an id, so its recorded call carries a default record with just that id and
    // members 0.
    platform::NotifyIconRecord record;
    record.id = id;
    Record(Op::Delete, 0, record);
    if (!m_enabled || !m_shown.present)
        return false;
    // Clears present and the shown values; the icon and tooltip histories are kept.
    m_shown = Shown{};
    return true;
}

void RecordingNotifyIconShell::SetMenu(std::vector<platform::NotifyIconMenuItem> items) {
    std::lock_guard lock(m_mutex);
    // The items are copied into the change log before being moved into m_menu.
    m_menuChanges.push_back({items, std::this_thread::get_id()});
    m_menu = std::move(items);
}

void RecordingNotifyIconShell::SetCallbacks(platform::NotifyIconCallbacks callbacks) {
    std::lock_guard lock(m_mutex);
    m_callbacks = std::move(callbacks);
}

void RecordingNotifyIconShell::FailAdds(bool fail) {
    std::lock_guard lock(m_mutex);
    m_failAdds = fail;
}

void RecordingNotifyIconShell::FailModifies(bool fail) {
    std::lock_guard lock(m_mutex);
    m_failModifies = fail;
}

std::vector<RecordingNotifyIconShell::Call> RecordingNotifyIconShell::Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<RecordingNotifyIconShell::MenuChange> RecordingNotifyIconShell::MenuChanges() const {
    std::lock_guard lock(m_mutex);
    return m_menuChanges;
}

// Current(), the histories and the menu are kept.
void RecordingNotifyIconShell::ClearCalls() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
    m_menuChanges.clear();
}

RecordingNotifyIconShell::Shown RecordingNotifyIconShell::Current() const {
    std::lock_guard lock(m_mutex);
    return m_shown;
}

std::vector<std::string> RecordingNotifyIconShell::IconHistory() const {
    std::lock_guard lock(m_mutex);
    return m_iconHistory;
}

std::vector<std::string> RecordingNotifyIconShell::TooltipHistory() const {
    std::lock_guard lock(m_mutex);
    return m_tooltipHistory;
}

std::vector<platform::NotifyIconMenuItem> RecordingNotifyIconShell::Menu() const {
    std::lock_guard lock(m_mutex);
    return m_menu;
}

// The callbacks run without the lock: they call back into the shell.
void RecordingNotifyIconShell::Activate(unsigned iconId) {
    platform::NotifyIconCallbacks callbacks;
    {
        std::lock_guard lock(m_mutex);
        callbacks = m_callbacks;
    }
    if (callbacks.onActivate)
        callbacks.onActivate(iconId);
}

void RecordingNotifyIconShell::ChooseMenuCommand(unsigned iconId, unsigned commandId) {
    platform::NotifyIconCallbacks callbacks;
    {
        std::lock_guard lock(m_mutex);
        callbacks = m_callbacks;
    }
    if (callbacks.onMenuCommand)
        callbacks.onMenuCommand(iconId, commandId);
}

// m_shown is cleared before onHostRestart runs, so an Add made from the callback finds no icon and
// starts visible.
void RecordingNotifyIconShell::RestartHost() {
    platform::NotifyIconCallbacks callbacks;
    {
        std::lock_guard lock(m_mutex);
        callbacks = m_callbacks;
        // A new host knows nothing of the icon.
        m_shown = Shown{};
    }
    if (callbacks.onHostRestart)
        callbacks.onHostRestart();
}

} // namespace testsupport

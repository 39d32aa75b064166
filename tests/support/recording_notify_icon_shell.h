// A notification shell that records every call and keeps what a tray host would show, for testing
// the tray object without a desktop. It can refuse calls and play the user and the host.
#pragma once

#include "platform/notify_icon_shell.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class RecordingNotifyIconShell final : public platform::NotifyIconShell {
public:
    enum class Op { Add, Modify, Delete };
    struct Call {
        Op op;
        unsigned members; // 0 for Delete
        platform::NotifyIconRecord record;
        std::thread::id thread;
    };
    struct MenuChange {
        std::vector<platform::NotifyIconMenuItem> items;
        std::thread::id thread;
    };
    // The icon as a host shows it.
    struct Shown {
        bool present = false;
        bool hidden = false;
        std::string iconName; // theme name of the picture, "" for none
        std::string tooltip;
        std::string tooltipBody;
    };

    explicit RecordingNotifyIconShell(bool enabled = true, bool stateAndBalloons = true)
        : m_enabled(enabled), m_stateAndBalloons(stateAndBalloons) {}

    bool Enabled() const override { return m_enabled; }
    bool SupportsStateAndBalloons() const override { return m_stateAndBalloons; }
    bool Add(const platform::NotifyIconRecord& record, unsigned members) override;
    bool Modify(const platform::NotifyIconRecord& record, unsigned members) override;
    bool Delete(unsigned id) override;
    void SetMenu(std::vector<platform::NotifyIconMenuItem> items) override;
    void SetCallbacks(platform::NotifyIconCallbacks callbacks) override;

    // The next Add calls fail (a host that is not there).
    void FailAdds(bool fail);
    void FailModifies(bool fail);

    std::vector<Call> Calls() const;
    // Every SetMenu, in order.
    std::vector<MenuChange> MenuChanges() const;
    // Forgets the calls and the menu changes.
    void ClearCalls();
    Shown Current() const;
    // Theme names of every picture the host was given, in order.
    std::vector<std::string> IconHistory() const;
    std::vector<std::string> TooltipHistory() const;
    std::vector<platform::NotifyIconMenuItem> Menu() const;

    // The user and the host.
    void Activate(unsigned iconId);
    void ChooseMenuCommand(unsigned iconId, unsigned commandId);
    void RestartHost();

private:
    void Record(Op op, unsigned members, const platform::NotifyIconRecord& record);
    void ShowMembers(const platform::NotifyIconRecord& record, unsigned members);

    const bool m_enabled;
    const bool m_stateAndBalloons;
    mutable std::mutex m_mutex;
    bool m_failAdds = false;
    bool m_failModifies = false;
    std::vector<Call> m_calls;
    Shown m_shown;
    std::vector<std::string> m_iconHistory;
    std::vector<std::string> m_tooltipHistory;
    std::vector<platform::NotifyIconMenuItem> m_menu;
    std::vector<MenuChange> m_menuChanges;
    platform::NotifyIconCallbacks m_callbacks;
};

} // namespace testsupport

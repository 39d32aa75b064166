// The client's notification-area icon: picture, tooltip, balloon and frame animation, the menu
// commands it hands to the main window, and the icon's return when the tray host restarts.
#pragma once

#include "platform/message_loop.h"
#include "platform/notify_icon_shell.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// An icon picture. Shared: the frame list, the saved icon and the record may hold the same one.
using HICON = std::shared_ptr<const platform::NotifyIconImage>;

inline constexpr unsigned kAnimationTimerId = 4567;

// What the user did on the icon, as the shell reports it.
enum class TrayNotification {
    Activate,    // the primary click: runs the default menu entry
    MenuCommand, // an entry of the context menu was chosen (command 0: the menu closed with none)
    Other,
};

// Belongs to the thread that runs the message loop (construct it there). SetIcon, SetTooltip,
// SetTooltipBody, SetIconList, StartAnimation, StopAnimation and SetMenuItemText may also be called from
// another thread: such a call is forwarded to the loop thread and takes effect there in the order the calls
// were made; those with a result return true once it is queued (false only for what can be refused at
// once: a missing icon, an empty range).
// Nothing may call the tray while or after it is destroyed.
class CSystemTray {
public:
    using CommandTarget = std::function<void(unsigned commandId)>;
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    CSystemTray(platform::MessageLoop& loop, platform::NotifyIconShell& shell,
                MonotonicClock now = std::chrono::steady_clock::now);
    CSystemTray(const CSystemTray&) = delete;
    CSystemTray& operator=(const CSystemTray&) = delete;
    // Removes the icon and stops the animation.
    virtual ~CSystemTray();

    // Adds the icon. tooltip: at most 127 bytes are kept; balloon text 255 and title 63 bytes.
    bool Create(const char* tooltip, HICON icon, unsigned iconId, bool startHidden = false,
                const char* balloonText = nullptr, const char* balloonTitle = nullptr,
                unsigned balloonIconFlags = platform::kBalloonIconNone, unsigned balloonTimeoutSeconds = 10);

    // Any thread.
    bool SetIcon(unsigned resourceId);
    bool SetIcon(HICON icon);
    bool SetTooltip(const std::string& text);
    // The text hosts show under the tooltip's title (the transfer under way); "" shows the title alone.
    bool SetTooltipBody(const std::string& text);
    bool SetIconList(unsigned firstResourceId, unsigned lastResourceId);
    bool StartAnimation(unsigned delayMs, unsigned limitSeconds);
    bool StopAnimation();
    // The label of the menu entry with this command, in place of the menu table's. It lasts for the
    // tray's life: through a restarted host, a re-added icon and a later Create. A command the menu
    // does not have changes nothing the host sees.
    void SetMenuItemText(unsigned commandId, const std::string& text);

    // Loop thread only, from here on.
    bool ShowBalloon(const char* text, const char* title = nullptr,
                     unsigned iconFlags = platform::kBalloonIconNone, unsigned timeoutSeconds = 10);
    bool StepAnimation();
    HICON GetIcon() const;
    std::string GetTooltipText() const;

    bool AddIcon();
    bool RemoveIcon();
    bool HideIcon();
    bool ShowIcon();
    bool ReAddIcon();
    // The tray host (re)appeared.
    int OnTaskbarCreated();
    void RestorePendingIcon();

    // 1 when handled, 0 when the notification is not for this icon or there is no target.
    virtual int HandleTrayNotification(unsigned iconId, TrayNotification what, unsigned commandId = 0);
    // Called with the menu just before it is handed to the shell, which shows it.
    virtual void PrepareMenu(std::vector<platform::NotifyIconMenuItem>& items);

    bool SetDefaultMenuItem(unsigned item, bool byPosition);
    void GetDefaultMenuItem(unsigned& item, bool& byPosition) const;
    // Commands are posted to the target through the message loop, never run from inside the shell's
    // callback. Without a target no command is passed on.
    bool SetTargetWindow(CommandTarget target);
    const CommandTarget& GetTargetWindow() const { return m_target; }

    bool IsHidden() const { return m_bHidden; }
    bool IsRemoved() const { return m_bRemoved; }
    bool IsReAddPending() const { return m_bReAddPending; }

private:
    bool OnLoopThread() const { return std::this_thread::get_id() == m_owner; }
    template <typename Call> bool Forward(Call call);
    void OnTimer(unsigned timerId);
    void ApplyIconList(std::vector<HICON> frames);
    std::optional<std::vector<HICON>> LoadIconList(unsigned firstResourceId, unsigned lastResourceId) const;
    // Each icon is drawn once and then shared, like the desktop's shared icon handles.
    HICON LoadIcon(unsigned resourceId) const;
    // The menu table with the labels set by SetMenuItemText; nullopt when there is no such menu.
    std::optional<std::vector<platform::NotifyIconMenuItem>> LoadMenu(unsigned menuId) const;
    bool SendMenu(unsigned menuId);
    std::optional<unsigned> DefaultCommand() const;
    void PostCommand(unsigned commandId);

    platform::MessageLoop& m_loop;
    platform::NotifyIconShell& m_shell;
    const MonotonicClock m_now;
    const std::thread::id m_owner;
    // Forwarded calls hold a weak copy, so a call still queued at destruction does nothing.
    std::shared_ptr<CSystemTray*> m_self;

    platform::NotifyIconRecord m_tnd;
    bool m_bEnabled = false;
    bool m_bHidden = true;
    bool m_bRemoved = true;
    bool m_bReAddPending = false;
    bool m_bNewerShell;
    CommandTarget m_target;
    std::vector<HICON> m_IconList;
    unsigned m_uIDTimer = 0;
    std::size_t m_nCurrentIcon = 0;
    std::chrono::steady_clock::time_point m_StartTime;
    unsigned m_nAnimationPeriod = 0; // seconds; 0 means no limit
    HICON m_hSavedIcon;
    unsigned m_DefaultMenuItemID = 0;
    bool m_DefaultMenuItemByPos = true;
    unsigned m_uCreationFlags = 0;
    std::map<unsigned, std::string> m_menuTexts; // by command id
    bool m_bMenuSent = false;                    // the shell holds the menu, so changes go to it

    mutable std::mutex m_csIcons;                    // the synchronisation thread loads icons too
    mutable std::map<unsigned, HICON> m_loadedIcons; // guarded by m_csIcons
};

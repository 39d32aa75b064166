// The notification icon on a Linux desktop: a StatusNotifierItem on the session bus with its menu,
// registered with the tray host (the StatusNotifierWatcher), and balloons as desktop notifications.
#pragma once

#include "platform/linux/bus_connection.h"
#include "platform/linux/dbus_menu.h"
#include "platform/linux/sd_bus_ptr.h"
#include "platform/message_loop.h"
#include "platform/notify_icon_shell.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Loop thread only. Never waits for a peer on the bus: every call to the host or the notification
// server is asynchronous, so a host that calls back before it answers cannot block the loop. The one
// blocking call is the name request, which only the bus daemon answers.
class SniNotifyIconShell final : public NotifyIconShell {
public:
    struct Options {
        std::string busAddress;    // empty: the user's session bus
        std::string iconThemePath; // folder with hicolor/ holding our icons; empty: pictures only
        unsigned instance = 1;     // tells apart two items of one process on one bus
    };

    // Without a session bus Enabled() is false and every call fails quietly.
    SniNotifyIconShell(MessageLoop& loop, Options options);
    ~SniNotifyIconShell() override;
    SniNotifyIconShell(const SniNotifyIconShell&) = delete;
    SniNotifyIconShell& operator=(const SniNotifyIconShell&) = delete;

    // The installed icons folder (share/icons) when our themed icons are installed there, else empty.
    static std::string InstalledIconThemePath();

    bool Enabled() const override;
    bool SupportsStateAndBalloons() const override { return true; }
    bool Add(const NotifyIconRecord& record, unsigned members) override;
    bool Modify(const NotifyIconRecord& record, unsigned members) override;
    bool Delete(unsigned id) override;
    void SetMenu(std::vector<NotifyIconMenuItem> items) override;
    void SetCallbacks(NotifyIconCallbacks callbacks) override;

    // The well-known name the item owns while it is added.
    const std::string& BusName() const { return m_busName; }
    // A tray host has accepted the item.
    bool IsRegistered() const { return m_bRegistered; }
    // The item is published and no host has taken it: it waits for one to appear.
    bool IsWaitingForHost() const { return m_bAdded && m_bWatching && !m_bRegistered && !m_registerCall; }

private:
    void Apply(const NotifyIconRecord& record, unsigned members, bool announce);
    void Emit(const char* signal);
    void WatchForHosts();
    void Register();
    void ShowBalloon(const NotifyIconRecord& record);
    void SendBalloon(const NotifyIconRecord& record);
    void CloseBalloon();

    static const sd_bus_vtable kVtable[];
    static int OnWatcherMatchInstalled(sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static int OnWatcherOwnerChanged(sd_bus_message* signal, void* userdata, sd_bus_error* error);
    static int OnRegisterReply(sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static int OnNotifyReply(sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static int OnActivate(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int OnSecondaryActivate(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int OnContextMenu(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int OnScroll(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int GetProperty(sd_bus* bus, const char* path, const char* interface, const char* property,
                           sd_bus_message* reply, void* userdata, sd_bus_error* error);

    MessageLoop& m_loop;
    const Options m_options;
    BusConnection m_bus; // declared before every slot: slots go first
    std::string m_busName;
    NotifyIconCallbacks m_callbacks;
    // Lets tasks posted to the loop find out whether the shell still exists.
    std::shared_ptr<SniNotifyIconShell*> m_self;

    // The item as hosts read it.
    bool m_bAdded = false;
    unsigned m_nIconId = 0;
    std::shared_ptr<const NotifyIconImage> m_icon;
    std::string m_strTooltip;
    std::string m_strTooltipBody;
    bool m_bHidden = false;

    DbusMenu m_menu;
    SdBusSlotPtr m_itemSlot;
    SdBusSlotPtr m_watcherMatch;
    SdBusSlotPtr m_registerCall;
    bool m_bWatching = false;   // the match on the host's name is in place
    bool m_bRegistered = false; // the current host accepted the item
    // One Notify call at a time, so that each balloon replaces the one before by its id; a balloon
    // asked for meanwhile waits for the answer (only the latest one).
    std::uint32_t m_nBalloonId = 0;
    SdBusSlotPtr m_notifyCall;
    std::optional<NotifyIconRecord> m_deferredBalloon;
    bool m_bCloseBalloonOnReply = false;
};

} // namespace platform

// A stand-in for the desktop's tray host and notification server on a test bus: it owns
// org.kde.StatusNotifierWatcher and org.freedesktop.Notifications, reads what a registered item
// publishes as a host does, clicks its menu, and records notifications. It runs on its own
// connection in its own thread; Stop and Start again play a host that restarts.
#pragma once

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakeDesktop {
public:
    struct Options {
        bool watcher = true;
        bool notifications = true;
    };
    struct Pixmap {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> bytes;
    };
    struct MenuEntry {
        std::int32_t id = 0;
        std::string label;
        std::string type; // "" for a standard entry
        bool visible = true;
        bool enabled = true;
    };
    // What the host read from the item.
    struct Item {
        std::string service;                         // as the item registered itself
        std::map<std::string, std::string> strings;  // every string and object-path property
        std::map<std::string, std::int64_t> numbers; // every boolean and integer property
        std::vector<Pixmap> pixmaps;
        std::string tooltipTitle;
        std::string tooltipDescription;
        std::uint32_t menuRevision = 0;
        std::string menuChildrenDisplay;
        std::vector<MenuEntry> menu;
    };
    struct Notification {
        std::string app;
        std::uint32_t replacesId = 0;
        std::string icon;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        std::map<std::string, std::string> stringHints;
        std::map<std::string, int> byteHints;
        std::int32_t timeout = 0;
        std::uint32_t id = 0; // the id it was given
    };

    FakeDesktop(std::string address, Options options);
    explicit FakeDesktop(std::string address) : FakeDesktop(std::move(address), Options{}) {}
    ~FakeDesktop();
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    // Connects and takes the names; false when that failed. Stop closes the connection, so the
    // names go away as when the desktop's process ends.
    bool Start();
    void Stop();

    // Snapshots; never block.
    // One entry per registration, read right after it.
    std::vector<Item> Registrations() const;
    // The item as last read: after a registration, and again after each NewIcon, NewToolTip or
    // NewStatus signal and each signal of its menu.
    std::optional<Item> Latest() const;
    // The entries' labels as the menu's ItemsPropertiesUpdated signals gave them, in order.
    std::vector<MenuEntry> AnnouncedLabels() const;
    std::vector<std::string> Signals() const;
    std::vector<Notification> Notifications() const;
    std::vector<std::uint32_t> ClosedNotifications() const;
    // Results of the clicks and activations so far: "" for a plain reply, else the error's name.
    std::vector<std::string> CallResults() const;
    // The last registered item's name has no owner any more.
    bool ItemGone() const;

    // Done on the desktop's thread, after the call returns.
    void ClickMenuEntry(const std::string& label);
    void ClickMenuId(std::int32_t id);
    void Activate(int x, int y);

private:
    void Run();
    void Post(std::function<void()> task);
    bool Inspect(const std::string& service);
    void InspectSoon();
    void CallItem(const char* path, const char* interface, const char* method,
                  const std::function<int(sd_bus_message*)>& append);

    static int OnRegisterItem(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int OnRegisterHost(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int OnNotify(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int OnCloseNotification(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int OnGetCapabilities(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int OnGetServerInformation(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int OnItemSignal(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int OnMenuSignal(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int OnNameOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int GetWatcherProperty(sd_bus* bus, const char* path, const char* interface, const char* property,
                                  sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static const sd_bus_vtable kWatcherVtable[];
    static const sd_bus_vtable kNotificationsVtable[];

    const std::string m_address;
    const Options m_options;
    std::thread m_thread;
    int m_wake = -1; // eventfd: tasks or stop

    mutable std::mutex m_mutex;
    bool m_stop = false;                       // guarded by m_mutex
    std::deque<std::function<void()>> m_tasks; // guarded by m_mutex
    std::vector<Item> m_registrations;         // guarded by m_mutex
    std::optional<Item> m_latest;              // guarded by m_mutex
    std::vector<std::string> m_signals;        // guarded by m_mutex
    std::vector<Notification> m_notifications; // guarded by m_mutex
    std::vector<std::uint32_t> m_closed;       // guarded by m_mutex
    std::vector<std::string> m_callResults;    // guarded by m_mutex
    std::vector<MenuEntry> m_announcedLabels;  // guarded by m_mutex
    bool m_itemGone = false;                   // guarded by m_mutex

    // The desktop's thread only.
    sd_bus* m_bus = nullptr;
    std::string m_service;         // the registered item
    bool m_bInspectQueued = false; // an inspection waits in m_tasks
    std::uint32_t m_nextNotificationId = 1;
};

} // namespace testsupport

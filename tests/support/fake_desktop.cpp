// The fake desktop: a watcher that inspects what registers with it, and a notification server.
#include "tests/support/fake_desktop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace testsupport {
namespace {

// The path and interface an item is read at; Activate is called on the same pair.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Frees an sd_bus_error and an sd_bus_message at the end of a scope.
struct CallScope {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    ~CallScope() {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }
};

// Reads an a(iiay) array and appends each pixmap to out. Entering a struct returns 0 at the
// array's end, which stops the loop, and any negative result is returned at once. The bytes are
// copied because the array pointer is only valid while the message lives.
int ReadPixmaps(sd_bus_message* m, std::vector<FakeDesktop::Pixmap>& out) {
    int r = sd_bus_message_enter_container(m, 'a', "(iiay)");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "iiay")) > 0) {
        FakeDesktop::Pixmap pixmap;
        const void* data = nullptr;
        std::size_t size = 0;
        r = sd_bus_message_read(m, "ii", &pixmap.width, &pixmap.height);
        if (r >= 0)
            r = sd_bus_message_read_array(m, 'y', &data, &size);
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
        if (r < 0)
            return r;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        pixmap.bytes.assign(bytes, bytes + size);
        out.push_back(std::move(pixmap));
    }
    // Leaves the array itself only when the loop ended without an error.
    return r < 0 ? r : sd_bus_message_exit_container(m);
}

// Reads a{sv} of the item's properties into item.
int ReadItemProperties(sd_bus_message* m, FakeDesktop::Item& item) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        char type = 0;
        const char* contents = nullptr;
        r = sd_bus_message_read(m, "s", &key);
        if (r >= 0)
            r = sd_bus_message_peek_type(m, &type, &contents);
        if (r < 0)
            return r;
        const std::string name = key;
        const std::string signature = contents ? contents : "";
        // Strings and object paths are both stored as text in strings, which is where Inspect
        // finds the Menu path.
        if (signature == "s" || signature == "o") {
            const char* text = nullptr;
            r = sd_bus_message_read(m, "v", signature.c_str(), &text);
            item.strings[name] = text ? text : "";
        } else if (signature == "b") {
            int flag = 0;
            r = sd_bus_message_read(m, "v", "b", &flag);
            item.numbers[name] = flag;
        } else if (signature == "i") {
            std::int32_t number = 0;
            r = sd_bus_message_read(m, "v", "i", &number);
            item.numbers[name] = number;
        } else if (name == "IconPixmap" && signature == "a(iiay)") {
            r = sd_bus_message_enter_container(m, 'v', "a(iiay)");
            if (r >= 0)
                r = ReadPixmaps(m, item.pixmaps);
            if (r >= 0)
                r = sd_bus_message_exit_container(m);
        } else if (name == "ToolTip" && signature == "(sa(iiay)ss)") {
            const char* icon = nullptr;
            const char* title = nullptr;
            const char* description = nullptr;
            std::vector<FakeDesktop::Pixmap> unused;
            r = sd_bus_message_enter_container(m, 'v', "(sa(iiay)ss)");
            if (r >= 0)
                r = sd_bus_message_enter_container(m, 'r', "sa(iiay)ss");
            if (r >= 0)
                r = sd_bus_message_read(m, "s", &icon);
            if (r >= 0)
                r = ReadPixmaps(m, unused);
            if (r >= 0)
                r = sd_bus_message_read(m, "ss", &title, &description);
            if (r >= 0)
                r = sd_bus_message_exit_container(m);
            if (r >= 0)
                r = sd_bus_message_exit_container(m);
            item.tooltipTitle = title ? title : "";
            item.tooltipDescription = description ? description : "";
        } else {
            // Any other property is skipped so the loop stays in step with the dictionary.
            r = sd_bus_message_skip(m, "v");
        }
        // Closes the dictionary entry on every branch.
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
    }
    return r < 0 ? r : sd_bus_message_exit_container(m);
}

// Reads one (ia{sv}av) layout node: its id and properties into entry, its children-display into
// childrenDisplay, and its direct children into children. Each child is read by recursion, but
// that child's own children-display and grandchildren go to locals and are dropped. As a result,
// Item.menu holds only the first level below the root.
int ReadMenuNode(sd_bus_message* m, FakeDesktop::MenuEntry& entry, std::string& childrenDisplay,
                 std::vector<FakeDesktop::MenuEntry>& children) {
    int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
    if (r >= 0)
        r = sd_bus_message_read(m, "i", &entry.id);
    if (r >= 0)
        r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        r = sd_bus_message_read(m, "s", &key);
        if (r < 0)
            return r;
        const std::string name = key;
        const char* text = nullptr;
        int flag = 0;
        // These three keys are read as strings; children-display goes to the caller's string
        // rather than to the entry.
        if (name == "label" || name == "type" || name == "children-display") {
            r = sd_bus_message_read(m, "v", "s", &text);
            std::string& target = name == "label"  ? entry.label
                                  : name == "type" ? entry.type
                                                   : childrenDisplay;
            target = text ? text : "";
        } else if (name == "visible" || name == "enabled") {
            r = sd_bus_message_read(m, "v", "b", &flag);
            (name == "visible" ? entry.visible : entry.enabled) = flag != 0;
        } else {
            r = sd_bus_message_skip(m, "v");
        }
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
    }
    // Leaves the property array before reading the children's av.
    if (r >= 0)
        r = sd_bus_message_exit_container(m);
    if (r >= 0)
        r = sd_bus_message_enter_container(m, 'a', "v");
    // Each child sits in a variant around its own (ia{sv}av) node.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)")) > 0) {
        FakeDesktop::MenuEntry child;
        std::string unusedDisplay;
        std::vector<FakeDesktop::MenuEntry> grandChildren;
        r = ReadMenuNode(m, child, unusedDisplay, grandChildren);
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
        children.push_back(std::move(child));
    }
    // The two exits leave the children's array and then the node's struct.
    if (r >= 0)
        r = sd_bus_message_exit_container(m);
    if (r >= 0)
        r = sd_bus_message_exit_container(m);
    return r;
}

} // namespace

// The three properties share one getter, which tells them apart by name.
const sd_bus_vtable FakeDesktop::kWatcherVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", FakeDesktop::OnRegisterItem, 0),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", FakeDesktop::OnRegisterHost, 0),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", FakeDesktop::GetWatcherProperty, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", FakeDesktop::GetWatcherProperty, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", FakeDesktop::GetWatcherProperty, 0, 0),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_VTABLE_END,
};

// Notify takes the app name, replaced id, icon, summary, body, actions, hints and timeout, and
// returns the id given.
const sd_bus_vtable FakeDesktop::kNotificationsVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", FakeDesktop::OnNotify, 0),
    SD_BUS_METHOD("CloseNotification", "u", "", FakeDesktop::OnCloseNotification, 0),
    SD_BUS_METHOD("GetCapabilities", "", "as", FakeDesktop::OnGetCapabilities, 0),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", FakeDesktop::OnGetServerInformation, 0),
    SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
    SD_BUS_SIGNAL("ActionInvoked", "us", 0),
    SD_BUS_VTABLE_END,
};

FakeDesktop::FakeDesktop(std::string address, Options options)
    : m_address(std::move(address)), m_options(options) {}

FakeDesktop::~FakeDesktop() {
    Stop();
}

// Stop runs first, so calling Start on a running desktop begins again on a new connection.
bool FakeDesktop::Start() {
    Stop();
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0)
        r = sd_bus_set_address(bus, m_address.c_str());
    // As a bus client the connection says Hello and gets a unique name, which it needs before it
    // can request names.
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0)
        r = sd_bus_start(bus);
    // Each object is added before its name is taken, so a caller that sees the name can already
    // reach the object.
    if (r >= 0 && m_options.watcher) {
        r = sd_bus_add_object_vtable(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                     kWatcherVtable, this);
        if (r >= 0)
            r = sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0);
    }
    if (r >= 0 && m_options.notifications) {
        r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", kNotificationsVtable, this);
        if (r >= 0)
            r = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0);
    }
    // Like a host: re-read the item when it says something changed, and notice when it leaves.
    if (r >= 0)
        r = sd_bus_add_match(bus, nullptr, "type='signal',interface='org.kde.StatusNotifierItem'",
                             OnItemSignal, this);
    if (r >= 0)
        r = sd_bus_add_match(bus, nullptr, "type='signal',interface='com.canonical.dbusmenu'", OnMenuSignal,
                             this);
    if (r >= 0)
        r = sd_bus_add_match(bus, nullptr,
                             "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'",
                             OnNameOwnerChanged, this);
    // Any failed step closes the half-built connection; no thread is started and m_bus stays as
    // Stop left it.
    if (r < 0) {
        std::fprintf(stderr, "fake desktop: cannot start: %s\n", std::strerror(-r));
        sd_bus_flush_close_unref(bus);
        return false;
    }
    // The eventfd is nonblocking so Run can drain it with a read even when nothing was written.
    m_bus = bus;
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        std::lock_guard lock(m_mutex);
        // Cleared before the thread starts, since an earlier Stop left it set.
        m_stop = false;
    }
    m_thread = std::thread([this] { Run(); });
    return true;
}

void FakeDesktop::Stop() {
    // Nothing to do when no thread runs, as before the first Start or after a failed one.
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    // Setting m_stop and then writing the eventfd wakes Run from poll; it sees m_stop once it has
    // processed the bus.
    const std::uint64_t one = 1;
    (void)::write(m_wake, &one, sizeof one);
    m_thread.join();
    // The connection closes only after the thread has ended, since only that thread uses it.
    // Closing it releases the names.
    sd_bus_flush_close_unref(m_bus);
    m_bus = nullptr;
    ::close(m_wake);
    m_wake = -1;
    std::lock_guard lock(m_mutex);
    // Tasks queued for the old connection are dropped, so they never run against a new one.
    m_tasks.clear();
}

// Tasks run in order on the desktop's thread. Before Start there is no eventfd, so a task waits
// until a started thread picks it up.
void FakeDesktop::Post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    if (m_wake >= 0)
        (void)::write(m_wake, &one, sizeof one);
}

void FakeDesktop::Run() {
    for (;;) {
        int r;
        // Handles every pending message first; a positive result means one was handled and more
        // may wait.
        while ((r = sd_bus_process(m_bus, nullptr)) > 0) {
        }
        if (r < 0) {
            std::fprintf(stderr, "fake desktop: the bus failed: %s\n", std::strerror(-r));
            return;
        }
        // Tasks are swapped out and run without the lock, because they take m_mutex themselves to
        // store their results.
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(m_mutex);
            // Stop is checked only here, after the bus is drained and before any task runs.
            if (m_stop)
                return;
            tasks.swap(m_tasks);
        }
        for (auto& task : tasks)
            task();
        if (!tasks.empty())
            continue; // the tasks may have left messages to process

        // sd-bus reports which poll events it needs and when its next timeout falls, in
        // CLOCK_MONOTONIC microseconds. The maximum value means no timeout, and then poll waits
        // indefinitely.
        const int events = sd_bus_get_events(m_bus);
        std::uint64_t deadline = 0;
        int timeout = -1;
        if (sd_bus_get_timeout(m_bus, &deadline) >= 0 &&
            deadline != std::numeric_limits<std::uint64_t>::max()) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                        static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
            // The wait rounds up to whole milliseconds so poll never wakes before the deadline:
            // 1500 microseconds left gives (1500 + 999) / 1000 = 2 ms.
            timeout = deadline <= nowUs ? 0 : static_cast<int>((deadline - nowUs + 999) / 1000);
        }
        pollfd fds[2] = {{sd_bus_get_fd(m_bus), static_cast<short>(events < 0 ? POLLIN : events), 0},
                         {m_wake, POLLIN, 0}};
        ::poll(fds, 2, timeout);
        // Drains the eventfd's counter so the next poll blocks again; if nothing was written, the
        // nonblocking read just fails.
        std::uint64_t count;
        (void)::read(m_wake, &count, sizeof count);
    }
}

// Reads an item the way a host does and stores it as m_latest only when every read succeeds. It
// runs on the desktop's thread, where its blocking calls can use m_bus.
bool FakeDesktop::Inspect(const std::string& service) {
    Item item;
    item.service = service;
    {
        CallScope call;
        const int r = sd_bus_call_method(m_bus, service.c_str(), kItemPath, "org.freedesktop.DBus.Properties",
                                         "GetAll", &call.error, &call.reply, "s", kItemInterface);
        if (r < 0 || ReadItemProperties(call.reply, item) < 0) {
            std::fprintf(stderr, "fake desktop: cannot read the item: %s\n", call.error.message);
            return false;
        }
    }
    // The menu is read only when the item published a Menu path.
    const std::string menuPath = item.strings.count("Menu") ? item.strings["Menu"] : "";
    if (!menuPath.empty()) {
        // AboutToShow is sent first, as a host does before showing a menu; its result is not
        // checked.
        CallScope about;
        sd_bus_call_method(m_bus, service.c_str(), menuPath.c_str(), kMenuInterface, "AboutToShow",
                           &about.error, &about.reply, "i", 0);
        CallScope call;
        // Asks for the layout from the root, id 0, with depth -1 and no property names.
        int r = sd_bus_call_method(m_bus, service.c_str(), menuPath.c_str(), kMenuInterface, "GetLayout",
                                   &call.error, &call.reply, "iias", 0, -1, 0);
        MenuEntry root;
        // The reply holds the revision first and then the root node, whose direct children become
        // item.menu.
        if (r >= 0)
            r = sd_bus_message_read(call.reply, "u", &item.menuRevision);
        if (r >= 0)
            r = ReadMenuNode(call.reply, root, item.menuChildrenDisplay, item.menu);
        if (r < 0) {
            std::fprintf(stderr, "fake desktop: cannot read the menu: %s\n", call.error.message);
            return false;
        }
    }
    // A failed read leaves the previous m_latest in place.
    std::lock_guard lock(m_mutex);
    m_latest = item;
    return true;
}

// Signals can come faster than a slow (sanitizer) build of the item answers an inspection. One waiting
// inspection reads the newest state for all of them, so the view never falls behind the item.
void FakeDesktop::InspectSoon() {
    // An empty m_service means no item has registered yet; the flag keeps at most one inspection
    // queued.
    if (m_service.empty() || m_bInspectQueued)
        return;
    m_bInspectQueued = true;
    // The service name is copied when the task is queued, so the inspection reads the item that
    // was registered at that time.
    Post([this, service = m_service] {
        // The flag is cleared before the read, so a signal that arrives while the item is being
        // read queues one more inspection.
        m_bInspectQueued = false;
        Inspect(service);
    });
}

// Posts a blocking call to the registered item and records its outcome in m_callResults, one entry
// per call in the order the calls ran. append adds the arguments, and m_service is read when the
// task runs.
void FakeDesktop::CallItem(const char* path, const char* interface, const char* method,
                           const std::function<int(sd_bus_message*)>& append) {
    Post([this, path, interface, method, append] {
        std::string result;
        sd_bus_message* call = nullptr;
        int r = sd_bus_message_new_method_call(m_bus, &call, m_service.c_str(), path, interface, method);
        if (r >= 0)
            r = append(call);
        CallScope scope;
        if (r >= 0)
            r = sd_bus_call(m_bus, call, 0, &scope.error, &scope.reply);
        sd_bus_message_unref(call);
        if (r < 0)
            result = scope.error.name ? scope.error.name : std::strerror(-r);
        std::lock_guard lock(m_mutex);
        m_callResults.push_back(result);
    });
}

// Looks only at the top-level entries of the latest inspection. With duplicate labels the last one
// wins, and with no match, or before any inspection, id -1 is sent.
void FakeDesktop::ClickMenuEntry(const std::string& label) {
    std::int32_t id = -1;
    {
        std::lock_guard lock(m_mutex);
        if (m_latest) {
            for (const MenuEntry& entry : m_latest->menu) {
                if (entry.label == label)
                    id = entry.id;
            }
        }
    }
    ClickMenuId(id);
}

void FakeDesktop::ClickMenuId(std::int32_t id) {
    // The click goes to /MenuBar, not to the path the item published as Menu. The arguments are
    // the id, the event "clicked", a variant int 0 and the current time in seconds.
    CallItem("/MenuBar", kMenuInterface, "Event", [id](sd_bus_message* m) {
        return sd_bus_message_append(m, "isvu", id, "clicked", "i", 0,
                                     static_cast<std::uint32_t>(::time(nullptr)));
    });
}

void FakeDesktop::Activate(int x, int y) {
    CallItem(kItemPath, kItemInterface, "Activate",
             [x, y](sd_bus_message* m) { return sd_bus_message_append(m, "ii", x, y); });
}

// Handles RegisterStatusNotifierItem: it takes the item's name at once and reads the item in a
// task after the reply.
int FakeDesktop::OnRegisterItem(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* desktop = static_cast<FakeDesktop*>(userdata);
    const char* service = nullptr;
    int r = sd_bus_message_read(message, "s", &service);
    if (r < 0)
        return r;
    // A path instead of a name means the sender's own name.
    std::string name = service;
    if (name.empty() || name[0] == '/')
        name = sd_bus_message_get_sender(message);
    // Reply first, then inspect the item: it may only answer once its registration has returned.
    r = sd_bus_reply_method_return(message, "");
    // Set at once, so the watcher's properties and later signals see the new item before it has
    // been read.
    desktop->m_service = name;
    // A registration is recorded only when its inspection succeeds. The recorded copy is the
    // m_latest just stored, and ItemGone is cleared for the new owner.
    desktop->Post([desktop, name] {
        if (!desktop->Inspect(name))
            return;
        std::lock_guard lock(desktop->m_mutex);
        desktop->m_itemGone = false;
        desktop->m_registrations.push_back(*desktop->m_latest);
    });
    return r;
}

int FakeDesktop::OnRegisterHost(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "");
}

// RegisteredStatusNotifierItems lists only the last registered item, or nothing. A host is always
// reported as registered, and any other property, here ProtocolVersion, answers 0.
int FakeDesktop::GetWatcherProperty(sd_bus*, const char*, const char*, const char* property,
                                    sd_bus_message* reply, void* userdata, sd_bus_error*) {
    const auto* desktop = static_cast<const FakeDesktop*>(userdata);
    if (std::strcmp(property, "RegisteredStatusNotifierItems") == 0)
        return desktop->m_service.empty() ? sd_bus_message_append(reply, "as", 0)
                                          : sd_bus_message_append(reply, "as", 1, desktop->m_service.c_str());
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0)
        return sd_bus_message_append(reply, "b", 1);
    return sd_bus_message_append(reply, "i", 0);
}

// Records the notification and replies with its id. A nonzero replaces id is returned as given;
// otherwise the counter supplies the id. So two new notifications get 1 and 2, and one replacing 1
// gets 1 without moving the counter.
int FakeDesktop::OnNotify(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* desktop = static_cast<FakeDesktop*>(userdata);
    Notification n;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    int r = sd_bus_message_read(message, "susss", &app, &n.replacesId, &icon, &summary, &body);
    if (r >= 0)
        r = sd_bus_message_enter_container(message, 'a', "s");
    const char* action = nullptr;
    while (r >= 0 && (r = sd_bus_message_read(message, "s", &action)) > 0)
        n.actions.emplace_back(action);
    if (r >= 0)
        r = sd_bus_message_exit_container(message);
    if (r >= 0)
        r = sd_bus_message_enter_container(message, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
        const char* key = nullptr;
        char type = 0;
        const char* contents = nullptr;
        r = sd_bus_message_read(message, "s", &key);
        if (r >= 0)
            r = sd_bus_message_peek_type(message, &type, &contents);
        if (r < 0)
            return r;
        // Only string and byte hints are kept; every other hint is skipped.
        if (contents && std::strcmp(contents, "s") == 0) {
            const char* text = nullptr;
            r = sd_bus_message_read(message, "v", "s", &text);
            n.stringHints[key] = text ? text : "";
        } else if (contents && std::strcmp(contents, "y") == 0) {
            std::uint8_t byte = 0;
            r = sd_bus_message_read(message, "v", "y", &byte);
            n.byteHints[key] = byte;
        } else {
            r = sd_bus_message_skip(message, "v");
        }
        if (r >= 0)
            r = sd_bus_message_exit_container(message);
    }
    if (r >= 0)
        r = sd_bus_message_exit_container(message);
    if (r >= 0)
        r = sd_bus_message_read(message, "i", &n.timeout);
    // A malformed call returns its error to sd-bus before anything is recorded, and the counter
    // does not move.
    if (r < 0)
        return r;
    // The strings are copied only after the whole message is read, while the message still owns
    // the texts.
    n.app = app;
    n.icon = icon;
    n.summary = summary;
    n.body = body;
    n.id = n.replacesId ? n.replacesId : desktop->m_nextNotificationId++;
    {
        std::lock_guard lock(desktop->m_mutex);
        desktop->m_notifications.push_back(n);
    }
    return sd_bus_reply_method_return(message, "u", n.id);
}

// Only records the id; no NotificationClosed signal is sent back.
int FakeDesktop::OnCloseNotification(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* desktop = static_cast<FakeDesktop*>(userdata);
    std::uint32_t id = 0;
    const int r = sd_bus_message_read(message, "u", &id);
    if (r < 0)
        return r;
    {
        std::lock_guard lock(desktop->m_mutex);
        desktop->m_closed.push_back(id);
    }
    return sd_bus_reply_method_return(message, "");
}

// The server advertises only body text as a capability.
int FakeDesktop::OnGetCapabilities(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "as", 1, "body");
}

int FakeDesktop::OnGetServerInformation(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "ssss", "fake", "test", "1", "1.2");
}

// Every signal on the item's interface, whatever its member, is recorded and triggers a new read
// of the item. Returning 0 lets other handlers see the signal too.
int FakeDesktop::OnItemSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* desktop = static_cast<FakeDesktop*>(userdata);
    const std::string member = sd_bus_message_get_member(message);
    {
        std::lock_guard lock(desktop->m_mutex);
        desktop->m_signals.push_back(member);
    }
    desktop->InspectSoon();
    return 0;
}

// A host that already read the menu hears of changes here; the labels are kept as announced.
int FakeDesktop::OnMenuSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* desktop = static_cast<FakeDesktop*>(userdata);
    const std::string member = sd_bus_message_get_member(message);
    std::vector<MenuEntry> labels;
    // Only ItemsPropertiesUpdated is parsed, and only its first array of updated properties. An
    // entry that lacks a label is kept with an empty one.
    if (member == "ItemsPropertiesUpdated") {
        int r = sd_bus_message_enter_container(message, 'a', "(ia{sv})");
        while (r >= 0 && (r = sd_bus_message_enter_container(message, 'r', "ia{sv}")) > 0) {
            MenuEntry entry;
            r = sd_bus_message_read(message, "i", &entry.id);
            if (r >= 0)
                r = sd_bus_message_enter_container(message, 'a', "{sv}");
            while (r >= 0 && (r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
                const char* key = nullptr;
                r = sd_bus_message_read(message, "s", &key);
                if (r >= 0 && std::strcmp(key, "label") == 0) {
                    const char* text = nullptr;
                    r = sd_bus_message_read(message, "v", "s", &text);
                    entry.label = text ? text : "";
                } else if (r >= 0) {
                    r = sd_bus_message_skip(message, "v");
                }
                if (r >= 0)
                    r = sd_bus_message_exit_container(message);
            }
            if (r >= 0)
                r = sd_bus_message_exit_container(message);
            if (r >= 0)
                r = sd_bus_message_exit_container(message);
            labels.push_back(std::move(entry));
        }
        // A parse error is reported, but the entries read before it are still appended.
        if (r < 0)
            std::fprintf(stderr, "fake desktop: cannot read the menu's new properties: %s\n",
                         std::strerror(-r));
    }
    {
        // Every menu signal is recorded and schedules a new inspection, whatever its member.
        std::lock_guard lock(desktop->m_mutex);
        desktop->m_signals.push_back(member);
        desktop->m_announcedLabels.insert(desktop->m_announcedLabels.end(), labels.begin(), labels.end());
    }
    desktop->InspectSoon();
    return 0;
}

// Marks the item gone when its name loses its owner, which an empty new owner means; only the
// current service counts. The flag is cleared again only by a later successful registration.
int FakeDesktop::OnNameOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* desktop = static_cast<FakeDesktop*>(userdata);
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0)
        return 0;
    if (!desktop->m_service.empty() && desktop->m_service == name && (!newOwner || !*newOwner)) {
        std::lock_guard lock(desktop->m_mutex);
        desktop->m_itemGone = true;
    }
    return 0;
}

// Each getter returns a copy taken under m_mutex.
std::vector<FakeDesktop::Item> FakeDesktop::Registrations() const {
    std::lock_guard lock(m_mutex);
    return m_registrations;
}

std::optional<FakeDesktop::Item> FakeDesktop::Latest() const {
    std::lock_guard lock(m_mutex);
    return m_latest;
}

std::vector<std::string> FakeDesktop::Signals() const {
    std::lock_guard lock(m_mutex);
    return m_signals;
}

std::vector<FakeDesktop::Notification> FakeDesktop::Notifications() const {
    std::lock_guard lock(m_mutex);
    return m_notifications;
}

std::vector<std::uint32_t> FakeDesktop::ClosedNotifications() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

std::vector<FakeDesktop::MenuEntry> FakeDesktop::AnnouncedLabels() const {
    std::lock_guard lock(m_mutex);
    return m_announcedLabels;
}

std::vector<std::string> FakeDesktop::CallResults() const {
    std::lock_guard lock(m_mutex);
    return m_callResults;
}

bool FakeDesktop::ItemGone() const {
    std::lock_guard lock(m_mutex);
    return m_itemGone;
}

} // namespace testsupport

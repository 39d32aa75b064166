// The StatusNotifierItem: properties the host reads, signals that tell it to read them again, the
// registration with the host whenever one appears, and balloons through the notification server.
#include "platform/linux/sni_notify_icon_shell.h"

#include "platform/linux/dbus_text.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

namespace platform {
namespace {

// The match below follows changes of owner of the watcher's well-known name, which is how tray
// hosts appearing and leaving are noticed.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kWatcherOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.kde.StatusNotifierWatcher'";

// Runs a callback body and turns any std::exception into a logged line and -ENOMEM, so no
// exception unwinds into sd-bus's C dispatch. The body's own return value passes through
// unchanged.
template <typename Body> int Guarded(const char* what, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora: %s failed: %s\n", what, e.what());
        return -ENOMEM;
    }
}

// These two errors mean nobody owns the watcher name. OnRegisterReply treats them as "no tray yet"
// rather than as a refusal.
bool IsNoServiceError(const sd_bus_error* error) {
    return sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
           sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

// Only the low four bits of flags choose the icon. Any other value there gives the empty name,
// which sends no icon.
const char* BalloonIconName(unsigned flags) {
    switch (flags & 0x0Fu) {
    case kBalloonIconInfo:
        return "dialog-information";
    case kBalloonIconWarning:
        return "dialog-warning";
    case kBalloonIconError:
        return "dialog-error";
    default:
        return "";
    }
}

// Writes an a(iiay) array. A null image gives an empty array, which is what the overlay, attention
// and tooltip pixmaps get. The first error is returned without closing the outer container.
int AppendPixmaps(sd_bus_message* reply, const NotifyIconImage* image) {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    if (image) {
        for (const IconPixmap& pixmap : image->pixmaps) {
            // Checked at the top of each pass, this catches both a failed open of the array and a
            // failure in the previous pixmap.
            if (r < 0)
                return r;
            // A pixmap whose bytes do not match its size would make the host read past them.
            if (pixmap.width <= 0 || pixmap.height <= 0 ||
                pixmap.argb.size() !=
                    static_cast<std::size_t>(pixmap.width) * static_cast<std::size_t>(pixmap.height) * 4)
                continue;
            // For example, a 16x16 pixmap must carry exactly 1024 bytes; one with 1020 bytes is
            // skipped above and never reaches here.
            r = sd_bus_message_open_container(reply, 'r', "iiay");
            if (r >= 0)
                r = sd_bus_message_append(reply, "ii", pixmap.width, pixmap.height);
            if (r >= 0)
                r = sd_bus_message_append_array(reply, 'y', pixmap.argb.data(), pixmap.argb.size());
            if (r >= 0)
                r = sd_bus_message_close_container(reply);
        }
    }
    // The array is closed only when every step succeeded.
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

} // namespace

// Every property is answered by GetProperty, which branches on the name. The properties flagged
// CONST never change; Status, IconName, IconPixmap and ToolTip can change, and Apply announces
// them with NewStatus, NewIcon and NewToolTip.
const sd_bus_vtable SniNotifyIconShell::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", SniNotifyIconShell::GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", SniNotifyIconShell::GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", SniNotifyIconShell::GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", SniNotifyIconShell::GetProperty, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", SniNotifyIconShell::GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", SniNotifyIconShell::GetProperty, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "s", SniNotifyIconShell::GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", SniNotifyIconShell::GetProperty, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", SniNotifyIconShell::GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", SniNotifyIconShell::GetProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", SniNotifyIconShell::GetProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", SniNotifyIconShell::GetProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", SniNotifyIconShell::GetProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", SniNotifyIconShell::GetProperty, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", SniNotifyIconShell::GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", SniNotifyIconShell::GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", SniNotifyIconShell::OnActivate, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", SniNotifyIconShell::OnSecondaryActivate, 0),
    SD_BUS_METHOD("ContextMenu", "ii", "", SniNotifyIconShell::OnContextMenu, 0),
    SD_BUS_METHOD("Scroll", "is", "", SniNotifyIconShell::OnScroll, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

// The bus name is unique per process and instance, so pid 4242 with instance 1 gives the prefix
// followed by "-4242-1". m_self lets callbacks posted to the loop detect, through a weak_ptr, that
// the shell has been destroyed. The menu forwards each command with the icon id current at the
// time of the click.
SniNotifyIconShell::SniNotifyIconShell(MessageLoop& loop, Options options)
    : m_loop(loop), m_options(std::move(options)), m_bus(loop, m_options.busAddress),
      m_busName("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                std::to_string(m_options.instance)),
      m_self(std::make_shared<SniNotifyIconShell*>(this)), m_menu([this](unsigned commandId) {
          if (m_callbacks.onMenuCommand)
              m_callbacks.onMenuCommand(m_nIconId, commandId);
      }) {
    m_bus.SetDisconnectHandler([this] {
        // Nothing can reach the host any more; what we held on the bus went with the connection.
        m_notifyCall.reset();
        // Dropping the slots means no reply callback fires for the dead connection. Clearing the
        // flags makes a later Add start again from the name request.
        m_deferredBalloon.reset();
        m_registerCall.reset();
        m_watcherMatch.reset();
        m_itemSlot.reset();
        m_menu.Unexport();
        m_bAdded = false;
        m_bRegistered = false;
        m_bWatching = false;
    });
}

// Deleting here releases the bus name and flushes while the connection still exists.
SniNotifyIconShell::~SniNotifyIconShell() {
    if (m_bAdded)
        Delete(m_nIconId);
}

// Returns the compile-time icon directory only when its scalable application icon is readable;
// otherwise it returns empty. An empty iconThemePath in the options makes GetProperty send an
// empty IconName, which leaves only the pixmaps.
std::string SniNotifyIconShell::InstalledIconThemePath() {
#ifdef VELMORA_ICON_DIR
    const std::string folder = VELMORA_ICON_DIR;
    if (::access((folder + "/hicolor/scalable/apps/velmora.svg").c_str(), R_OK) == 0)
        return folder;
#endif
    return {};
}

// Reports only whether the bus is connected, not whether an item is added or registered.
bool SniNotifyIconShell::Enabled() const {
    return m_bus.Connected();
}

void SniNotifyIconShell::SetMenu(std::vector<NotifyIconMenuItem> items) {
    m_menu.SetItems(std::move(items));
}

void SniNotifyIconShell::SetCallbacks(NotifyIconCallbacks callbacks) {
    m_callbacks = std::move(callbacks);
}

// Only one item is held. A second Add with the same id acts as a Modify that sends signals, and it
// retries registration when watching is on and no registration is pending. An Add with another id
// is refused.
bool SniNotifyIconShell::Add(const NotifyIconRecord& record, unsigned members) {
    sd_bus* bus = m_bus.Get();
    if (!bus)
        return false;
    // An item always has a picture and a tooltip; the state only counts when it is named.
    members |= kNotifyIconIcon | kNotifyIconTip;
    if (m_bAdded) {
        if (record.id != m_nIconId)
            return false;
        Apply(record, members, true);
        if (m_bWatching && !m_bRegistered && !m_registerCall)
            Register();
        return true;
    }

    // The one call that waits: only the bus daemon answers it.
    int r = sd_bus_request_name(bus, m_busName.c_str(), 0);
    if (r < 0) {
        std::fprintf(stderr, "velmora: cannot take the bus name %s: %s\n", m_busName.c_str(),
                     std::strerror(-r));
        return false;
    }
    sd_bus_slot* slot = nullptr;
    r = sd_bus_add_object_vtable(bus, &slot, kItemPath, kItemInterface, kVtable, this);
    // On either failure the slot and the name are given back, so a later Add can start clean. The
    // name release is sent without a callback.
    if (r < 0 || !m_menu.Export(bus, kMenuPath)) {
        if (r < 0)
            std::fprintf(stderr, "velmora: cannot publish the notification icon: %s\n", std::strerror(-r));
        sd_bus_slot_unref(slot);
        sd_bus_release_name_async(bus, nullptr, m_busName.c_str(), nullptr, nullptr);
        return false;
    }
    // The item is now published; the flags describe this new item.
    m_itemSlot.reset(slot);
    m_bAdded = true;
    m_nIconId = record.id;
    m_bHidden = false;
    m_bRegistered = false;
    // No signals are sent here: a host reads every property after registration.
    Apply(record, members, false);
    // The host is told of the item only once the match on its name is in place, so a host that
    // starts in between is not missed.
    if (m_bWatching)
        Register();
    else if (!m_watcherMatch)
        WatchForHosts();
    return true;
}

// Refused while disconnected, before Add, or for another id. Otherwise the record is applied with
// signals.
bool SniNotifyIconShell::Modify(const NotifyIconRecord& record, unsigned members) {
    if (!m_bus.Connected() || !m_bAdded || record.id != m_nIconId)
        return false;
    Apply(record, members, true);
    return true;
}

bool SniNotifyIconShell::Delete(unsigned id) {
    if (!m_bAdded || id != m_nIconId)
        return false;
    // The pending registration is dropped so its reply cannot mark a deleted item as registered.
    // The watcher match and m_bWatching stay, so a later Add registers at once.
    CloseBalloon();
    m_registerCall.reset();
    m_itemSlot.reset();
    m_menu.Unexport();
    m_bAdded = false;
    m_bRegistered = false;
    // Hosts forget an item whose name goes away. Flushed now: the program may end right after.
    if (sd_bus* bus = m_bus.Get()) {
        sd_bus_release_name_async(bus, nullptr, m_busName.c_str(), nullptr, nullptr);
        m_bus.Flush();
    }
    return true;
}

// announce is false only on the first Add. Setting the icon bit always replaces the icon and sends
// NewIcon. The tooltip is announced only when its limited text differs from what is held. Setting
// the info bit with empty balloon text closes the balloon.
void SniNotifyIconShell::Apply(const NotifyIconRecord& record, unsigned members, bool announce) {
    if (members & kNotifyIconIcon) {
        m_icon = record.icon;
        if (announce)
            Emit("NewIcon");
    }
    if (members & kNotifyIconTip) {
        // Both texts are compared in the form GetProperty sends, so an unchanged tooltip causes no
        // NewToolTip.
        const std::string tooltip = ValidUtf8(record.tooltip, kNotifyIconTipBytes - 1);
        const std::string body = ValidUtf8(record.tooltipBody, kNotifyIconTipBodyBytes - 1);
        if (tooltip != m_strTooltip || body != m_strTooltipBody) {
            m_strTooltip = tooltip;
            m_strTooltipBody = body;
            if (announce)
                Emit("NewToolTip");
        }
    }
    // The state changes only when its bit is set and the value differs. Hidden maps to Passive and
    // shown maps to Active; NewStatus carries the new value.
    if ((members & kNotifyIconState) && record.hidden != m_bHidden) {
        m_bHidden = record.hidden;
        if (announce) {
            const int r = sd_bus_emit_signal(m_bus.Get(), kItemPath, kItemInterface, "NewStatus", "s",
                                             m_bHidden ? "Passive" : "Active");
            if (r < 0)
                std::fprintf(stderr, "velmora: cannot announce the icon's state: %s\n", std::strerror(-r));
        }
    }
    if (members & kNotifyIconInfo) {
        if (record.balloonText.empty())
            CloseBalloon();
        else
            ShowBalloon(record);
    }
}

// Sends a signal with no arguments. A failure is only logged, and the host keeps its old view
// until it reads the properties again.
void SniNotifyIconShell::Emit(const char* signal) {
    const int r = sd_bus_emit_signal(m_bus.Get(), kItemPath, kItemInterface, signal, "");
    if (r < 0)
        std::fprintf(stderr, "velmora: cannot send %s: %s\n", signal, std::strerror(-r));
}

// The match is installed asynchronously; OnWatcherMatchInstalled then turns watching on and
// registers. If the match cannot even be queued, registration is tried once without it.
void SniNotifyIconShell::WatchForHosts() {
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_match_async(m_bus.Get(), &slot, kWatcherOwnerMatch, OnWatcherOwnerChanged,
                                         OnWatcherMatchInstalled, this);
    if (r < 0) {
        std::fprintf(stderr, "velmora: cannot watch for the tray host: %s\n", std::strerror(-r));
        m_bWatching = true; // still try the host that may be there now
        Register();
        return;
    }
    m_watcherMatch.reset(slot);
}

// Dropping any pending call first keeps at most one registration in flight. A call that cannot be
// queued is only logged; the next change of watcher owner retries.
void SniNotifyIconShell::Register() {
    m_registerCall.reset();
    sd_bus_slot* slot = nullptr;
    const int r =
        sd_bus_call_method_async(m_bus.Get(), &slot, kWatcherName, kWatcherPath, kWatcherName,
                                 "RegisterStatusNotifierItem", OnRegisterReply, this, "s", m_busName.c_str());
    if (r < 0) {
        std::fprintf(stderr, "velmora: cannot register with the tray host: %s\n", std::strerror(-r));
        return;
    }
    m_registerCall.reset(slot);
}

// At most one Notify is in flight. A record that arrives meanwhile replaces any earlier deferred
// one, so only the latest is sent. Showing also cancels a pending close.
void SniNotifyIconShell::ShowBalloon(const NotifyIconRecord& record) {
    m_bCloseBalloonOnReply = false;
    if (m_notifyCall) {
        m_deferredBalloon = record;
        return;
    }
    SendBalloon(record);
}

// m_nBalloonId is sent as the id to replace, so a new balloon replaces the one on screen instead
// of stacking; 0 asks for a new one. The arguments are the application name, that id, the icon,
// the summary, the body, an empty action list, the hints and the time-out.
void SniNotifyIconShell::SendBalloon(const NotifyIconRecord& record) {
    sd_bus* bus = m_bus.Get();
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, kNotificationsName, kNotificationsPath,
                                           kNotificationsName, "Notify");
    if (r < 0) {
        std::fprintf(stderr, "velmora: cannot show a notification: %s\n", std::strerror(-r));
        return;
    }
    // call releases the message on every return below.
    const SdBusMessagePtr call(raw);
    const std::string title = ValidUtf8(record.balloonTitle, kNotifyIconInfoTitleBytes - 1);
    const std::string body = EscapeMarkup(ValidUtf8(record.balloonText, kNotifyIconInfoBytes - 1));
    // No time-out means the server's own, not "never".
    const std::int32_t timeout =
        record.balloonTimeoutMs == 0
            ? -1
            : static_cast<std::int32_t>(std::min<unsigned>(record.balloonTimeoutMs, INT_MAX));
    r = sd_bus_message_append(raw, "susss", "Velmora", m_nBalloonId, BalloonIconName(record.balloonIconFlags),
                              title.c_str(), body.c_str());
    if (r >= 0)
        r = sd_bus_message_append(raw, "as", 0);
    if (r >= 0)
        r = sd_bus_message_append(raw, "a{sv}", 2, "desktop-entry", "s", "velmora", "urgency", "y",
                                  static_cast<std::uint8_t>(1));
    if (r >= 0)
        r = sd_bus_message_append(raw, "i", timeout);
    sd_bus_slot* slot = nullptr;
    // Asynchronous, with auto-start left on: notification servers are often started by the bus.
    if (r >= 0)
        r = sd_bus_call_async(bus, &slot, raw, OnNotifyReply, this, 0);
    if (r < 0) {
        std::fprintf(stderr, "velmora: cannot show a notification: %s\n", std::strerror(-r));
        return;
    }
    m_notifyCall.reset(slot);
}

// Any deferred balloon is dropped. While a Notify is pending, the close waits for its reply to
// bring the id. An id of 0 means nothing is shown to close.
void SniNotifyIconShell::CloseBalloon() {
    m_deferredBalloon.reset();
    if (m_notifyCall) {
        m_bCloseBalloonOnReply = true; // its id is not known yet
        return;
    }
    sd_bus* bus = m_bus.Get();
    if (!bus || m_nBalloonId == 0)
        return;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, kNotificationsName, kNotificationsPath,
                                           kNotificationsName, "CloseNotification");
    const SdBusMessagePtr call(raw);
    if (r >= 0)
        r = sd_bus_message_append(raw, "u", m_nBalloonId);
    if (r >= 0)
        r = sd_bus_message_set_expect_reply(raw, 0);
    // Sent without waiting for a reply. The id is cleared afterwards, so a second close does
    // nothing.
    if (r >= 0)
        r = sd_bus_send(bus, raw, nullptr);
    if (r < 0)
        std::fprintf(stderr, "velmora: cannot close the notification: %s\n", std::strerror(-r));
    m_nBalloonId = 0;
}

// Watching is turned on even when the match failed, so Add still registers directly. A
// registration starts if an item exists and none is pending.
int SniNotifyIconShell::OnWatcherMatchInstalled(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* shell = static_cast<SniNotifyIconShell*>(userdata);
    if (const sd_bus_error* error = sd_bus_message_get_error(reply))
        std::fprintf(stderr, "velmora: cannot watch for the tray host: %s\n",
                     error->message ? error->message : "");
    shell->m_bWatching = true;
    if (shell->m_bAdded && !shell->m_registerCall)
        shell->Register();
    return 0;
}

// Any change of owner means the old registration is gone. An empty new owner means the host left.
// A new owner gets a fresh registration, and onHostRestart is posted to the loop.
int SniNotifyIconShell::OnWatcherOwnerChanged(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    return Guarded("following the tray host", [&]() -> int {
        auto* shell = static_cast<SniNotifyIconShell*>(userdata);
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        // The match already filters by name; this check also guards against a message that cannot
        // be read.
        if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) < 0 ||
            std::strcmp(name, kWatcherName) != 0)
            return 0;
        shell->m_bRegistered = false;
        if (!newOwner || !*newOwner)
            return 0; // the host went away; its successor will announce itself
        if (shell->m_bAdded)
            shell->Register();
        // Reported from the loop, outside sd-bus's dispatch, as the host restart it is.
        const std::weak_ptr<SniNotifyIconShell*> weak = shell->m_self;
        shell->m_loop.Post([weak] {
            const std::shared_ptr<SniNotifyIconShell*> self = weak.lock();
            if (!self || !(*self)->m_callbacks.onHostRestart)
                return;
            // The callback is copied before the call, so it survives if running it replaces
            // m_callbacks through SetCallbacks.
            const std::function<void()> onHostRestart = (*self)->m_callbacks.onHostRestart;
            onHostRestart();
        });
        return 0;
    });
}

int SniNotifyIconShell::OnRegisterReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* shell = static_cast<SniNotifyIconShell*>(userdata);
    shell->m_registerCall.reset(); // sd-bus holds the slot until this returns
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    // On an error m_bRegistered stays false; the next appearance of a watcher owner registers
    // again.
    if (!error) {
        shell->m_bRegistered = true;
        return 0;
    }
    // No host yet is the normal state of a desktop without a tray: wait for one to appear.
    if (!IsNoServiceError(error))
        std::fprintf(stderr, "velmora: the tray host refused the icon: %s\n",
                     error->message ? error->message : "");
    return 0;
}

// On success the server's id is kept for later replacement and closing; on an error the old id
// stays. A pending close then takes precedence over a deferred balloon. For example, show A, show
// B (deferred), then hide: the deferred B is dropped and the close waits for A's reply.
int SniNotifyIconShell::OnNotifyReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return Guarded("showing a notification", [&]() -> int {
        auto* shell = static_cast<SniNotifyIconShell*>(userdata);
        shell->m_notifyCall.reset(); // sd-bus holds the slot until this returns
        if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
            std::fprintf(stderr, "velmora: the notification was not shown: %s\n",
                         error->message ? error->message : "");
        } else {
            std::uint32_t id = 0;
            if (sd_bus_message_read(reply, "u", &id) >= 0)
                shell->m_nBalloonId = id;
        }
        // The flag is cleared before CloseBalloon runs, because with no call pending that function
        // sends the close at once.
        if (std::exchange(shell->m_bCloseBalloonOnReply, false)) {
            shell->CloseBalloon();
        } else if (shell->m_deferredBalloon) {
            const NotifyIconRecord next = *shell->m_deferredBalloon;
            shell->m_deferredBalloon.reset();
            shell->SendBalloon(next);
        }
        return 0;
    });
}

// The icon id reaches onActivate. A return of 1 tells sd-bus the message was handled. If the
// arguments cannot be read, the negative value is returned instead, and sd-bus turns it into an
// error reply.
int SniNotifyIconShell::OnActivate(sd_bus_message* message, void* userdata, sd_bus_error*) {
    return Guarded("a click on the icon", [&]() -> int {
        auto* shell = static_cast<SniNotifyIconShell*>(userdata);
        std::int32_t x = 0, y = 0;
        int r = sd_bus_message_read(message, "ii", &x, &y);
        if (r < 0)
            return r;
        // Answered before the command runs, as with a menu click.
        r = sd_bus_reply_method_return(message, "");
        if (shell->m_callbacks.onActivate)
            shell->m_callbacks.onActivate(shell->m_nIconId);
        return r < 0 ? r : 1;
    });
}

// Accepted and ignored, with an empty reply so the host sees success.
int SniNotifyIconShell::OnSecondaryActivate(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "");
}

int SniNotifyIconShell::OnContextMenu(sd_bus_message* message, void*, sd_bus_error*) {
    // Only hosts that cannot draw our exported menu ask for this; they get nothing to show.
    std::fprintf(stderr, "velmora: the tray host asked for a context menu it should draw itself\n");
    return sd_bus_reply_method_return(message, "");
}

// Scrolling is accepted and ignored in the same way.
int SniNotifyIconShell::OnScroll(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "");
}

// The constant properties get fixed values. The ToolTip is a struct of an icon name, pixmaps, a
// title and a body; the icon name and pixmaps are left empty. An unknown name gets an
// UnknownProperty error.
int SniNotifyIconShell::GetProperty(sd_bus*, const char*, const char*, const char* property,
                                    sd_bus_message* reply, void* userdata, sd_bus_error* error) {
    return Guarded("reading the icon", [&]() -> int {
        const auto* shell = static_cast<const SniNotifyIconShell*>(userdata);
        const std::string name = property;
        if (name == "Category")
            return sd_bus_message_append(reply, "s", "ApplicationStatus");
        if (name == "Id")
            return sd_bus_message_append(reply, "s", "velmora");
        if (name == "Title")
            return sd_bus_message_append(reply, "s", "Velmora");
        if (name == "Status")
            return sd_bus_message_append(reply, "s", shell->m_bHidden ? "Passive" : "Active");
        if (name == "WindowId")
            return sd_bus_message_append(reply, "i", static_cast<std::int32_t>(0));
        if (name == "IconName") {
            // A name is only useful where the host can find our themed icons.
            const bool named = shell->m_icon && !shell->m_options.iconThemePath.empty();
            return sd_bus_message_append(reply, "s", named ? shell->m_icon->themeName.c_str() : "");
        }
        if (name == "IconThemePath")
            return sd_bus_message_append(reply, "s", shell->m_options.iconThemePath.c_str());
        if (name == "IconPixmap")
            return AppendPixmaps(reply, shell->m_icon.get());
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
            return AppendPixmaps(reply, nullptr);
        if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
            return sd_bus_message_append(reply, "s", "");
        if (name == "ToolTip") {
            int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
            if (r >= 0)
                r = sd_bus_message_append(reply, "s", "");
            if (r >= 0)
                r = AppendPixmaps(reply, nullptr);
            if (r >= 0)
                r = sd_bus_message_append(reply, "ss", shell->m_strTooltip.c_str(),
                                          shell->m_strTooltipBody.c_str());
            return r < 0 ? r : sd_bus_message_close_container(reply);
        }
        if (name == "ItemIsMenu")
            return sd_bus_message_append(reply, "b", 0);
        if (name == "Menu")
            return sd_bus_message_append(reply, "o", kMenuPath);
        return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    });
}

} // namespace platform

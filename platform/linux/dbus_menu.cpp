// The context menu as com.canonical.dbusmenu. Hosts call GetLayout to draw it and Event when an entry
// is clicked; a click is answered before the command runs, so a host is never kept waiting by it.
#include "platform/linux/dbus_menu.h"

#include "platform/linux/dbus_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

namespace platform {

struct DbusMenu::Property {
    const char* key;
    char type; // 's' or 'b'
    std::string text;
    bool flag;
};

namespace {

constexpr const char* kInterface = "com.canonical.dbusmenu";
constexpr std::size_t kMaxLabelBytes = 255;

int ReadStrings(sd_bus_message* message, std::vector<std::string>& out) {
    int r = sd_bus_message_enter_container(message, 'a', "s");
    if (r < 0)
        return r;
    const char* text = nullptr;
    while ((r = sd_bus_message_read(message, "s", &text)) > 0)
        out.emplace_back(text);
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(message);
}

int ReadIds(sd_bus_message* message, std::vector<std::int32_t>& out) {
    const void* data = nullptr;
    std::size_t size = 0;
    const int r = sd_bus_message_read_array(message, 'i', &data, &size);
    if (r < 0)
        return r;
    const auto* ids = static_cast<const std::int32_t*>(data);
    out.assign(ids, ids + size / sizeof(std::int32_t));
    return 0;
}

// Handlers are called from C: nothing may be thrown through sd-bus.
template <typename Body> int Guarded(Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora: menu request failed: %s\n", e.what());
        return -ENOMEM;
    }
}

} // namespace

const sd_bus_vtable DbusMenu::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", DbusMenu::GetVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", DbusMenu::GetStringProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", DbusMenu::GetStringProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", DbusMenu::GetIconThemePath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", DbusMenu::OnGetLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", DbusMenu::OnGetGroupProperties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", DbusMenu::OnGetProperty, 0),
    SD_BUS_METHOD("Event", "isvu", "", DbusMenu::OnEvent, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", DbusMenu::OnEventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", DbusMenu::OnAboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", DbusMenu::OnAboutToShowGroup, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

DbusMenu::DbusMenu(std::function<void(unsigned)> onCommand) : m_onCommand(std::move(onCommand)) {}

bool DbusMenu::Export(sd_bus* bus, const char* path) {
    Unexport();
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_object_vtable(bus, &slot, path, kInterface, kVtable, this);
    if (r < 0) {
        std::fprintf(stderr, "velmora: cannot publish the tray menu: %s\n", std::strerror(-r));
        return false;
    }
    m_slot.reset(slot);
    m_bus = bus;
    m_path = path;
    return true;
}

void DbusMenu::Unexport() {
    m_slot.reset();
    m_bus = nullptr;
}

void DbusMenu::SetItems(std::vector<NotifyIconMenuItem> items) {
    if (items == m_items)
        return;
    // Entries in the same places with the same commands keep their ids, so a host can take a new label
    // for one of them in place, even while the menu is open.
    std::vector<std::int32_t> relabelled;
    if (items.size() == m_items.size()) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].separator != m_items[i].separator || items[i].commandId != m_items[i].commandId) {
                relabelled.clear();
                break;
            }
            if (items[i].label != m_items[i].label)
                relabelled.push_back(static_cast<std::int32_t>(i + 1));
        }
    }
    m_items = std::move(items);
    ++m_revision;
    if (!m_bus)
        return;
    int r = relabelled.empty() ? 0 : EmitLabels(relabelled);
    // Also for a mere relabelling: some hosts only ever listen for this one.
    if (r >= 0)
        r = sd_bus_emit_signal(m_bus, m_path.c_str(), kInterface, "LayoutUpdated", "ui", m_revision,
                               static_cast<std::int32_t>(0));
    if (r < 0)
        std::fprintf(stderr, "velmora: cannot announce the new tray menu: %s\n", std::strerror(-r));
}

int DbusMenu::EmitLabels(const std::vector<std::int32_t>& ids) const {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_signal(m_bus, &raw, m_path.c_str(), kInterface, "ItemsPropertiesUpdated");
    if (r < 0)
        return r;
    const SdBusMessagePtr signal(raw);
    const std::vector<std::string> names{"label"};
    r = sd_bus_message_open_container(raw, 'a', "(ia{sv})");
    for (std::int32_t id : ids) {
        if (r < 0)
            break;
        r = sd_bus_message_open_container(raw, 'r', "ia{sv}");
        if (r >= 0)
            r = sd_bus_message_append(raw, "i", id);
        if (r >= 0)
            r = AppendProperties(raw, id, names);
        if (r >= 0)
            r = sd_bus_message_close_container(raw);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(raw);
    // No property was removed.
    if (r >= 0)
        r = sd_bus_message_open_container(raw, 'a', "(ias)");
    if (r >= 0)
        r = sd_bus_message_close_container(raw);
    if (r >= 0)
        r = sd_bus_send(m_bus, raw, nullptr);
    return r;
}

const NotifyIconMenuItem* DbusMenu::Find(std::int32_t id) const {
    if (id < 1 || static_cast<std::size_t>(id) > m_items.size())
        return nullptr;
    return &m_items[static_cast<std::size_t>(id) - 1];
}

std::vector<DbusMenu::Property> DbusMenu::Properties(std::int32_t id) const {
    if (id == 0)
        return {{"children-display", 's', "submenu", false}};
    const NotifyIconMenuItem* item = Find(id);
    if (!item)
        return {};
    if (item->separator)
        return {{"type", 's', "separator", false}, {"visible", 'b', "", true}};
    return {{"label", 's', EscapeMenuLabel(ValidUtf8(item->label, kMaxLabelBytes)), false},
            {"enabled", 'b', "", true},
            {"visible", 'b', "", true}};
}

int DbusMenu::AppendProperties(sd_bus_message* reply, std::int32_t id,
                               const std::vector<std::string>& names) const {
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    for (const Property& property : Properties(id)) {
        if (r < 0)
            return r;
        if (!names.empty() && std::find(names.begin(), names.end(), property.key) == names.end())
            continue;
        r = sd_bus_message_open_container(reply, 'e', "sv");
        if (r >= 0)
            r = sd_bus_message_append(reply, "s", property.key);
        if (r >= 0)
            r = property.type == 's'
                    ? sd_bus_message_append(reply, "v", "s", property.text.c_str())
                    : sd_bus_message_append(reply, "v", "b", static_cast<int>(property.flag));
        if (r >= 0)
            r = sd_bus_message_close_container(reply);
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

int DbusMenu::AppendLayout(sd_bus_message* reply, std::int32_t id, std::int32_t depth,
                           const std::vector<std::string>& names) const {
    int r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
    if (r >= 0)
        r = sd_bus_message_append(reply, "i", id);
    if (r >= 0)
        r = AppendProperties(reply, id, names);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', "v");
    if (id == 0 && depth != 0) {
        for (std::size_t i = 0; i < m_items.size() && r >= 0; ++i) {
            r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
            if (r >= 0)
                r = AppendLayout(reply, static_cast<std::int32_t>(i + 1), depth < 0 ? -1 : depth - 1, names);
            if (r >= 0)
                r = sd_bus_message_close_container(reply);
        }
    }
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    return r;
}

void DbusMenu::Clicked(std::int32_t id, const std::string& eventId) {
    const NotifyIconMenuItem* item = Find(id);
    if (eventId != "clicked" || !item || item->separator || !m_onCommand)
        return;
    const unsigned commandId = item->commandId;
    m_onCommand(commandId);
}

int DbusMenu::OnGetLayout(sd_bus_message* message, void* userdata, sd_bus_error* error) {
    return Guarded([&]() -> int {
        const auto* menu = static_cast<const DbusMenu*>(userdata);
        std::int32_t parent = 0, depth = 0;
        std::vector<std::string> names;
        int r = sd_bus_message_read(message, "ii", &parent, &depth);
        if (r >= 0)
            r = ReadStrings(message, names);
        if (r < 0)
            return r;
        if (parent != 0 && !menu->Find(parent))
            return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "No menu entry %d", parent);
        sd_bus_message* raw = nullptr;
        r = sd_bus_message_new_method_return(message, &raw);
        if (r < 0)
            return r;
        const SdBusMessagePtr reply(raw);
        r = sd_bus_message_append(raw, "u", menu->m_revision);
        if (r >= 0)
            r = menu->AppendLayout(raw, parent, depth, names);
        if (r >= 0)
            r = sd_bus_send(nullptr, raw, nullptr);
        return r < 0 ? r : 1;
    });
}

int DbusMenu::OnGetGroupProperties(sd_bus_message* message, void* userdata, sd_bus_error*) {
    return Guarded([&]() -> int {
        const auto* menu = static_cast<const DbusMenu*>(userdata);
        std::vector<std::int32_t> ids;
        std::vector<std::string> names;
        int r = ReadIds(message, ids);
        if (r >= 0)
            r = ReadStrings(message, names);
        if (r < 0)
            return r;
        if (ids.empty()) {
            for (std::size_t i = 0; i <= menu->m_items.size(); ++i)
                ids.push_back(static_cast<std::int32_t>(i));
        }
        sd_bus_message* raw = nullptr;
        r = sd_bus_message_new_method_return(message, &raw);
        if (r < 0)
            return r;
        const SdBusMessagePtr reply(raw);
        r = sd_bus_message_open_container(raw, 'a', "(ia{sv})");
        for (std::int32_t id : ids) {
            if (r < 0)
                break;
            if (id != 0 && !menu->Find(id))
                continue;
            r = sd_bus_message_open_container(raw, 'r', "ia{sv}");
            if (r >= 0)
                r = sd_bus_message_append(raw, "i", id);
            if (r >= 0)
                r = menu->AppendProperties(raw, id, names);
            if (r >= 0)
                r = sd_bus_message_close_container(raw);
        }
        if (r >= 0)
            r = sd_bus_message_close_container(raw);
        if (r >= 0)
            r = sd_bus_send(nullptr, raw, nullptr);
        return r < 0 ? r : 1;
    });
}

int DbusMenu::OnGetProperty(sd_bus_message* message, void* userdata, sd_bus_error* error) {
    return Guarded([&]() -> int {
        const auto* menu = static_cast<const DbusMenu*>(userdata);
        std::int32_t id = 0;
        const char* name = nullptr;
        const int r = sd_bus_message_read(message, "is", &id, &name);
        if (r < 0)
            return r;
        for (const Property& property : menu->Properties(id)) {
            if (std::strcmp(property.key, name) != 0)
                continue;
            return property.type == 's'
                       ? sd_bus_reply_method_return(message, "v", "s", property.text.c_str())
                       : sd_bus_reply_method_return(message, "v", "b", static_cast<int>(property.flag));
        }
        return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "No property %s on menu entry %d", name,
                                 id);
    });
}

int DbusMenu::OnEvent(sd_bus_message* message, void* userdata, sd_bus_error* error) {
    return Guarded([&]() -> int {
        auto* menu = static_cast<DbusMenu*>(userdata);
        std::int32_t id = 0;
        const char* eventId = nullptr;
        std::uint32_t timestamp = 0;
        int r = sd_bus_message_read(message, "is", &id, &eventId);
        if (r >= 0)
            r = sd_bus_message_skip(message, "v");
        if (r >= 0)
            r = sd_bus_message_read(message, "u", &timestamp);
        if (r < 0)
            return r;
        if (id != 0 && !menu->Find(id))
            return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "No menu entry %d", id);
        const std::string event = eventId;
        // Answer first: the command may end the program, and the host must not wait for a reply
        // that never comes.
        r = sd_bus_reply_method_return(message, "");
        menu->Clicked(id, event);
        return r < 0 ? r : 1;
    });
}

int DbusMenu::OnEventGroup(sd_bus_message* message, void* userdata, sd_bus_error*) {
    return Guarded([&]() -> int {
        auto* menu = static_cast<DbusMenu*>(userdata);
        std::vector<std::pair<std::int32_t, std::string>> events;
        std::vector<std::int32_t> unknown;
        int r = sd_bus_message_enter_container(message, 'a', "(isvu)");
        while (r >= 0 && (r = sd_bus_message_enter_container(message, 'r', "isvu")) > 0) {
            std::int32_t id = 0;
            const char* eventId = nullptr;
            std::uint32_t timestamp = 0;
            r = sd_bus_message_read(message, "is", &id, &eventId);
            if (r >= 0)
                r = sd_bus_message_skip(message, "v");
            if (r >= 0)
                r = sd_bus_message_read(message, "u", &timestamp);
            if (r >= 0)
                r = sd_bus_message_exit_container(message);
            if (r < 0)
                break;
            if (id == 0 || menu->Find(id))
                events.emplace_back(id, eventId);
            else
                unknown.push_back(id);
        }
        if (r >= 0)
            r = sd_bus_message_exit_container(message);
        if (r < 0)
            return r;
        sd_bus_message* raw = nullptr;
        r = sd_bus_message_new_method_return(message, &raw);
        if (r < 0)
            return r;
        const SdBusMessagePtr reply(raw);
        r = sd_bus_message_append_array(raw, 'i', unknown.data(), unknown.size() * sizeof(std::int32_t));
        if (r >= 0)
            r = sd_bus_send(nullptr, raw, nullptr);
        for (const auto& [id, event] : events)
            menu->Clicked(id, event);
        return r < 0 ? r : 1;
    });
}

int DbusMenu::OnAboutToShow(sd_bus_message* message, void*, sd_bus_error*) {
    std::int32_t id = 0;
    const int r = sd_bus_message_read(message, "i", &id);
    if (r < 0)
        return r;
    return sd_bus_reply_method_return(message, "b", 0);
}

int DbusMenu::OnAboutToShowGroup(sd_bus_message* message, void* userdata, sd_bus_error*) {
    return Guarded([&]() -> int {
        const auto* menu = static_cast<const DbusMenu*>(userdata);
        std::vector<std::int32_t> ids;
        int r = ReadIds(message, ids);
        if (r < 0)
            return r;
        std::vector<std::int32_t> unknown;
        for (std::int32_t id : ids) {
            if (id != 0 && !menu->Find(id))
                unknown.push_back(id);
        }
        sd_bus_message* raw = nullptr;
        r = sd_bus_message_new_method_return(message, &raw);
        if (r < 0)
            return r;
        const SdBusMessagePtr reply(raw);
        r = sd_bus_message_append_array(raw, 'i', nullptr, 0);
        if (r >= 0)
            r = sd_bus_message_append_array(raw, 'i', unknown.data(), unknown.size() * sizeof(std::int32_t));
        if (r >= 0)
            r = sd_bus_send(nullptr, raw, nullptr);
        return r < 0 ? r : 1;
    });
}

int DbusMenu::GetVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                         sd_bus_error*) {
    return sd_bus_message_append(reply, "u", static_cast<std::uint32_t>(3));
}

int DbusMenu::GetStringProperty(sd_bus*, const char*, const char*, const char* property,
                                sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", std::strcmp(property, "TextDirection") == 0 ? "ltr" : "normal");
}

int DbusMenu::GetIconThemePath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                               sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
}

} // namespace platform

// The notification icon's context menu on the bus (com.canonical.dbusmenu): the host draws it and
// tells us which entry was clicked. The entries hang flat under the root (id 0) with ids 1, 2, ... in
// display order.
#pragma once

#include "platform/linux/sd_bus_ptr.h"
#include "platform/notify_icon_shell.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

class DbusMenu {
public:
    // onCommand gets the command id of a clicked entry, after the click has been answered.
    explicit DbusMenu(std::function<void(unsigned commandId)> onCommand);
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

    // Publishes the menu at path; false (with a line on standard error) when sd-bus refuses.
    bool Export(sd_bus* bus, const char* path);
    void Unexport();
    // Replaces the entries. A change gives the menu a new revision, and a published menu tells the
    // host to reload it; entries that only changed their labels are also announced with the new labels.
    // The same entries again change nothing.
    void SetItems(std::vector<NotifyIconMenuItem> items);

private:
    struct Property;

    const NotifyIconMenuItem* Find(std::int32_t id) const;
    std::vector<Property> Properties(std::int32_t id) const;
    int AppendProperties(sd_bus_message* reply, std::int32_t id, const std::vector<std::string>& names) const;
    int AppendLayout(sd_bus_message* reply, std::int32_t id, std::int32_t depth,
                     const std::vector<std::string>& names) const;
    void Clicked(std::int32_t id, const std::string& eventId);
    int EmitLabels(const std::vector<std::int32_t>& ids) const;

    static const sd_bus_vtable kVtable[];
    static int OnGetLayout(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int OnGetGroupProperties(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int OnGetProperty(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int OnEvent(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int OnEventGroup(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int OnAboutToShow(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int OnAboutToShowGroup(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int GetVersion(sd_bus* bus, const char* path, const char* interface, const char* property,
                          sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static int GetStringProperty(sd_bus* bus, const char* path, const char* interface, const char* property,
                                 sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static int GetIconThemePath(sd_bus* bus, const char* path, const char* interface, const char* property,
                                sd_bus_message* reply, void* userdata, sd_bus_error* error);

    std::function<void(unsigned)> m_onCommand;
    std::vector<NotifyIconMenuItem> m_items;
    std::uint32_t m_revision = 1;
    sd_bus* m_bus = nullptr;
    std::string m_path;
    SdBusSlotPtr m_slot;
};

} // namespace platform

// The tray icon's context menu table. "Preferences" comes first: it is the default entry, which a
// primary click on the icon runs. The pause entry's text here is only its first label.
#include "resources/tray_menu.h"

#include "resources/resource.h"

namespace {

struct MenuEntry {
    unsigned commandId; // 0 for a separator
    const char* text;
};

constexpr MenuEntry kTrayMenu[] = {
    {ID_TRAY_PREFERENCES, "Preferences"},
    {ID_TRAY_STATUS, "Status"},
    {ID_TRAY_LAUNCH_FOLDER, "Launch Shared Folder"},
    {0, ""},
    {ID_TRAY_PAUSE, "Pause synchronization"},
    {ID_TRAY_EXIT, "Exit"},
};

} // namespace

std::optional<std::vector<platform::NotifyIconMenuItem>> LoadMenuResource(unsigned resourceId) {
    if (resourceId != IDR_TRAYMENU)
        return std::nullopt;
    std::vector<platform::NotifyIconMenuItem> items;
    for (const MenuEntry& entry : kTrayMenu)
        items.push_back({entry.commandId, entry.text, entry.commandId == 0});
    return items;
}

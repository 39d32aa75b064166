// The tray icon's context menu (menu resource 130): the entries of its one pop-up in display order.
#pragma once

#include "platform/notify_icon_shell.h"

#include <optional>
#include <vector>

// The pop-up of the menu resource with this id; nullopt when the program has no such menu.
std::optional<std::vector<platform::NotifyIconMenuItem>> LoadMenuResource(unsigned resourceId);

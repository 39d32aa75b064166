// The program's icon groups (132 idle, 133 needs credentials, 136 error, 137 to 140 the animation
// frames): a globe on a small stand, the state shown by a red badge. Drawn in code at each size so
// small sizes stay crisp, and exported as SVG for the icon theme from the same shapes.
#pragma once

#include "platform/notify_icon_shell.h"

#include <memory>
#include <optional>
#include <string>

// The sizes rendered for the tray hosts, in pixels.
inline constexpr int kIconSizes[] = {16, 22, 24, 32, 48};

// The icon group at every size of kIconSizes with its theme name; null when no icon has this id.
std::shared_ptr<const platform::NotifyIconImage> LoadIconResource(unsigned resourceId);

// One size of an icon group; nullopt when no icon has this id or the size is not positive.
std::optional<platform::IconPixmap> RenderIconResource(unsigned resourceId, int sizePx);

// The name under which the icon is installed in the hicolor theme; null when no icon has this id.
const char* IconResourceThemeName(unsigned resourceId);

// The icon as a scalable SVG document, the same drawing as the 48-pixel rendering.
std::optional<std::string> IconResourceSvg(unsigned resourceId);

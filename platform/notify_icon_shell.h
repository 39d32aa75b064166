// The desktop's notification area, reached with one icon record at a time: add, modify or delete the
// record, and hear back about clicks, menu choices and a restarted tray host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// One square-or-not picture: width * height pixels, rows top to bottom, four bytes per pixel in the
// order A, R, G, B (not premultiplied), which is the byte order the tray hosts read.
struct IconPixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
};

// A picture as hosts take it: a name from the icon theme (used when the host can find it) and the
// same picture at several sizes (used otherwise).
struct NotifyIconImage {
    std::string themeName;
    std::vector<IconPixmap> pixmaps;
};

// Which members of a record a call carries; the values are those of the desktop call it mirrors.
enum NotifyIconMember : unsigned {
    kNotifyIconMessage = 0x01,
    kNotifyIconIcon = 0x02,
    kNotifyIconTip = 0x04,
    kNotifyIconState = 0x08,
    kNotifyIconInfo = 0x10,
};

// Balloon icon flags.
enum NotifyIconBalloonIcon : unsigned {
    kBalloonIconNone = 0,
    kBalloonIconInfo = 1,
    kBalloonIconWarning = 2,
    kBalloonIconError = 3,
};

inline constexpr std::size_t kNotifyIconTipBytes = 128;      // 127 bytes of text and the NUL
inline constexpr std::size_t kNotifyIconTipBodyBytes = 512;  // the tooltip's body, with the NUL
inline constexpr std::size_t kNotifyIconInfoBytes = 256;     // balloon text
inline constexpr std::size_t kNotifyIconInfoTitleBytes = 64; // balloon title

// Everything the shell is told about the icon. Texts are UTF-8 and already cut to their fields.
struct NotifyIconRecord {
    unsigned id = 0;
    std::shared_ptr<const NotifyIconImage> icon;
    std::string tooltip;
    // Shown under the tooltip by hosts that have room for more than a title; it goes with the tip
    // member. Empty: the title alone.
    std::string tooltipBody;
    bool hidden = false; // the state member
    std::string balloonText;
    std::string balloonTitle;
    unsigned balloonTimeoutMs = 0;
    unsigned balloonIconFlags = kBalloonIconNone;
};

// One entry of the icon's context menu, in display order; a separator has no command.
struct NotifyIconMenuItem {
    unsigned commandId = 0;
    std::string label;
    bool separator = false;

    friend bool operator==(const NotifyIconMenuItem&, const NotifyIconMenuItem&) = default;
};

struct NotifyIconCallbacks {
    // The user's primary action on the icon (a click on most hosts).
    std::function<void(unsigned iconId)> onActivate;
    // The user chose a menu entry.
    std::function<void(unsigned iconId, unsigned commandId)> onMenuCommand;
    // A tray host (re)appeared and knows nothing of our icon yet.
    std::function<void()> onHostRestart;
};

// All calls and callbacks happen on the thread that runs the message loop the shell belongs to.
class NotifyIconShell {
public:
    virtual ~NotifyIconShell() = default;

    // The desktop can show notification icons at all.
    virtual bool Enabled() const = 0;
    // Hiding without removing (the state member) and balloons are available.
    virtual bool SupportsStateAndBalloons() const = 0;

    // Each returns whether the shell accepted the call. Add shows the record's picture and tooltip;
    // the state is taken only when the members include it, and a balloon only with kNotifyIconInfo.
    // Modify changes just the members named. Adding a record the shell already shows updates it.
    virtual bool Add(const NotifyIconRecord& record, unsigned members) = 0;
    virtual bool Modify(const NotifyIconRecord& record, unsigned members) = 0;
    virtual bool Delete(unsigned id) = 0;

    // The menu the host shows for the icon; it may be set before or after Add. Setting it again replaces
    // it, and a host that already read the menu is told.
    virtual void SetMenu(std::vector<NotifyIconMenuItem> items) = 0;
    virtual void SetCallbacks(NotifyIconCallbacks callbacks) = 0;
};

} // namespace platform

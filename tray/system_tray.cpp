// The notification icon's flags and their effects: what is sent to the shell, what is only recorded
// while the icon is hidden, the animation timer, and the commands passed on to the main window.
#include "tray/system_tray.h"

#include "resources/icon_art.h"
#include "resources/tray_menu.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace {

constexpr std::size_t kMaxTipBytes = platform::kNotifyIconTipBytes - 1;
constexpr std::size_t kMaxInfoBytes = platform::kNotifyIconInfoBytes - 1;
constexpr std::size_t kMaxInfoTitleBytes = platform::kNotifyIconInfoTitleBytes - 1;
// As the desktop's own timers: a shorter period would only burn the processor.
constexpr unsigned kMinimumTimerMs = 10;

// At most maxBytes of the text (up to its first NUL), never ending inside a UTF-8 character: the
// desktop refuses text that does.
std::string CutText(const std::string& text, std::size_t maxBytes) {
    std::string cut = text.substr(0, text.find('\0'));
    if (cut.size() <= maxBytes)
        return cut;
    std::size_t end = maxBytes;
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0u) == 0x80u; ++back)
        --end;
    if ((static_cast<unsigned char>(cut[end]) & 0xC0u) == 0x80u)
        end = maxBytes; // not UTF-8 after all: keep the bytes
    cut.resize(end);
    return cut;
}

std::string CutText(const char* text, std::size_t maxBytes) {
    return text ? CutText(std::string(text), maxBytes) : "";
}

} // namespace

CSystemTray::CSystemTray(platform::MessageLoop& loop, platform::NotifyIconShell& shell, MonotonicClock now)
    : m_loop(loop), m_shell(shell), m_now(std::move(now)), m_owner(std::this_thread::get_id()),
      m_self(std::make_shared<CSystemTray*>(this)), m_bNewerShell(shell.SupportsStateAndBalloons()) {
    m_shell.SetCallbacks({
        [this](unsigned iconId) { HandleTrayNotification(iconId, TrayNotification::Activate); },
        [this](unsigned iconId, unsigned commandId) {
            HandleTrayNotification(iconId, TrayNotification::MenuCommand, commandId);
        },
        [this] { OnTaskbarCreated(); },
    });
}

CSystemTray::~CSystemTray() {
    m_self.reset();
    RemoveIcon();
    m_IconList.clear();
    if (m_uIDTimer)
        m_loop.KillTimer(m_uIDTimer);
    m_shell.SetCallbacks({});
}

template <typename Call> bool CSystemTray::Forward(Call call) {
    const std::weak_ptr<CSystemTray*> weak = m_self;
    m_loop.Post([weak, call = std::move(call)]() mutable {
        if (const std::shared_ptr<CSystemTray*> self = weak.lock())
            call(**self);
    });
    return true;
}

bool CSystemTray::Create(const char* tooltip, HICON icon, unsigned iconId, bool startHidden,
                         const char* balloonText, const char* balloonTitle, unsigned balloonIconFlags,
                         unsigned balloonTimeoutSeconds) {
    m_bEnabled = m_shell.Enabled();
    if (!m_bEnabled)
        return false;

    // The host shows the menu itself, so it is handed over before the icon appears.
    m_bMenuSent = SendMenu(iconId);

    m_tnd.id = iconId;
    m_tnd.icon = std::move(icon);
    m_tnd.tooltip = CutText(tooltip, kMaxTipBytes);
    unsigned flags = platform::kNotifyIconMessage | platform::kNotifyIconIcon | platform::kNotifyIconTip;

    const bool withBalloon = m_bNewerShell && balloonText;
    if (withBalloon) {
        flags |= platform::kNotifyIconInfo;
        m_tnd.balloonText = CutText(balloonText, kMaxInfoBytes);
        m_tnd.balloonTitle = CutText(balloonTitle, kMaxInfoTitleBytes);
        m_tnd.balloonTimeoutMs = balloonTimeoutSeconds * 1000u;
        m_tnd.balloonIconFlags = balloonIconFlags;
    }

    m_bHidden = startHidden;
    if (m_bNewerShell && startHidden) {
        flags = platform::kNotifyIconState;
        m_tnd.hidden = true;
    }
    m_uCreationFlags = flags;

    bool result = true;
    if (!startHidden || m_bNewerShell) {
        result = m_shell.Add(m_tnd, flags);
        m_bRemoved = m_bReAddPending = !result;
        // An icon added in the hidden state stays hidden until ShowIcon, so ShowIcon can show it.
        m_bHidden = !result || startHidden;
    }

    if (withBalloon)
        m_tnd.balloonText.clear();
    return result;
}

HICON CSystemTray::LoadIcon(unsigned resourceId) const {
    {
        std::lock_guard lock(m_csIcons);
        if (const auto it = m_loadedIcons.find(resourceId); it != m_loadedIcons.end())
            return it->second;
    }
    // Drawn outside the lock: two threads may draw the same icon once each, which is harmless.
    HICON icon = LoadIconResource(resourceId);
    if (icon) {
        std::lock_guard lock(m_csIcons);
        m_loadedIcons.emplace(resourceId, icon);
    }
    return icon;
}

bool CSystemTray::SetIcon(unsigned resourceId) {
    HICON icon = LoadIcon(resourceId);
    if (!icon)
        return false;
    return SetIcon(std::move(icon));
}

bool CSystemTray::SetIcon(HICON icon) {
    if (!OnLoopThread())
        return Forward(
            [icon = std::move(icon)](CSystemTray& tray) mutable { tray.SetIcon(std::move(icon)); });
    if (!m_bEnabled)
        return false;
    m_tnd.icon = std::move(icon);
    if (m_bHidden)
        return true;
    return m_shell.Modify(m_tnd, platform::kNotifyIconIcon);
}

bool CSystemTray::SetTooltip(const std::string& text) {
    if (!OnLoopThread())
        return Forward([text](CSystemTray& tray) { tray.SetTooltip(text); });
    if (!m_bEnabled)
        return false;
    m_tnd.tooltip = CutText(text, kMaxTipBytes);
    if (m_bHidden)
        return true;
    return m_shell.Modify(m_tnd, platform::kNotifyIconTip);
}

bool CSystemTray::SetTooltipBody(const std::string& text) {
    if (!OnLoopThread())
        return Forward([text](CSystemTray& tray) { tray.SetTooltipBody(text); });
    if (!m_bEnabled)
        return false;
    std::string body = CutText(text, platform::kNotifyIconTipBodyBytes - 1);
    if (body == m_tnd.tooltipBody)
        return true;
    m_tnd.tooltipBody = std::move(body);
    if (m_bHidden)
        return true;
    return m_shell.Modify(m_tnd, platform::kNotifyIconTip);
}

std::string CSystemTray::GetTooltipText() const {
    return m_bEnabled ? m_tnd.tooltip : std::string();
}

bool CSystemTray::ShowBalloon(const char* text, const char* title, unsigned iconFlags,
                              unsigned timeoutSeconds) {
    if (!m_bNewerShell)
        return false;
    m_tnd.balloonText = CutText(text, kMaxInfoBytes);
    m_tnd.balloonTitle = CutText(title, kMaxInfoTitleBytes);
    m_tnd.balloonIconFlags = iconFlags;
    const unsigned long long ms = static_cast<unsigned long long>(timeoutSeconds) * 1000u;
    m_tnd.balloonTimeoutMs =
        static_cast<unsigned>(std::min<unsigned long long>(ms, std::numeric_limits<unsigned>::max()));
    const bool result = m_shell.Modify(m_tnd, platform::kNotifyIconInfo);
    // Later changes to the record must not bring the balloon back.
    m_tnd.balloonText.clear();
    return result;
}

std::optional<std::vector<HICON>> CSystemTray::LoadIconList(unsigned firstResourceId,
                                                            unsigned lastResourceId) const {
    try {
        std::vector<HICON> frames;
        // Every id gets a place, even one without an icon, so the frames keep their positions.
        for (unsigned id = firstResourceId;; ++id) {
            frames.push_back(LoadIcon(id));
            if (id == lastResourceId)
                break;
        }
        return frames;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

bool CSystemTray::SetIconList(unsigned firstResourceId, unsigned lastResourceId) {
    if (firstResourceId > lastResourceId)
        return false; // the list stays as it was
    // Loaded on the calling thread, so the loop thread does not pay for drawing. Out of memory, the
    // list is emptied.
    std::optional<std::vector<HICON>> frames = LoadIconList(firstResourceId, lastResourceId);
    const bool loaded = frames.has_value();
    std::vector<HICON> list = loaded ? std::move(*frames) : std::vector<HICON>{};
    if (!OnLoopThread())
        Forward([list = std::move(list)](CSystemTray& tray) mutable { tray.ApplyIconList(std::move(list)); });
    else
        ApplyIconList(std::move(list));
    return loaded;
}

void CSystemTray::ApplyIconList(std::vector<HICON> frames) {
    m_IconList = std::move(frames);
}

bool CSystemTray::StartAnimation(unsigned delayMs, unsigned limitSeconds) {
    if (!OnLoopThread())
        return Forward(
            [delayMs, limitSeconds](CSystemTray& tray) { tray.StartAnimation(delayMs, limitSeconds); });
    if (m_IconList.empty())
        return false;
    StopAnimation();
    m_nCurrentIcon = 0;
    m_StartTime = m_now();
    m_nAnimationPeriod = limitSeconds;
    m_hSavedIcon = GetIcon();
    m_loop.SetTimer(kAnimationTimerId, std::chrono::milliseconds(std::max(delayMs, kMinimumTimerMs)),
                    [this] { OnTimer(kAnimationTimerId); });
    m_uIDTimer = kAnimationTimerId;
    return true;
}

void CSystemTray::OnTimer(unsigned timerId) {
    if (timerId != m_uIDTimer)
        return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(m_now() - m_StartTime).count();
    if (m_nAnimationPeriod != 0 && elapsed >= 0 &&
        static_cast<unsigned long long>(elapsed) > static_cast<unsigned long long>(m_nAnimationPeriod)) {
        StopAnimation();
        return;
    }
    StepAnimation();
}

bool CSystemTray::StepAnimation() {
    if (m_IconList.empty())
        return false;
    if (++m_nCurrentIcon >= m_IconList.size())
        m_nCurrentIcon = 0;
    return SetIcon(m_IconList[m_nCurrentIcon]);
}

bool CSystemTray::StopAnimation() {
    if (!OnLoopThread())
        return Forward([](CSystemTray& tray) { tray.StopAnimation(); });
    bool killed = false;
    if (m_uIDTimer)
        killed = m_loop.KillTimer(m_uIDTimer);
    m_uIDTimer = 0;
    if (m_hSavedIcon)
        SetIcon(m_hSavedIcon);
    m_hSavedIcon.reset();
    return killed;
}

HICON CSystemTray::GetIcon() const {
    return m_bEnabled ? m_tnd.icon : nullptr;
}

bool CSystemTray::RemoveIcon() {
    m_bReAddPending = false;
    if (!m_bEnabled || m_bRemoved)
        return true;
    if (m_shell.Delete(m_tnd.id)) {
        m_bRemoved = true;
        m_bHidden = true;
    }
    return m_bRemoved;
}

bool CSystemTray::AddIcon() {
    if (!m_bRemoved)
        RemoveIcon();
    if (m_bEnabled) {
        if (!m_shell.Add(m_tnd, platform::kNotifyIconMessage | platform::kNotifyIconIcon |
                                    platform::kNotifyIconTip)) {
            m_bReAddPending = true;
            return false;
        }
        m_tnd.hidden = false;
        m_bHidden = false;
        m_bRemoved = false;
    }
    return !m_bRemoved;
}

bool CSystemTray::HideIcon() {
    if (!m_bEnabled || m_bRemoved || m_bHidden)
        return true;
    if (m_bNewerShell) {
        m_tnd.hidden = true;
        m_bHidden = m_shell.Modify(m_tnd, platform::kNotifyIconState);
        if (!m_bHidden)
            m_tnd.hidden = false;
    } else {
        RemoveIcon();
    }
    return m_bHidden;
}

bool CSystemTray::ShowIcon() {
    if (m_bRemoved)
        return AddIcon();
    if (!m_bHidden)
        return true;
    if (m_bNewerShell) {
        // The picture and tooltip recorded while hidden come along, so they show with the icon.
        m_tnd.hidden = false;
        m_shell.Modify(m_tnd,
                       platform::kNotifyIconState | platform::kNotifyIconIcon | platform::kNotifyIconTip);
        m_bHidden = false;
    } else {
        AddIcon();
    }
    return !m_bHidden;
}

bool CSystemTray::ReAddIcon() {
    RemoveIcon();
    return AddIcon();
}

int CSystemTray::OnTaskbarCreated() {
    m_bReAddPending = true;
    RestorePendingIcon();
    return 0;
}

void CSystemTray::RestorePendingIcon() {
    if (!m_bReAddPending || m_bHidden)
        return;
    // The record as it is now: the picture and tooltip of this moment, not those of creation.
    const bool added = m_shell.Add(m_tnd, m_uCreationFlags);
    m_bHidden = m_bReAddPending = !added;
}

void CSystemTray::SetMenuItemText(unsigned commandId, const std::string& text) {
    if (!OnLoopThread()) {
        Forward([commandId, text](CSystemTray& tray) { tray.SetMenuItemText(commandId, text); });
        return;
    }
    const auto [it, added] = m_menuTexts.try_emplace(commandId, text);
    if (!added) {
        // The program may set the same label on every cycle; the host is only bothered by a change.
        if (it->second == text)
            return;
        it->second = text;
    }
    if (!m_bMenuSent)
        return; // Create hands the label over with the menu
    const std::optional<std::vector<platform::NotifyIconMenuItem>> menu = LoadMenuResource(m_tnd.id);
    if (menu && std::any_of(menu->begin(), menu->end(), [commandId](const auto& item) {
            return !item.separator && item.commandId == commandId;
        }))
        SendMenu(m_tnd.id);
}

std::optional<std::vector<platform::NotifyIconMenuItem>> CSystemTray::LoadMenu(unsigned menuId) const {
    std::optional<std::vector<platform::NotifyIconMenuItem>> menu = LoadMenuResource(menuId);
    if (!menu)
        return std::nullopt;
    for (platform::NotifyIconMenuItem& item : *menu) {
        if (const auto it = m_menuTexts.find(item.commandId); !item.separator && it != m_menuTexts.end())
            item.label = it->second;
    }
    return menu;
}

// The whole menu goes each time: the shell works out what changed and tells the host.
bool CSystemTray::SendMenu(unsigned menuId) {
    std::optional<std::vector<platform::NotifyIconMenuItem>> menu = LoadMenu(menuId);
    if (!menu)
        return false;
    PrepareMenu(*menu);
    m_shell.SetMenu(std::move(*menu));
    return true;
}

std::optional<unsigned> CSystemTray::DefaultCommand() const {
    if (!m_DefaultMenuItemByPos)
        return m_DefaultMenuItemID;
    std::optional<std::vector<platform::NotifyIconMenuItem>> menu = LoadMenuResource(m_tnd.id);
    if (!menu)
        return std::nullopt;
    if (m_DefaultMenuItemID >= menu->size() || (*menu)[m_DefaultMenuItemID].separator)
        return 0u; // a position that holds no command runs nothing
    return (*menu)[m_DefaultMenuItemID].commandId;
}

void CSystemTray::PostCommand(unsigned commandId) {
    m_loop.Post([target = m_target, commandId] { target(commandId); });
}

int CSystemTray::HandleTrayNotification(unsigned iconId, TrayNotification what, unsigned commandId) {
    if (iconId != m_tnd.id)
        return 0;
    if (!m_target)
        return 0;
    switch (what) {
    case TrayNotification::Activate: {
        const std::optional<unsigned> command = DefaultCommand();
        if (!command)
            return 0;
        if (*command != 0)
            PostCommand(*command);
        return 1;
    }
    case TrayNotification::MenuCommand: {
        std::optional<std::vector<platform::NotifyIconMenuItem>> menu = LoadMenuResource(m_tnd.id);
        if (!menu)
            return 0;
        // Only the menu's own commands reach the window; 0 means the menu closed without a choice.
        const bool known = std::any_of(menu->begin(), menu->end(), [commandId](const auto& item) {
            return !item.separator && item.commandId == commandId;
        });
        if (commandId != 0 && known)
            PostCommand(commandId);
        return 1;
    }
    case TrayNotification::Other:
        break;
    }
    return 1;
}

void CSystemTray::PrepareMenu(std::vector<platform::NotifyIconMenuItem>&) {}

bool CSystemTray::SetDefaultMenuItem(unsigned item, bool byPosition) {
    if (m_DefaultMenuItemID == item && m_DefaultMenuItemByPos == byPosition)
        return true;
    m_DefaultMenuItemID = item;
    m_DefaultMenuItemByPos = byPosition;
    // The menu is only checked here: a host draws no default entry, the primary click runs it.
    return LoadMenuResource(m_tnd.id).has_value();
}

void CSystemTray::GetDefaultMenuItem(unsigned& item, bool& byPosition) const {
    item = m_DefaultMenuItemID;
    byPosition = m_DefaultMenuItemByPos;
}

bool CSystemTray::SetTargetWindow(CommandTarget target) {
    m_target = std::move(target);
    return true;
}

// Loading, validating, importing and saving the three settings: user name, password and folder.
#include "app/client_dlg.h"

#include "platform/cookie_store.h"
#include "platform/environment.h"
#include "platform/message_loop.h"
#include "platform/registry.h"
#include "resources/resource.h"
#include "sync/folder_helpers.h"
#include "tray/system_tray.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint32_t kRegistryBufferSize = 260;
constexpr std::uint32_t kCookieBufferSize = 57; // 56 offered to the store, the last always a NUL
constexpr unsigned kPreferencesPauseTimerId = 2;
constexpr std::chrono::milliseconds kPreferencesPause{500};

void RemoveAll(std::string& text, const std::string& what) {
    for (std::string::size_type at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

} // namespace

std::optional<std::string> CClientDlg::ReadRegistryValue(const char* name) const {
    std::array<char, kRegistryBufferSize> buffer{};
    std::uint32_t size = kRegistryBufferSize;
    if (m_services.registry.Query(name, buffer.data(), size) != platform::Registry::QueryResult::Ok ||
        size == 0 || size > kRegistryBufferSize)
        return std::nullopt;
    // The bytes are taken as a NUL-terminated text, whatever was stored after a NUL.
    return std::string(buffer.data(), strnlen(buffer.data(), size));
}

bool CClientDlg::LoadStoredSettings() {
    platform::Registry& registry = m_services.registry;
    {
        // The whole read under the settings lock, as a save from a preferences form posted meanwhile
        // holds it for its whole write: the two never interleave on the key.
        std::lock_guard<std::mutex> lock(m_csSettings);
        if (!registry.Open(false)) {
            // A settings file that exists but cannot be used is worth a line; nothing is
            // overwritten until the user saves new settings.
            if (const std::string error = registry.LastError(); !error.empty())
                std::fprintf(stderr, "velmora: settings not loaded: %s\n", error.c_str());
            return false;
        }
        // Older settings have no Paused value: not paused.
        if (const std::optional<std::string> paused = ReadRegistryValue("Paused")) {
            m_bPausedStored = true;
            m_bPaused = *paused == "1";
        }
        // Each value read is kept even when a later one is missing.
        const std::pair<const char*, std::string*> values[] = {
            {"Username", &m_strUsername}, {"Password", &m_strPassword}, {"Directory", &m_strDirectory}};
        for (const auto& [name, field] : values) {
            std::optional<std::string> value = ReadRegistryValue(name);
            if (!value) {
                registry.Close();
                return false;
            }
            *field = std::move(*value);
        }
        registry.Close();
    }

    std::string directory;
    bool haveAccount = false;
    {
        std::lock_guard<std::mutex> lock(m_csSettings);
        directory = m_strDirectory;
        haveAccount = !m_strPassword.empty() && !m_strUsername.empty();
    }
    const bool directoryExists = DirectoryExists(m_services.files, directory);
    if (directoryExists && haveAccount) {
        StartPolling();
        return true;
    }
    if (directoryExists) {
        OpenSitePage(kPageInvalidAccount);
        Log("Username or password invalid");
    } else {
        OpenSitePage(kPageInvalidDirectory);
        Log("Registry settings invalid");
    }
    return false;
}

void CClientDlg::LoadSettings() {
    const bool loaded = LoadStoredSettings();
    // The menu offers to resume from the start, however much of the settings could be used: offering
    // to pause a paused client would resume it.
    if (m_bPaused && m_pTray)
        m_pTray->SetMenuItemText(ID_TRAY_PAUSE, "Resume synchronization");
    if (loaded)
        return;

    std::string directory;
    {
        std::lock_guard<std::mutex> lock(m_csSettings);
        directory = m_strDirectory;
    }
    if (!DirectoryExists(m_services.files, directory)) {
        const std::optional<std::string> desktop = m_services.environment.DesktopDirectory();
        if (desktop && !desktop->empty() && desktop->size() <= 255) {
            directory = *desktop + "/Velmora";
            {
                std::lock_guard<std::mutex> lock(m_csSettings);
                m_strDirectory = directory;
            }
            CreateDirectoryPath(m_services.files, directory);
        }
    }

    const std::string siteRoot = m_services.site.Base() + "/";
    std::array<char, kCookieBufferSize> cookie{};
    std::uint32_t size = kCookieBufferSize - 1;
    if (m_services.cookies.GetCookie(siteRoot, "uname", cookie.data(), size)) {
        cookie[kCookieBufferSize - 1] = '\0';
        std::string username(cookie.data());
        RemoveAll(username, "uname=");
        {
            std::lock_guard<std::mutex> lock(m_csSettings);
            m_strUsername = username;
        }
        cookie.fill('\0');
        size = kCookieBufferSize - 1;
        if (m_services.cookies.GetCookie(siteRoot, "pass", cookie.data(), size)) {
            cookie[kCookieBufferSize - 1] = '\0';
            std::string password(cookie.data());
            RemoveAll(password, "pass=");
            {
                std::lock_guard<std::mutex> lock(m_csSettings);
                m_strPassword = password;
            }
            SaveSettings();
            StartPolling();
            OpenSitePage(kPageDemo);
            return;
        }
    }

    Log("User configuration not set, launching preferences page");
    // The page is opened after a pause without blocking the main thread.
    m_services.loop.SetTimer(kPreferencesPauseTimerId, kPreferencesPause, [this] {
        m_services.loop.KillTimer(kPreferencesPauseTimerId);
        OnPreferences();
    });
}

HRESULT CClientDlg::SaveSettings() {
    std::lock_guard<std::mutex> lock(m_csSettings);
    platform::Registry& registry = m_services.registry;
    if (!registry.Open(false) && !registry.Open(true))
        return E_FAIL;
    const std::pair<const char*, const std::string*> values[] = {
        {"Username", &m_strUsername}, {"Password", &m_strPassword}, {"Directory", &m_strDirectory}};
    for (const auto& [name, value] : values) {
        if (value->size() >= UINT32_MAX ||
            !registry.Set(name, value->c_str(), static_cast<std::uint32_t>(value->size() + 1))) {
            registry.Close();
            return E_FAIL;
        }
    }
    // Written once the user has paused, so that settings never paused keep their three values only.
    if (m_bPaused || m_bPausedStored) {
        if (!registry.Set("Paused", m_bPaused ? "1" : "0", 2)) {
            registry.Close();
            return E_FAIL;
        }
        m_bPausedStored = true;
    }
    if (!registry.Close()) {
        std::fprintf(stderr, "velmora: settings not saved: %s\n", registry.LastError().c_str());
        return E_FAIL;
    }
    return S_OK;
}

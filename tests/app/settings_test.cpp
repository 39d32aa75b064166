// Loading, validating, importing and saving the settings: every outcome of a start.
#include "tests/app/app_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

namespace {

using apptest::HubFixture;

// Every field has a default, so a case names only what it sets.
struct StoredValues {
    // An empty optional means no registry value of that name is stored at all. An engaged one
    // holding "" stores an empty string, which is a different case.
    std::optional<std::string> username{}, password{}, directory{};
};

// One start of the hub: what the registry and the cookies hold before LoadSettings, and what
// LoadSettings must leave in the timers, the shell, the log, memory and the registry.
struct LoadCase {
    const char* name;
    // The placeholders are turned into paths under the fixture's own home inside the test, so
    // every case gets fresh folders.
    StoredValues stored{}; // "$SYNC": an existing folder; "$GONE": a missing one
    std::map<std::string, std::string> cookies{};
    bool polling = false; // StartPolling ran
    std::vector<std::string> pages{};
    std::vector<std::string> log{};                  // in order, without stamps
    std::string username{}, password{}, directory{}; // in memory afterwards ("$DEFAULT": desktop folder)
    bool saved = false;                              // the three values were written
};

// The limits are traced here. "uname=" is 6 bytes, so 49 more make a 55-byte cookie text, which is
// read, and 50 more make 56, which counts as missing. A stored name of 259 characters is read; one
// of 260 is not, and the settings count as not set. A deleted folder still falls back to the
// desktop folder when cookies supply the account, and that fallback is saved with it.
const LoadCase kLoadCases[] = {
    {.name = "valid stored settings start polling and open nothing",
     .stored = {.username = "ann%40example.com", .password = "pw", .directory = "$SYNC"},
     .polling = true,
     .log = {"Starting polling thread"},
     .username = "ann%40example.com",
     .password = "pw",
     .directory = "$SYNC"},
    {.name = "no key and no cookies asks for preferences",
     .log = {"User configuration not set, launching preferences page"},
     .directory = "$DEFAULT"},
    {.name = "both cookies are imported, saved and start polling",
     .cookies = {{"uname", "uname=bob"}, {"pass", "pass=s3cret"}},
     .polling = true,
     .pages = {"/demo_5-6.aspx"},
     .log = {"Starting polling thread"},
     .username = "bob",
     .password = "s3cret",
     .directory = "$DEFAULT",
     .saved = true},
    {.name = "only the user name cookie replaces the name and asks for preferences",
     .cookies = {{"uname", "uname=bob"}},
     .log = {"User configuration not set, launching preferences page"},
     .username = "bob",
     .directory = "$DEFAULT"},
    {.name = "an empty stored password opens the invalid-account page",
     .stored = {.username = "ann", .password = "", .directory = "$SYNC"},
     .pages = {"/msg_invalidaccount.aspx"},
     .log = {"Username or password invalid", "User configuration not set, launching preferences page"},
     .username = "ann",
     .directory = "$SYNC"},
    {.name = "a deleted folder opens the invalid-directory page and falls back to the desktop folder",
     .stored = {.username = "ann", .password = "pw", .directory = "$GONE"},
     .cookies = {{"uname", "uname=bob"}, {"pass", "pass=x"}},
     .polling = true,
     .pages = {"/msg_invaliddirectory.aspx", "/demo_5-6.aspx"},
     .log = {"Registry settings invalid", "Starting polling thread"},
     .username = "bob",
     .password = "x",
     .directory = "$DEFAULT",
     .saved = true},
    {.name = "a missing password value stops the read but keeps the name",
     .stored = {.username = "ann", .directory = "$SYNC"}, // no password value
     .log = {"User configuration not set, launching preferences page"},
     .username = "ann",
     .directory = "$DEFAULT"},
    {.name = "a 259-character name is read",
     .stored = {.username = std::string(259, 'n'), .password = "pw", .directory = "$SYNC"},
     .polling = true,
     .log = {"Starting polling thread"},
     .username = std::string(259, 'n'),
     .password = "pw",
     .directory = "$SYNC"},
    {.name = "a 260-character name does not fit and counts as not set",
     .stored = {.username = std::string(260, 'n'), .password = "pw", .directory = "$SYNC"},
     .log = {"User configuration not set, launching preferences page"},
     .directory = "$DEFAULT"},
    {.name = "a cookie text of 56 bytes or more counts as missing",
     .cookies = {{"uname", "uname=" + std::string(50, 'u')}, {"pass", "pass=x"}},
     .log = {"User configuration not set, launching preferences page"},
     .directory = "$DEFAULT"},
    {.name = "a cookie text of 55 bytes is read",
     .cookies = {{"uname", "uname=" + std::string(49, 'u')}, {"pass", "pass=x"}},
     .polling = true,
     .pages = {"/demo_5-6.aspx"},
     .log = {"Starting polling thread"},
     .username = std::string(49, 'u'),
     .password = "x",
     .directory = "$DEFAULT",
     .saved = true},
};

// Each case builds a fresh fixture and creates "sync" under its home. This way "$SYNC" names an
// existing folder and "$GONE" a missing one.
TEST(LoadSettings, OutcomesOfAStart) {
    for (const LoadCase& c : kLoadCases) {
        SCOPED_TRACE(c.name);
        HubFixture hub;
        const std::string sync = hub.home.Join("sync");
        std::filesystem::create_directory(sync);
        // The lambda returns any other string unchanged. That lets it expand stored values and
        // expected values alike.
        auto expand = [&](const std::string& value) {
            if (value == "$SYNC")
                return sync;
            if (value == "$GONE")
                return hub.home.Join("gone");
            if (value == "$DEFAULT")
                return hub.DefaultFolder();
            return value;
        };
        // A value is stored only when the case sets it, so a missing value and an empty one stay
        // distinct.
        if (c.stored.username)
            hub.registry.Store("Username", expand(*c.stored.username));
        if (c.stored.password)
            hub.registry.Store("Password", expand(*c.stored.password));
        if (c.stored.directory)
            hub.registry.Store("Directory", expand(*c.stored.directory));
        for (const auto& [name, text] : c.cookies)
            hub.cookies.Set(name, text);

        hub.dlg->LoadSettings();

        // Polling counts as started exactly when the polling timer has a period.
        EXPECT_EQ(hub.loop.TimerPeriod(kPollingTimerId).has_value(), c.polling);
        std::vector<std::string> pages;
        // Page turns each path into the full site URL, and the shell must have opened those URLs
        // in this order.
        for (const std::string& page : c.pages)
            pages.push_back(hub.Page(page.c_str()));
        EXPECT_EQ(hub.shell.Targets(), pages);
        EXPECT_EQ(hub.LogMessages(), c.log);
        const SyncHost::Settings settings = hub.dlg->CopySettings();
        EXPECT_EQ(settings.username, c.username);
        EXPECT_EQ(settings.password, c.password);
        // The expected folder is expanded the same way as the stored one, so "$DEFAULT" compares
        // against the fixture's desktop folder.
        EXPECT_EQ(settings.directory, expand(c.directory));
        // Falling back to the desktop folder must also create that folder on disk.
        if (c.directory == "$DEFAULT") {
            EXPECT_TRUE(std::filesystem::is_directory(hub.DefaultFolder()));
        }
        // After a save, the registry holds exactly what is in memory. Without a save and without a
        // stored name, nothing should have created the registry key. When a name was stored, the
        // key exists from the setup itself, so it is not checked.
        if (c.saved) {
            EXPECT_EQ(hub.registry.Stored("Username"), c.username);
            EXPECT_EQ(hub.registry.Stored("Password"), c.password);
            EXPECT_EQ(hub.registry.Stored("Directory"), expand(c.directory));
        } else if (!c.stored.username) {
            EXPECT_FALSE(hub.registry.Exists());
        }
        // Every cookie read must ask for the site's root URL, ending in a slash.
        for (const std::string& url : hub.cookies.Urls())
            EXPECT_EQ(url, std::string(apptest::kSite) + "/");
    }
}

// With nothing configured, LoadSettings does not open the preferences page at once. It sets timer
// 2 to 500 ms. Firing that timer opens the page at the published port 4321 and removes the timer,
// and no polling timer is ever set.
TEST(LoadSettings, PreferencesPageOpensAfterThePauseWithoutPolling) {
    HubFixture hub;
    hub.dlg->PublishPort(4321);
    hub.dlg->LoadSettings();

    EXPECT_TRUE(hub.shell.Targets().empty()); // not before the pause
    ASSERT_EQ(hub.loop.TimerPeriod(2), std::chrono::milliseconds(500));
    ASSERT_TRUE(hub.loop.FireTimer(2));
    // TimerPeriod gives an empty optional once the timer is gone, so the page opens only once.
    EXPECT_FALSE(hub.loop.TimerPeriod(2)); // once only
    EXPECT_EQ(hub.shell.Targets(), std::vector<std::string>{"http://localhost:4321/Prefs.htm"});
    EXPECT_EQ(hub.LogMessages().back(), "Launching preferences page");
    EXPECT_FALSE(hub.loop.TimerPeriod(kPollingTimerId));
}

// With no desktop directory there is no default folder to fall back to. The directory stays the
// empty string read from the registry, and no folder is created.
TEST(LoadSettings, WithoutAHomeTheFolderStaysAsRead) {
    HubFixture hub;
    hub.environment.SetDesktopDirectory(std::nullopt);
    hub.dlg->LoadSettings();
    EXPECT_EQ(hub.dlg->CopySettings().directory, "");
    EXPECT_FALSE(std::filesystem::exists(hub.DefaultFolder()));
}

// Settings in memory only: given as the preferences form gives them, then what the form saved forgotten,
// so that the registry holds only what the test's own save writes.
void GiveSettings(HubFixture& hub, const std::string& username, const std::string& password,
                  const std::string& directory) {
    // The registry is cleared after this call, so later Stored checks see only what SaveSettings
    // writes.
    hub.dlg->ApplyPreferences(PrefsFormValues{username, password, directory});
    hub.registry.Clear();
}

// Each value is stored as a string whose size counts its terminating NUL. For example, "p w" has 3
// characters and is stored as 4 bytes.
TEST(SaveSettings, WritesEachValueWithItsNul) {
    HubFixture hub;
    GiveSettings(hub, "ann%40example.com", "p w", "/home/ann/Velmora");
    ASSERT_EQ(hub.dlg->SaveSettings(), S_OK);

    ASSERT_TRUE(hub.registry.Open(false));
    for (const auto& [name, value] : {std::pair<const char*, std::string>{"Username", "ann%40example.com"},
                                      {"Password", "p w"},
                                      {"Directory", "/home/ann/Velmora"}}) {
        // The size is passed in as the buffer's capacity and comes back as the number of bytes
        // written.
        char buffer[260];
        std::uint32_t size = sizeof buffer;
        ASSERT_EQ(hub.registry.Query(name, buffer, size), platform::Registry::QueryResult::Ok);
        EXPECT_EQ(size, value.size() + 1) << name;
        EXPECT_EQ(std::string(buffer), value);
    }
    hub.registry.Close();
}

// There are three failure points, each reported as E_FAIL. A failed Password write keeps the
// Username written before it, writes no Directory after it, and still leaves the key closed. A
// failed open also gives E_FAIL. With a failing close, the test expects no Username to be stored.
TEST(SaveSettings, FailuresReportEFailAndKeepWhatWasWrittenBefore) {
    {
        HubFixture hub;
        // An empty password and an empty directory still go through the write path, so the
        // Password write is reached and fails.
        GiveSettings(hub, "ann", "", "");
        hub.registry.FailSetOf("Password");
        EXPECT_EQ(hub.dlg->SaveSettings(), E_FAIL);
        EXPECT_EQ(hub.registry.Stored("Username"), "ann");
        EXPECT_FALSE(hub.registry.Stored("Directory"));
        EXPECT_FALSE(hub.registry.IsOpen());
    }
    {
        HubFixture hub;
        hub.registry.FailOpen(true);
        EXPECT_EQ(hub.dlg->SaveSettings(), E_FAIL);
    }
    {
        HubFixture hub;
        hub.registry.FailClose(true);
        EXPECT_EQ(hub.dlg->SaveSettings(), E_FAIL);
        EXPECT_FALSE(hub.registry.Stored("Username"));
    }
}

} // namespace

// The environment and the user's folders, read from a fake home with a crafted user-dirs.dirs.
#include "platform/linux/process_environment.h"
#include "platform/linux/user_folders.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using platform::ProcessEnvironment;

// A map given to the constructor is the whole environment: PATH is set in the test process, yet it
// is absent here, and an empty value counts as present, not as missing.
TEST(ProcessEnvironmentTest, ReadsTheGivenVariablesOrTheProcessEnvironment) {
    const ProcessEnvironment given({{"VELMORA_SITE", "http://127.0.0.1:8080"}, {"EMPTY", ""}});
    EXPECT_EQ(given.Get("VELMORA_SITE"), "http://127.0.0.1:8080");
    EXPECT_EQ(given.Get("EMPTY"), "");
    EXPECT_EQ(given.Get("PATH"), std::nullopt);

    // Default construction reads the live process environment, so the expectation is taken from
    // getenv and holds for whatever PATH the runner has.
    const ProcessEnvironment live;
    const char* path = std::getenv("PATH");
    // The test stops when the runner has no PATH, because comparing against a null pointer would
    // prove nothing.
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(live.Get("PATH"), std::string(path));
    EXPECT_EQ(live.Get("VELMORA_NO_SUCH_VARIABLE_SET"), std::nullopt);
}

TEST(ProcessEnvironmentTest, ConfigFolderFollowsTheBaseDirectoryRules) {
    struct Case {
        const char* name;
        ProcessEnvironment::Variables variables;
        std::optional<std::string> expected; // "~" stands for the account's home folder
    };
    // Traced from the rows: "/x/config/" comes back as "/x/config", so a trailing slash is
    // dropped; a relative or empty XDG_CONFIG_HOME is skipped for HOME plus "/.config"; HOME "/"
    // gives "/.config", not "//.config"; a relative or missing HOME falls back to the account's
    // home.
    const Case cases[] = {
        {"absolute XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "/x/config/"}, {"HOME", "/h"}}, "/x/config"},
        {"relative XDG_CONFIG_HOME ignored", {{"XDG_CONFIG_HOME", "config"}, {"HOME", "/h"}}, "/h/.config"},
        {"empty XDG_CONFIG_HOME ignored", {{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config"},
        {"home folder", {{"HOME", "/h"}}, "/h/.config"},
        {"home at the root", {{"HOME", "/"}}, "/.config"},
        {"relative HOME falls back to the account", {{"HOME", "h"}}, "~/.config"},
        {"no HOME falls back to the account", {}, "~/.config"},
    };
    const std::optional<std::string> account = platform::AccountHomeFolder();
    ASSERT_TRUE(account) << "the test account needs a home folder in the password database";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> expected = c.expected;
        // The "~" is replaced by the account's home, except that "/" becomes empty, the same root
        // rule as above: account "/home/u" turns "~/.config" into "/home/u/.config", and account
        // "/" gives "/.config".
        if (expected && expected->front() == '~')
            expected = (*account == "/" ? std::string() : *account) + expected->substr(1);
        // Each row builds an environment from only its listed variables, so the runner's own HOME
        // or XDG_CONFIG_HOME cannot change the result.
        EXPECT_EQ(platform::ConfigFolder(ProcessEnvironment(c.variables)), expected);
    }
}

TEST(ProcessEnvironmentTest, DesktopEntryAcceptsTheFormsTheDesktopWrites) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    };
    // The string is built with an explicit length below, sizeof minus the terminator the literal
    // adds, so bytes after a zero byte are kept.
    static const char kBinary[] = "\x01\xff\n\x00XDG_DESKTOP_DIR=/x\n";
    // Rules traced from the rows: backslash escapes yield a literal quote or dollar, "$HOME" alone
    // yields the home, a trailing slash is dropped, leading spaces are allowed, the last valid
    // line wins, an invalid later line does not erase an earlier one, only $HOME is expanded, and
    // the name must match exactly.
    const Case cases[] = {
        {"home relative", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "/home/u/Schreibtisch"},
        {"absolute", "XDG_DESKTOP_DIR=\"/data/Bureau\"\n", "/data/Bureau"},
        {"home itself", "XDG_DESKTOP_DIR=\"$HOME\"\n", "/home/u"},
        {"trailing slash", "XDG_DESKTOP_DIR=\"$HOME/Desk/\"\n", "/home/u/Desk"},
        {"unquoted", "XDG_DESKTOP_DIR=$HOME/Desk\n", "/home/u/Desk"},
        {"escaped characters", "XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\" \\$x\"\n", "/home/u/My \"Desk\" $x"},
        {"among the other entries, with comments",
         "# written by the desktop\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n  "
         "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
         "XDG_MUSIC_DIR=\"$HOME/Music\"\n",
         "/home/u/Escritorio"},
        {"the last assignment wins", "XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"$HOME/B\"\n",
         "/home/u/B"},
        {"invalid later line leaves the earlier one", "XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"B\"\n",
         "/home/u/A"},
        {"relative path refused", "XDG_DESKTOP_DIR=\"Desktop\"\n", std::nullopt},
        {"other variable refused", "XDG_DESKTOP_DIR=\"$XDG_DATA_HOME/Desktop\"\n", std::nullopt},
        {"unterminated quote refused", "XDG_DESKTOP_DIR=\"$HOME/Desk\n", std::nullopt},
        {"commented out", "# XDG_DESKTOP_DIR=\"$HOME/Desk\"\n", std::nullopt},
        {"similar name", "XDG_DESKTOP_DIRS=\"$HOME/Desk\"\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"binary", std::string(kBinary, sizeof kBinary - 1), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Home is passed as a fixed "/home/u", so every expected value is a plain string, whatever
        // the machine is.
        EXPECT_EQ(ProcessEnvironment::ParseDesktopEntry(c.text, "/home/u"), c.expected);
    }
}

// Each test gets a fresh temporary directory, and the fake home is its "home" entry.
class DesktopDirectoryTest : public ::testing::Test {
protected:
    std::string Home() const { return m_dir.Join("home"); }

    testsupport::TempDir m_dir;
};

// With only HOME set, the file is read from HOME/.config, and $HOME in the entry expands to the
// fake home.
TEST_F(DesktopDirectoryTest, ReadsUserDirsBelowTheHomeConfigFolder) {
    m_dir.WriteFile("home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(ProcessEnvironment({{"HOME", Home()}}).DesktopDirectory(), Home() + "/Schreibtisch");
}

TEST_F(DesktopDirectoryTest, ReadsUserDirsBelowXdgConfigHome) {
    // A decoy under HOME/.config: XDG_CONFIG_HOME must take precedence, or "Wrong" would be
    // returned.
    m_dir.WriteFile("home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Wrong\"\n");
    m_dir.WriteFile("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + m_dir.Join("elsewhere/Bureau") + "\"\n");
    EXPECT_EQ(
        ProcessEnvironment({{"HOME", Home()}, {"XDG_CONFIG_HOME", m_dir.Join("config")}}).DesktopDirectory(),
        m_dir.Join("elsewhere/Bureau"));
}

// One environment serves three file states; each falls back to HOME plus "/Desktop".
TEST_F(DesktopDirectoryTest, WithoutAUsableEntryTheDesktopIsInTheHomeFolder) {
    const ProcessEnvironment environment({{"HOME", Home()}});
    EXPECT_EQ(environment.DesktopDirectory(), Home() + "/Desktop") << "missing file";
    m_dir.WriteFile("home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"Desktop\"\n");
    EXPECT_EQ(environment.DesktopDirectory(), Home() + "/Desktop") << "relative entry";
    // 128 KiB of '#' with no newline is one comment line, so this row gets the home fallback.
    m_dir.WriteFile("home/.config/user-dirs.dirs", std::string(128 * 1024, '#'));
    EXPECT_EQ(environment.DesktopDirectory(), Home() + "/Desktop") << "oversized file";
}

// With no HOME variable, $HOME in the entry expands to the account's home from the password
// database.
TEST_F(DesktopDirectoryTest, WithoutHomeTheAccountHomeIsUsed) {
    const std::optional<std::string> account = platform::AccountHomeFolder();
    ASSERT_TRUE(account) << "the test account needs a home folder in the password database";
    // An account home of "/" becomes empty, so the expected result is "/Skrivebord", not
    // "//Skrivebord".
    const std::string base = *account == "/" ? std::string() : *account;
    m_dir.WriteFile("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Skrivebord\"\n");
    EXPECT_EQ(ProcessEnvironment({{"XDG_CONFIG_HOME", m_dir.Join("config")}}).DesktopDirectory(),
              base + "/Skrivebord");
}

} // namespace

// The preferences form post over real sockets: every outcome, what is stored, saved, opened and posted,
// and the posts that must change nothing.
#include "tests/config_server/server_fixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

namespace configtest {
namespace {

using namespace std::chrono_literals;

// The whole answer body for a form the hub took: a page that refreshes at once to the site. Tests
// compare it, after kFrame, byte for byte.
const std::string kRedirect =
    "<html><head><title>Velmora preferences</title><meta http-equiv=\"REFRESH\" "
    "content=\"0;url=https://site.velmora.test/demo_5-6.aspx\"></HEAD><BODY></BODY></HTML>";
// The answer when any of the three fields is empty. The outcome table shows it is given even when
// the folder is also missing.
constexpr const char* kMissingValues = "ERROR: Please specify a username, password and directory";
// Both a folder that does not exist and a path naming a plain file get this answer and the
// invalid-directory page.
constexpr const char* kMissingDirectory = "ERROR: Directory does not exist";
// Given for any path not starting with '/', the empty one included. Unlike the two answers above,
// these posts store nothing.
constexpr const char* kRelativeDirectory = "ERROR: Directory must be a full path, starting with /";
// The settings read holds the folder in 260 bytes with its NUL, so 259 is the longest accepted.
// StoresAFolderOf259Bytes and the 260-byte case pin both sides.
constexpr const char* kLongDirectory = "ERROR: Directory path is too long (at most 259 bytes)";

// Kept form-encoded because the hub stores the username exactly as posted: the accepted case
// expects "user.name%2Btag%40example.com" back undecoded.
constexpr const char* kOldUsername = "old%40example.com";
constexpr const char* kOldPassword = "old";

// Encodes a value as the browser does for a UTF-8 form.
std::string FormEncode(std::string_view value) {
    // Indexed by a 4-bit nibble, so each escape is upper-case hex.
    static const char* hex = "0123456789ABCDEF";
    std::string encoded;
    // Iterating as unsigned char keeps bytes above 127 positive for isalnum and the shifts. For
    // example, a UTF-8 'é' (0xC3 0xA9) becomes "%C3%A9".
    for (const unsigned char c : value) {
        // Letters, digits and *-._ pass through, a space becomes '+', and everything else becomes
        // %XX. For example, "a b+/" gives "a+b%2B%2F", so a literal '+' can never be mistaken for
        // a space.
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
            encoded.push_back(static_cast<char>(c));
        else if (c == ' ')
            encoded.push_back('+');
        else
            encoded += {'%', hex[c >> 4], hex[c & 15]};
    }
    return encoded;
}

class PrefsPostTest : public HubServerFixture {
protected:
    // The order matters. Settings are stored before LoadSettings so the hub picks them up. The
    // close count is taken after the load, so only writes made by a post count. The server starts
    // last, so no request can arrive before the baseline exists.
    void SetUp() override {
        // The minimal template contents are enough because these tests compare only the post
        // answers, never the rendered pages.
        WriteTemplates("S", "P");
        // The hub as an earlier run left it: these settings stored and loaded, polling started.
        m_registry.Store("Username", kOldUsername);
        m_registry.Store("Password", kOldPassword);
        // The test's own temp folder exists, so the earlier run's settings are valid ones.
        m_registry.Store("Directory", m_folder.Path());
        m_dlg->LoadSettings();
        ASSERT_EQ(InMemory(), Old());
        // One start, from the load, is the baseline every later count is measured against.
        ASSERT_EQ(PollingStarts(), 1u);
        // A registry close is taken as the sign that settings were written.
        m_nRegistryClosesAtStart = m_registry.CloseCount();
        StartServer();
    }
    // A body as the page sends it: the three fields, then the button.
    std::string Body(const std::string& user, const std::string& password, const std::string& folder) const {
        // Only the folder is encoded here; callers pass username and password already encoded. A
        // field after File1 is required: the malformed case "File1 last" is refused.
        return "txtEmail=" + user + "&txtpassword=" + password + "&File1=" + FormEncode(folder) +
               "&btnSave=Save+Settings";
    }
    struct Settings {
        std::string username, password, directory;
        bool operator==(const Settings&) const = default;
    };
    Settings Old() const { return {kOldUsername, kOldPassword, m_folder.Path()}; }
    Settings InMemory() const {
        const ConfigHost::PrefsSnapshot prefs = m_dlg->Preferences();
        return {prefs.username, prefs.password, prefs.directory};
    }
    // A missing key reads as "?", so a deleted value cannot pass for an expected empty password.
    Settings Saved() const {
        return Settings{m_registry.Stored("Username").value_or("?"),
                        m_registry.Stored("Password").value_or("?"),
                        m_registry.Stored("Directory").value_or("?")};
    }
    // How often polling started: once at load, and once more for each form the hub took.
    std::size_t PollingStarts() {
        // Runs the hub's queued messages first. Otherwise a polling start the post only queued
        // would not yet be in the log.
        m_loop.RunPending();
        std::size_t starts = 0;
        // For example, the load plus one accepted form leaves two matching lines, giving 2.
        for (const std::string& line : m_dlg->LogLines())
            starts += line.ends_with(">Starting polling thread") ? 1 : 0;
        return starts;
    }
    // The pages opened since the first count of them.
    std::vector<std::string> PagesOpenedSince(std::size_t first) const {
        const std::vector<std::string> targets = m_shell.Targets();
        // Clamping with min turns a count beyond the list into an empty result rather than an
        // iterator past the end.
        return {targets.begin() + static_cast<std::ptrdiff_t>(std::min(first, targets.size())),
                targets.end()};
    }
    // A refused or malformed post gets no bytes at all, not even kFrame. The server simply closes.
    void ExpectNothingChanged(const std::string& answer) {
        EXPECT_EQ(answer, "");
        ExpectSettingsKept();
    }
    // Checks every trace a post could leave: settings in memory, registry writes, stored values,
    // pages opened and polling restarts. Targets must be empty because no test using this shows
    // reminders.
    void ExpectSettingsKept() {
        EXPECT_EQ(InMemory(), Old());
        EXPECT_EQ(m_registry.CloseCount(), m_nRegistryClosesAtStart) << "the settings were written";
        EXPECT_EQ(Saved(), Old());
        EXPECT_TRUE(m_shell.Targets().empty());
        EXPECT_EQ(PollingStarts(), 1u);
    }

    int m_nRegistryClosesAtStart = 0;
};

// Every outcome of a well-formed post, each on a fresh server and hub.
struct Outcome {
    const char* name;
    // Built from the test folder's path, which is a fresh temp directory for each case.
    std::string (*body)(const std::string& folder);
    const char* answer;   // nullptr: the redirect page
    const char* sitePage; // nullptr: none opened
    // The username and password as the hub must store them, which is still encoded, as posted.
    const char* username;
    const char* password;
    const char* folderSuffix; // what the stored folder is, below the test folder
};

// Each parameter runs on its own fixture, so SetUp's old settings and a new server come before
// every case.
class PrefsPostOutcomeTest : public PrefsPostTest, public ::testing::WithParamInterface<Outcome> {};

// Every well-formed post stores and saves its values and restarts polling, even when the answer is
// an error. Cases differ only in the answer, the page opened and what is stored.
const Outcome kOutcomes[] = {
    {"accepted",
     [](const std::string& f) {
         // The escapes for '+', '@', ':', '/' and '&' must survive into storage untouched, as the
         // expected username and password show.
         return "txtEmail=user.name%2Btag%40example.com&txtpassword=p%40ss%3Aw%2Frd+%26x&File1=" +
                FormEncode(f) + "&btnSave=Save+Settings";
     },
     nullptr, nullptr, "user.name%2Btag%40example.com", "p%40ss%3Aw%2Frd+%26x", ""},
    {"empty_user_name",
     [](const std::string& f) {
         // The button's value is "Save" rather than "Save Settings" and still gets the outcomes
         // listed, so its value is not what decides.
         return "txtEmail=&txtpassword=secret&File1=" + FormEncode(f) + "&btnSave=Save";
     },
     kMissingValues, "https://site.velmora.test/msg_invalidaccount.aspx", "", "secret", ""},
    {"empty_password",
     [](const std::string& f) { return "txtEmail=me&txtpassword=&File1=" + FormEncode(f) + "&btnSave=Save"; },
     kMissingValues, "https://site.velmora.test/msg_invalidaccount.aspx", "me", "", ""},
    // The account is answered for first, and only its page opens.
    {"empty_password_and_missing_folder",
     [](const std::string& f) {
         // Both an empty password and a missing folder; only the account answer and the account
         // page are expected.
         return "txtEmail=me&txtpassword=&File1=" + FormEncode(f + "/gone") + "&btnSave=Save";
     },
     kMissingValues, "https://site.velmora.test/msg_invalidaccount.aspx", "me", "", "/gone"},
    {"missing_folder",
     [](const std::string& f) {
         return "txtEmail=me&txtpassword=pw&File1=" + FormEncode(f + "/gone") + "&btnSave=Save";
     },
     kMissingDirectory, "https://site.velmora.test/msg_invaliddirectory.aspx", "me", "pw", "/gone"},
    {"folder_is_a_file",
     [](const std::string& f) {
         // A path to the regular file the test writes counts as a missing directory.
         return "txtEmail=me&txtpassword=pw&File1=" + FormEncode(f + "/file.txt") + "&btnSave=Save";
     },
     kMissingDirectory, "https://site.velmora.test/msg_invaliddirectory.aspx", "me", "pw", "/file.txt"},
    {"fields_in_another_order",
     [](const std::string& f) {
         // The fields come in another order and with a trailing '&'; the values are still matched
         // by name.
         return "File1=" + FormEncode(f) + "&btnSave=Save&txtpassword=pw&txtEmail=me&";
     },
     nullptr, nullptr, "me", "pw", ""},
    {"lower_case_escapes_and_blanks",
     [](const std::string& f) {
         // Lower-cases the two hex digits after each '%'. For example, "%2F" becomes "%2f", so the
         // hub must decode both cases. The stored suffix keeps its literal '+', decoded from %2B,
         // while the encoded spaces come back as spaces.
         std::string encoded = FormEncode(f + "/a:b My Files & more+");
         for (std::size_t at = encoded.find('%'); at != std::string::npos; at = encoded.find('%', at + 1))
             for (std::size_t i = at + 1; i <= at + 2; ++i)
                 encoded[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(encoded[i])));
         return "txtEmail=me&txtpassword=pw&File1=" + encoded + "&btnSave=Save";
     },
     nullptr, nullptr, "me", "pw", "/a:b My Files & more+"},
    {"utf8_folder_name",
     [](const std::string& f) {
         // There is no btnSave at all; "&b=1" after File1 is enough. The two escaped bytes of 'é'
         // must be stored decoded back to UTF-8.
         return "txtEmail=me&txtpassword=pw&File1=" + FormEncode(f + "/Café") + "&b=1";
     },
     nullptr, nullptr, "me", "pw", "/Café"},
};

TEST_P(PrefsPostOutcomeTest, AnswersStoresSavesAndRestartsPolling) {
    const Outcome& c = GetParam();
    // The folders and the file that the cases name are made for every case, since each case runs
    // on a fresh temp folder.
    std::filesystem::create_directory(m_folder.Join("a:b My Files & more+"));
    std::filesystem::create_directory(m_folder.Join("Café"));
    m_folder.WriteFile("file.txt", "not a folder");
    // Every reminder page shown a moment ago.
    const Reminder reminders[] = {Reminder::OutOfDate, Reminder::InvalidAccount, Reminder::InvalidDirectory,
                                  Reminder::SpaceExceeded};
    // All four reminders are shown just before the post, so the check below shows what the post
    // re-arms.
    for (const Reminder reminder : reminders)
        m_dlg->Remind(reminder);
    const std::size_t remindersShown = m_shell.Targets().size();
    // The shell recorded all four, which is the baseline for counting pages the post opens.
    ASSERT_EQ(remindersShown, 4u);

    const std::string answer = Post(c.body(m_folder.Path()));

    EXPECT_EQ(answer, std::string(kFrame) + (c.answer ? c.answer : kRedirect));
    // Counts only pages opened after the four reminders, so a case with no site page expects an
    // empty list.
    EXPECT_EQ(PagesOpenedSince(remindersShown),
              c.sitePage ? std::vector<std::string>{c.sitePage} : std::vector<std::string>{});
    // The folder is expected decoded and appended to the temp path. For example, "/gone" gives
    // "<temp>/gone".
    const Settings expected{c.username, c.password, m_folder.Path() + c.folderSuffix};
    EXPECT_EQ(InMemory(), expected);
    EXPECT_EQ(Saved(), expected) << "saved after every answer, the error answers included";
    // Two starts: one from SetUp's load and one from this form.
    EXPECT_EQ(PollingStarts(), 2u);
    // The form's three reminder pages may open again at once; the fourth is not one of the form's.
    const std::size_t beforeReminding = m_shell.Targets().size();
    for (const Reminder reminder : reminders)
        m_dlg->Remind(reminder);
    // Only the three form-related reminders open again; SpaceExceeded, shown before the post too,
    // stays closed.
    EXPECT_EQ(PagesOpenedSince(beforeReminding),
              (std::vector<std::string>{"https://site.velmora.test/msg_outofdate.aspx",
                                        "https://site.velmora.test/msg_invalidaccount.aspx",
                                        "https://site.velmora.test/msg_invaliddirectory.aspx"}));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, PrefsPostOutcomeTest, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<Outcome>& param) {
                             // The case names become test names, so each must be a valid gtest
                             // name: letters, digits and underscores, as all are.
                             return std::string(param.param.name);
                         });

TEST_F(PrefsPostTest, MalformedFormsChangeNothing) {
    // Encoded once here. Each body below is one the parser must reject whole.
    const std::string folder = FormEncode(m_folder.Path());
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"File1 last, no field after it", "txtEmail=new&txtpassword=new&File1=" + folder},
        {"password field missing", "txtEmail=new&File1=" + folder + "&btnSave=Save"},
        {"field name inside another name", "xtxtEmail=new&txtpassword=new&File1=" + folder + "&btnSave=Save"},
        {"empty body", ""},
    };
    for (const auto& c : cases) {
        // All cases share one fixture, so a case that changed something also fails the later
        // cases' checks. The trace tells which case ran.
        SCOPED_TRACE(c.name);
        ExpectNothingChanged(Post(c.body));
    }
}

TEST_F(PrefsPostTest, RefusedRequestsChangeNothing) {
    // A valid body, so only the header lines decide the refusal.
    const std::string body = Body("new", "new", m_folder.Path());
    // Used to build Referer values that merely look like this server's host and port.
    const std::string port = std::to_string(Port());
    const struct {
        const char* name;
        std::string request;
        bool closeWrite;
    } cases[] = {
        {"foreign Origin", PostRequest(body, "Origin: https://evil.example\r\n"), false},
        {"opaque Origin", PostRequest(body, "Origin: null\r\n"), false},
        {"own host on another port", PostRequest(body, "Origin: http://localhost:1\r\n"), false},
        {"no Origin, Referer of another site",
         PostRequest(body, "", std::nullopt, "Referer: https://evil.example/Prefs.htm\r\n"), false},
        {"no Origin, Referer of another site naming the post",
         PostRequest(body, "", std::nullopt, "Referer: http://evil.example/PrefsPost.htm\r\n"), false},
        {"no Origin, Referer of own host on another port",
         PostRequest(body, "", std::nullopt, "Referer: http://localhost:1/Prefs.htm\r\n"), false},
        {"no Origin, Referer that only starts like ours",
         PostRequest(body, "", std::nullopt, "Referer: http://localhost:" + port + ".evil.example/\r\n"),
         false},
        {"no Origin, Referer with a port that only starts like ours",
         PostRequest(body, "", std::nullopt, "Referer: http://localhost:" + port + "1/\r\n"), false},
        {"no Origin, empty Referer", PostRequest(body, "", std::nullopt, "Referer:\r\n"), false},
        {"no Origin, two Referers",
         PostRequest(body, "", std::nullopt,
                     "Referer: http://localhost:" + port + "/\r\nReferer: https://evil.example/\r\n"),
         false},
        {"own Origin, Sec-Fetch-Site cross-site",
         PostRequest(body, std::nullopt, std::nullopt, std::nullopt, "Sec-Fetch-Site: cross-site\r\n"),
         false},
        {"no Origin or Referer, Sec-Fetch-Site same-site",
         PostRequest(body, "", std::nullopt, "", "Sec-Fetch-Site: same-site\r\n"), false},
        {"no Origin or Referer, Sec-Fetch-Site cross-site",
         PostRequest(body, "", std::nullopt, "", "sec-fetch-site: cross-site\r\n"), false},
        {"two Sec-Fetch-Site fields",
         PostRequest(body, std::nullopt, std::nullopt, std::nullopt,
                     "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n"),
         false},
        {"no Content-Length", PostRequest(body, std::nullopt, ""), false},
        {"length not a number", PostRequest(body, std::nullopt, "Content-Length: abc\r\n"), false},
        {"length field in lower case",
         PostRequest(body, std::nullopt, "content-length: " + std::to_string(body.size()) + "\r\n"), false},
        {"negative length", PostRequest(body, std::nullopt, "Content-Length: -1\r\n"), false},
        {"length over 1023",
         PostRequest(body + "&pad=" + std::string(1023, 'x'), std::nullopt,
                     "Content-Length: " + std::to_string(body.size() + 5 + 1023) + "\r\n"),
         false},
        {"body shorter than declared", PostRequest(body, std::nullopt, "Content-Length: 900\r\n"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalClient client(Port());
        client.Send(c.request);
        // Only the short-body case half-closes, so the server sees the stream end before the
        // declared 900 bytes arrive.
        if (c.closeWrite)
            client.CloseWrite();
        // A read timeout yields "timeout", which fails the empty-answer check.
        ExpectNothingChanged(client.ReadToClose().value_or("timeout"));
    }
}

TEST_F(PrefsPostTest, AcceptsTheRequestsABrowserOrAPlainClientSends) {
    const std::string port = std::to_string(Port());
    // A 1023-byte body is the largest that fits; a long password must be read whole before closing.
    std::string longBody = Body("me", "", m_folder.Path());
    // Pads the empty password with 'p' up to exactly 1023 bytes, so the whole password has to be
    // read before the fields after it.
    longBody.insert(longBody.find("&File1="), std::string(1023 - longBody.size(), 'p'));
    ASSERT_EQ(longBody.size(), 1023u);
    const std::string body = Body("me", "pw", m_folder.Path());
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"largest body", PostRequest(longBody)},
        {"origin 127.0.0.1", PostRequest(body, "Origin: http://127.0.0.1:" + port + "\r\n")},
        {"no Origin (not a browser)", PostRequest(body, "")},
        {"neither Origin nor Referer", PostRequest(body, "", std::nullopt, "")},
        {"no Origin, Referer as the page's policy sends it",
         PostRequest(body, "", std::nullopt, "Referer: http://localhost:" + port + "/\r\n")},
        {"no Origin, Referer 127.0.0.1",
         PostRequest(body, "", std::nullopt, "Referer: http://127.0.0.1:" + port + "/Prefs.htm\r\n")},
        {"no Origin, Referer [::1]",
         PostRequest(body, "", std::nullopt, "Referer: http://[::1]:" + port + "/Prefs.htm\r\n")},
        {"Sec-Fetch-Site same-origin",
         PostRequest(body, std::nullopt, std::nullopt, std::nullopt, "Sec-Fetch-Site: same-origin\r\n")},
        {"Sec-Fetch-Site none (typed or bookmarked)",
         PostRequest(body, "", std::nullopt, "", "Sec-Fetch-Site: none\r\n")},
    };
    // All cases post on one fixture, so each later accepted form overwrites the settings of the
    // one before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Exchange(c.request), std::string(kFrame) + kRedirect);
    }
    // The last case posted "pw", so the long password from the first case was replaced.
    EXPECT_EQ(InMemory().password, "pw");
}

TEST_F(PrefsPostTest, RefusesAFolderThatIsRelativeOrTooLongForTheSettings) {
    // The settings read takes the folder into 260 bytes with its NUL.
    std::string longest = m_folder.Path() + "/";
    // Pads to 259 bytes; the "260 bytes" case adds one more 'd'.
    longest += std::string(259 - longest.size(), 'd');
    const struct {
        const char* name;
        std::string folder;
        const char* answer;
    } cases[] = {
        {"relative", "Velmora", kRelativeDirectory},
        {"relative folder that exists from here", ".", kRelativeDirectory},
        {"home shorthand", "~/Velmora", kRelativeDirectory},
        {"empty", "", kRelativeDirectory},
        {"260 bytes", longest + "d", kLongDirectory},
        {"900 bytes", "/" + std::string(899, 'd'), kLongDirectory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These errors leave the old settings in place, unlike the missing-folder errors in the
        // outcome table, which store what was posted.
        EXPECT_EQ(Post(Body("new", "new", c.folder)), std::string(kFrame) + c.answer);
        ExpectSettingsKept();
    }
}

TEST_F(PrefsPostTest, StoresAFolderOf259Bytes) {
    std::string folder = m_folder.Path() + "/";
    // A '/' at byte 256 keeps each path component under the 255-byte name limit of common
    // filesystems, so create_directories can make the folder.
    folder += std::string(255 - folder.size(), 'd') + "/";
    folder += std::string(259 - folder.size(), 'e');
    ASSERT_EQ(folder.size(), 259u);
    std::filesystem::create_directories(folder);
    // The folder must exist and be accepted, then stored whole.
    EXPECT_EQ(Post(Body("new", "new", folder)), std::string(kFrame) + kRedirect);
    EXPECT_EQ(Saved(), (Settings{"new", "new", folder}));
}

TEST_F(PrefsPostTest, ReadsABodyThatFollowsTheHeaderInPieces) {
    const std::string body = Body("me", "pw", m_folder.Path());
    const std::string request = PostRequest(body);
    LocalClient client(Port());
    // Sends everything up to and including the blank line that ends the headers. The body follows
    // in 10-byte pieces 2 ms apart, so the server must keep reading until Content-Length bytes
    // have come.
    client.Send(std::string_view(request).substr(0, request.size() - body.size()));
    for (std::size_t at = 0; at < body.size(); at += 10) {
        std::this_thread::sleep_for(2ms);
        client.Send(std::string_view(body).substr(at, 10));
    }
    EXPECT_EQ(client.ReadToClose().value_or("timeout"), std::string(kFrame) + kRedirect);
}

TEST_F(PrefsPostTest, NewFolderOrAccountStartsAFreshListing) {
    std::filesystem::create_directory(m_folder.Join("other"));
    const struct {
        const char* name;
        std::string body;
        // The expected generation counter after the step. It starts at 0 after SetUp's load.
        std::uint64_t generation;
    } steps[] = {
        {"same account and folder, new password", Body("old%40example.com", "new", m_folder.Path()), 0},
        {"other folder", Body("old%40example.com", "new", m_folder.Join("other")), 1},
        {"other account", Body("someone", "new", m_folder.Join("other")), 2},
        {"nothing new", Body("someone", "new", m_folder.Join("other")), 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(Post(step.body), std::string(kFrame) + kRedirect);
        // A new password alone leaves the generation at 0. A new folder or a new account raises it
        // by one, and a repeat of the same values leaves it as it is.
        EXPECT_EQ(m_dlg->SettingsGeneration(), step.generation);
    }
}

} // namespace
} // namespace configtest

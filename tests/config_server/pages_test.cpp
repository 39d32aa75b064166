// The status and preferences pages: templates, token order, formats and escaping, over real sockets.
#include "config_server/page_template.h"
#include "sync/folder_helpers.h"
#include "tests/config_server/server_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace configtest {
namespace {

using namespace std::string_literals;

class PagesTest : public FakeHostServerFixture {
protected:
    void SetUp() override {
        WriteTemplates("S|ID:001|ID:002|ID:003|ID:004|ID:005|ID:006", "P|ID:000|ID:001|ID:002|ID:003");
        StartServer();
    }
    std::string StatusBody() {
        const std::string answer = Get("/Status.htm");
        EXPECT_TRUE(answer.starts_with(kFrame)) << answer;
        return answer.substr(std::min(answer.size(), kFrame.size()));
    }
    // The page's status fields from now on, the log as the hub gives it: stamped lines, oldest first.
    void SetStatus(const std::string& status, const std::string& lastFile,
                   const std::vector<std::string>& logLines = {}) {
        m_status.status = status;
        m_status.lastFile = lastFile;
        m_status.log.clear();
        for (const std::string& line : logLines)
            m_status.log += "<12:00:00>" + line + "\n";
        m_host.SetStatus(m_status);
    }
    // The log as the page shows it: the time stamps' angle brackets escaped like everything else.
    std::string LogText() const { return CPageTemplate::HtmlEscape(m_status.log); }

    ConfigHost::StatusSnapshot m_status;
};

TEST_F(PagesTest, StatusPageOfAFreshSnapshot) {
    EXPECT_EQ(StatusBody(), "S||0|0||0.0000 MB|");
}

TEST_F(PagesTest, StatusPageShowsCountersLastFileSizeAndLog) {
    m_status.downloads = 3;
    m_status.uploads = 2;
    m_status.folderSize = 1048576 + 524288;
    SetStatus("Velmora idle", "docs/report.txt",
              {"Starting Velmora Build #414", "Uploading: docs/report.txt"});
    EXPECT_EQ(StatusBody(), "S|Velmora idle|3|2|docs/report.txt|1.5000 MB|"
                            "&lt;12:00:00&gt;Starting Velmora Build #414\n"
                            "&lt;12:00:00&gt;Uploading: docs/report.txt\n");
}

TEST_F(PagesTest, StatusPageSizeIsUnknownWithoutTheFolder) {
    m_status.folderSize = kUnknownFolderSize;
    m_host.SetStatus(m_status);
    EXPECT_EQ(StatusBody(), "S||0|0||Unknown|");
}

TEST_F(PagesTest, TokensAreReplacedWhereverAndAsOftenAsTheTemplatePutsThem) {
    m_templates.WriteFile("status.htm", "ID:006|ID:004|ID:006|ID:099|ID:00");
    SetStatus("Velmora idle", "docs/a.txt", {"one"});
    EXPECT_EQ(StatusBody(), LogText() + "|docs/a.txt|" + LogText() + "|ID:099|ID:00");
}

TEST_F(PagesTest, AValueIsNeverReadAgainForTokens) {
    const std::string postUrl = "http://localhost:" + std::to_string(Port()) + "/PrefsPost.htm";
    const struct {
        const char* name;
        std::string username, password, folder;
    } prefsCases[] = {
        {"folder named like the password's token", "me", "secret", "/home/me/ID:002"},
        {"folder holding every token", "me", "secret", "/ID:000/ID:001/ID:002/ID:003"},
        {"user name like the folder's token", "ID:003", "secret", "/home/me"},
        {"password like the address and user tokens", "me", "ID:000ID:001", "/home/me"},
    };
    for (const auto& c : prefsCases) {
        SCOPED_TRACE(c.name);
        SetSettings(c.username, c.password, c.folder);
        EXPECT_EQ(Get("/Prefs.htm"), std::string(kFrame) + "P|" + postUrl + "|" + c.username + "|" +
                                         c.password + "|" + c.folder);
    }

    const struct {
        const char* name;
        std::string status, lastFile, logLine;
    } statusCases[] = {
        {"server file named like the log's token", "Velmora idle", "ID:006", "Downloading: ID:006"},
        {"status holding the size token", "ID:005", "a.txt", "Starting polling thread"},
        {"file name holding the counters' tokens", "Velmora idle", "ID:002-ID:003", "Uploading: a.txt"},
        {"log line holding every token", "Velmora idle", "a.txt",
         "Downloading: ID:001ID:002ID:003ID:004ID:005"},
    };
    std::vector<std::string> log;
    for (const auto& c : statusCases) {
        SCOPED_TRACE(c.name);
        log.push_back(c.logLine);
        SetStatus(c.status, c.lastFile, log);
        EXPECT_EQ(StatusBody(), "S|" + c.status + "|0|0|" + c.lastFile + "|0.0000 MB|" + LogText());
    }
}

TEST_F(PagesTest, TemplateTextEndsAtItsFirstNul) {
    m_templates.WriteFile("status.htm", "before ID:002\0after ID:003"s);
    EXPECT_EQ(StatusBody(), "before 0");
}

TEST_F(PagesTest, ValuesAreHtmlEscaped) {
    SetStatus("Velmora idle", "<img src=x onerror=alert(1)>&\"'.txt",
              {"Downloading: </pre><script>alert('x')</script>"});
    const std::string body = StatusBody();
    EXPECT_NE(body.find("|&lt;img src=x onerror=alert(1)&gt;&amp;&quot;&#39;.txt|"), std::string::npos)
        << body;
    EXPECT_NE(body.find("Downloading: &lt;/pre&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;\n"),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find('<'), std::string::npos) << body;
}

TEST_F(PagesTest, TemplatesAreReadAfreshOnEveryRequest) {
    m_templates.WriteFile("status.htm", "first");
    EXPECT_EQ(StatusBody(), "first");
    m_templates.WriteFile("status.htm", "second");
    EXPECT_EQ(StatusBody(), "second");
    std::filesystem::rename(m_templates.Join("status.htm"), m_templates.Join("status.old"));
    EXPECT_EQ(Get("/Status.htm"), "") << "no template, no answer";
    std::filesystem::create_directory(m_templates.Join("status.htm"));
    EXPECT_EQ(Get("/Status.htm"), "") << "a folder is not a template";
}

TEST_F(PagesTest, TemplateFoldersAreSearchedInOrder) {
    testsupport::TempDir installed;
    installed.WriteFile("status.htm", "installed status");
    installed.WriteFile("preferences.htm", "installed prefs");
    m_templates.WriteFile("status.htm", "working status");
    std::filesystem::remove(m_templates.Join("preferences.htm"));
    StopServer();
    m_templateFolders = {m_templates.Path(), installed.Path()};
    StartServer();
    EXPECT_EQ(Get("/Status.htm"), std::string(kFrame) + "working status");
    EXPECT_EQ(Get("/Prefs.htm"), std::string(kFrame) + "installed prefs");
}

TEST_F(PagesTest, PreferencesPageShowsTheStoredSettings) {
    // Stored as the form sent them; shown decoded so that saving again sends the same text.
    SetSettings("user.name%2Btag%40example.com", "p%22%3E%3Cb%3E+%26x", "/home/me/My Files & more");
    EXPECT_EQ(Get("/Prefs.htm"), std::string(kFrame) + "P|http://localhost:" + std::to_string(Port()) +
                                     "/PrefsPost.htm|user.name+tag@example.com|p&quot;&gt;&lt;b&gt; &amp;x|"
                                     "/home/me/My Files &amp; more");
}

} // namespace
} // namespace configtest

// The status page's buttons: pause and resume, and the word on deletions held for confirmation, with the
// same protections as the preferences form; and what the page shows of them.
#include "tests/config_server/server_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using configtest::HubServerFixture;
using configtest::kFrame;

// Each test writes its own templates and starts the hub server, so posts and page reads act on the
// fixture's dialog (m_dlg), registry and loop from a fresh state.
class StatusActionsTest : public HubServerFixture {
protected:
    StatusActionsTest() {
        // The status template has six ID fields after S; the bodies expected below are this line
        // with each field filled in, and a field is empty where the page has nothing to show.
        WriteTemplates("S|ID:001|ID:007|ID:008|ID:009|ID:010|ID:011", "P");
        StartServer();
    }

    // A post of "action=<action>" from the status page, as a browser sends it.
    std::string PostAction(const std::string& action, std::optional<std::string> originLine = std::nullopt) {
        std::string request = PostRequest("action=" + action, std::move(originLine));
        // PostRequest builds a preferences post with its origin line; swapping the path (14 is the
        // length of "/PrefsPost.htm") sends the same headers and body to the status handler
        // instead.
        request.replace(request.find("/PrefsPost.htm"), 14, "/StatusPost.htm");
        const std::string answer = Exchange(request);
        // Runs what the post queued on the loop, so the dialog is checked after the handler's
        // effects and not before them.
        m_loop.RunPending();
        return answer;
    }

    std::string StatusBody() {
        const std::string page = Get("/Status.htm");
        // Drops the fixture's frame so that only the template's body is compared; a reply shorter
        // than the frame is returned whole.
        return page.size() >= kFrame.size() ? page.substr(kFrame.size()) : page;
    }
};

TEST_F(StatusActionsTest, PauseAndResumeAreKeptAndShown) {
    EXPECT_EQ(StatusBody(), "S||||hidden|Pause synchronization|pause");
    const std::string answer = PostAction("pause");
    EXPECT_NE(answer.find("url=http://localhost:" + std::to_string(Port()) + "/Status.htm"),
              std::string::npos)
        << answer;
    EXPECT_TRUE(m_dlg->Paused());
    EXPECT_TRUE(m_registry.Exists()) << "the paused state is saved";
    EXPECT_EQ(StatusBody(), "S|Velmora paused|||hidden|Resume synchronization|resume");
    PostAction("resume");
    EXPECT_FALSE(m_dlg->Paused());
}

TEST_F(StatusActionsTest, HeldDeletionsAreShownAndAnsweredOnce) {
    // Twelve in all: two at the top (the empty folder name) and ten in docs, each spelled out in
    // the status body.
    m_dlg->HoldDeletions(HeldDeletions{12, {{"", 2}, {"docs", 10}}});
    EXPECT_EQ(StatusBody(), "S|||12 files deleted here would be deleted on the server: 2 at the top of the "
                            "folder, 10 in docs.||Pause synchronization|pause");
    PostAction("keep");
    EXPECT_EQ(m_dlg->TakeDeletionDecision(), DeletionDecision::Keep);
    EXPECT_EQ(m_dlg->TakeDeletionDecision(), DeletionDecision::None) << "a word is taken once";
    PostAction("delete");
    EXPECT_EQ(m_dlg->TakeDeletionDecision(), DeletionDecision::Delete);

    // An empty hold leaves nothing to answer, so the next delete post records no decision.
    m_dlg->HoldDeletions(HeldDeletions{});
    PostAction("delete");
    EXPECT_EQ(m_dlg->TakeDeletionDecision(), DeletionDecision::None) << "nothing is held: nothing to answer";
}

TEST_F(StatusActionsTest, ForeignOrUnknownPostsChangeNothing) {
    m_dlg->HoldDeletions(HeldDeletions{6, {{"", 6}}});
    struct Case {
        const char* name;
        std::string action;
        std::optional<std::string> originLine;
    };
    const Case kCases[] = {
        {"another site's page", "pause", std::string("Origin: https://evil.example\r\n")},
        {"another site's page answering for the user", "delete",
         std::string("Origin: https://evil.example\r\n")},
        {"an unknown action", "format", std::nullopt},
        {"an action with more after it", "pause&x=1", std::nullopt},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Every rejected post gets an empty answer and changes neither the pause nor the deletion
        // held at the start of the test.
        EXPECT_EQ(PostAction(c.action, c.originLine), "");
        EXPECT_FALSE(m_dlg->Paused());
        EXPECT_EQ(m_dlg->TakeDeletionDecision(), DeletionDecision::None);
    }
}

} // namespace

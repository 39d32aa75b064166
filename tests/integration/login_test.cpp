// The login against scripted servers (each verdict, the reminders, transport failures) and against
// velmora-server.
#include "tests/integration/engine_fixture.h"
#include "tests/support/scripted_server.h"
#include "tests/support/server_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using enginetest::Engine;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::ScriptedServer;

// Pages the login opens through the shell, built from the hub's site address.
const std::string kOutOfDatePage = std::string(testsupport::kEngineHubSite) + "/msg_outofdate.aspx";
const std::string kInvalidAccountPage = std::string(testsupport::kEngineHubSite) + "/msg_invalidaccount.aspx";

TEST(LoginTest, VerdictsDecideInTheirOrder) {
    struct Case {
        const char* name;
        std::string reply;
        HRESULT result;
        const char* message; // checked when the result is a failure
        std::vector<std::string> pages;
        bool closes;
    };
    // The message returned when the server asks for an upgrade.
    const std::string kOutOfDate = "This version is out of date, please upgrade from www.velmora.example";
    // The words rank Upg, Conflict, Nay, then Yay: the highest one present decides, wherever it
    // stands. Only Upg asks the hub to close, and only Upg and Nay open a page. Matching is
    // case-sensitive, stops at the first NUL and reads at most 1023 bytes, so Yay after 1020 dots
    // ends at byte 1023 and counts, while after 1021 dots it does not.
    const Case kCases[] = {
        {"accepted", "Yay", S_OK, "", {}, false},
        {"accepted among other text", "Welcome! Yay.\r\n", S_OK, "", {}, false},
        {"refused", "Nay", E_FAIL, "Login Failed", {kInvalidAccountPage}, false},
        {"refused wins over accepted", "NayYay", E_FAIL, "Login Failed", {kInvalidAccountPage}, false},
        {"another machine", "Conflict", E_FAIL, "Another machine is synchronizing, will retry", {}, false},
        {"another machine wins over refused and accepted",
         "Yay Nay Conflict",
         E_FAIL,
         "Another machine is synchronizing, will retry",
         {},
         false},
        {"out of date wins over all",
         "Yay Conflict Nay Upg",
         E_FAIL,
         kOutOfDate.c_str(),
         {kOutOfDatePage},
         true},
        {"no verdict word", "Hello", E_FAIL, "Login Failed", {}, false},
        {"empty reply", "", E_FAIL, "Login Failed", {}, false},
        {"words are case-sensitive", "yay YAY", E_FAIL, "Login Failed", {}, false},
        {"a NUL hides the rest", std::string("Hello\0Yay", 9), E_FAIL, "Login Failed", {}, false},
        {"only the first 1023 bytes count",
         std::string(1021, '.') + "Yay",
         E_FAIL,
         "Login Failed",
         {},
         false},
        {"a word ending at byte 1023 counts", std::string(1020, '.') + "Yay", S_OK, "", {}, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        // Each case gets its own server and Engine, so the clock, the reminders and the shell
        // targets start fresh.
        server.AddScript(ScriptedServer::Script::Reply(enginetest::HttpOk(c.reply)));
        Engine engine(server.Address());
        std::string message;
        EXPECT_EQ(engine.NewClient()->Login(message), c.result);
        // A successful login's message is not checked.
        if (Failed(c.result)) {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(engine.hub.Shell().Targets(), c.pages);
        EXPECT_EQ(engine.hub.CloseRequested(), c.closes);
        EXPECT_THAT(engine.hub.LogLines(), IsEmpty()) << "the caller logs the message";
    }
}

TEST(LoginTest, SendsTheAccountInAnEncipheredRequestBlock) {
    ScriptedServer server;
    server.AddScript(ScriptedServer::Script::Reply(enginetest::HttpOk("Yay")));
    Engine engine(server.Address());
    const std::string user(55, 'u'); // fills its field up to the NUL
    // An empty password is allowed and goes out as an empty field.
    engine.hub.SetAccount(user, "");
    std::string message;
    ASSERT_EQ(engine.NewClient()->Login(message), S_OK);

    ASSERT_TRUE(server.WaitForRequests(1));
    const ScriptedServer::Request request = server.Requests().at(0);
    // The request is a POST to /Data.htm with a fixed user agent, and its body is the 128-byte
    // request block alone.
    EXPECT_EQ(request.RequestLine(), "POST /Data.htm HTTP/1.1");
    EXPECT_EQ(request.Header("User-Agent"), "Mozilla/4.0");
    EXPECT_EQ(request.Header("Content-Length"), "128");
    ASSERT_EQ(request.body.size(), 128u);
    // The block's parameter length is 0: a login carries nothing after the block.
    EXPECT_EQ(enginetest::Decode(request.body, 128).blocks,
              enginetest::ExpectedRequestBlock(0, RequestKind::Login, user, ""));
}

TEST(LoginTest, OverlongCredentialsAreRefusedWithoutSendingAnything) {
    ScriptedServer server;
    Engine engine(server.Address());
    // 56 characters is one past the 55 that fit in a field before its NUL; the password is refused
    // here, the user name on the next attempt.
    engine.hub.SetAccount(enginetest::kUser, std::string(56, 'p'));
    std::string message;
    EXPECT_EQ(engine.NewClient()->Login(message), E_FAIL);
    EXPECT_EQ(message, "Login Failed: the user name or the password is longer than 55 characters");
    engine.hub.SetAccount(std::string(56, 'u'), "secret");
    EXPECT_EQ(engine.NewClient()->Login(message), E_FAIL);
    server.Stop();
    // Neither refusal opened a connection: the length check comes before anything is sent.
    EXPECT_THAT(server.Connections(), IsEmpty());
}

TEST(LoginTest, ReminderPagesOpenAtMostOncePer900Seconds) {
    ScriptedServer server;
    for (int i = 0; i < 5; ++i)
        server.AddScript(ScriptedServer::Script::Reply(enginetest::HttpOk("Nay")));
    Engine engine(server.Address());
    std::string message;
    // The first refusal after start opens the page at once: the reminder starts at 0.
    EXPECT_EQ(engine.NewClient()->Login(message), E_FAIL);
    EXPECT_EQ(engine.hub.Shell().Targets().size(), 1u);
    // Exactly 900 seconds after the last page is not enough; a new page needs more than 900.
    engine.hub.Clock().Advance(900);
    EXPECT_EQ(engine.NewClient()->Login(message), E_FAIL);
    EXPECT_EQ(engine.hub.Shell().Targets().size(), 1u) << "900 seconds later is not more than 900";
    engine.hub.Clock().Advance(1);
    // At 901 seconds the second page opens, and the 900-second wait counts again from now.
    EXPECT_EQ(engine.NewClient()->Login(message), E_FAIL);
    EXPECT_EQ(engine.hub.Shell().Targets().size(), 2u);
    // The preferences form sets the reminder back to 0: the next refusal opens the page at once.
    engine.hub.Clock().Advance(10);
    // Only 10 seconds have passed since the second page, so this refusal opens none.
    EXPECT_EQ(engine.NewClient()->Login(message), E_FAIL);
    EXPECT_EQ(engine.hub.Shell().Targets().size(), 2u);
    // Resetting the reminder lets the very next refusal open a page without waiting.
    engine.hub.Reminders().ResetForNewSettings();
    EXPECT_EQ(engine.NewClient()->Login(message), E_FAIL);
    // Five refusals, three pages.
    EXPECT_THAT(engine.hub.Shell().Targets(),
                ElementsAre(kInvalidAccountPage, kInvalidAccountPage, kInvalidAccountPage));
}

TEST(LoginTest, ReminderTimesAre64Bit) {
    ScriptedServer server;
    server.AddScript(ScriptedServer::Script::Reply(enginetest::HttpOk("Upg")));
    server.AddScript(ScriptedServer::Script::Reply(enginetest::HttpOk("Upg")));
    Engine engine(server.Address());
    // 2^33 seconds, 8589934592, does not fit in 32 bits, so the reminder's stored time must keep
    // all 64.
    const std::int64_t after2038 = std::int64_t{1} << 33;
    engine.hub.Clock().Set(after2038);
    std::string message;
    EXPECT_EQ(engine.NewClient()->Login(message), E_FAIL);
    EXPECT_THAT(engine.hub.Shell().Targets(), ElementsAre(kOutOfDatePage));
    EXPECT_TRUE(engine.hub.CloseRequested());
    // 100 seconds later is inside the 900-second wait, so no second page opens.
    engine.hub.Clock().Advance(100);
    EXPECT_EQ(engine.NewClient()->Login(message), E_FAIL);
    EXPECT_THAT(engine.hub.Shell().Targets(), ElementsAre(kOutOfDatePage))
        << "but the close request comes every time";
}

TEST(LoginTest, StatusOtherThan200FailsWithoutALogLine) {
    // The reply holds Yay, so only the status makes these fail.
    for (const unsigned status : {404u, 500u}) {
        SCOPED_TRACE(status);
        ScriptedServer server;
        server.AddScript(ScriptedServer::Script::Reply(ScriptedServer::Response(status, "Yay")));
        Engine engine(server.Address());
        std::string message;
        EXPECT_EQ(engine.NewClient()->Login(message), E_FAIL);
        EXPECT_EQ(message, "Login Failed");
        // A bad status is not a transport failure: nothing is logged and no page opens.
        EXPECT_THAT(engine.hub.LogLines(), IsEmpty());
        EXPECT_THAT(engine.hub.Shell().Targets(), IsEmpty());
    }
}

TEST(LoginTest, RefusedConnectionLogsOneLine) {
    std::string address;
    {
        ScriptedServer closed; // its port is free again once it has stopped
        // Once the scope ends the server is gone and nothing listens on that address, so the
        // connect is refused.
        address = closed.Address();
    }
    Engine engine(address);
    std::string message;
    EXPECT_EQ(engine.NewClient()->Login(message), E_FAIL);
    EXPECT_EQ(message, "Login Failed");
    // A transport failure logs one line and still returns the generic message.
    EXPECT_THAT(engine.hub.LogLines(), ElementsAre("Error connecting to Velmora server over HTTP"));
}

TEST(LoginTest, HungServerFailsAfterTheIdleTimeOut) {
    ScriptedServer server;
    // The script reads the request and never answers.
    server.AddScript(ScriptedServer::Script().ReadRequest().Hang());
    testsupport::EngineHub::Options options;
    // A short idle time-out keeps the test quick; the hang fails like a refused connection, with
    // the same log line.
    options.idleTimeout = std::chrono::milliseconds(300);
    Engine engine(server.Address(), options);
    std::string message;
    EXPECT_EQ(engine.NewClient()->Login(message), E_FAIL);
    EXPECT_EQ(message, "Login Failed");
    EXPECT_THAT(engine.hub.LogLines(), ElementsAre("Error connecting to Velmora server over HTTP"));
}

TEST(LoginTest, ReplyThatClosesMidBodyFails) {
    ScriptedServer server;
    // Two of the 50 announced bytes arrive, a fragment of the accepting word, before the close.
    server.AddScript(ScriptedServer::Script()
                         .ReadRequest()
                         .Send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nYa")
                         .Close());
    Engine engine(server.Address());
    std::string message;
    EXPECT_EQ(engine.NewClient()->Login(message), E_FAIL);
    EXPECT_EQ(message, "Login Failed");
}

TEST(LoginTest, AgainstTheReferenceServer) {
    testsupport::ServerFixture server;
    Engine engine(server.Address());
    std::string message;
    // The reference server accepts the account the Engine sets by default.
    EXPECT_EQ(engine.NewClient()->Login(message), S_OK);

    // A wrong password is refused, and the refusal opens the invalid-account page once.
    engine.hub.SetAccount(enginetest::kUser, "wrong");
    EXPECT_EQ(engine.NewClient()->Login(message), E_FAIL);
    EXPECT_EQ(message, "Login Failed");
    EXPECT_THAT(engine.hub.Shell().Targets(), ElementsAre(kInvalidAccountPage));
}

} // namespace

// Whom the pages answer: connections of the client's own user only. Other users of the machine reach
// the loopback address too; their connections, and those whose owner cannot be told, get no page and
// change nothing. Through the fake owner lookup at the socket level, and once with a real other user.
#include "platform/linux/sock_diag_socket_owner.h"
#include "tests/config_server/server_fixture.h"
#include "tests/support/other_user.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace configtest {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeSocketOwner;

class OwnerTest : public FakeHostServerFixture {
protected:
    void SetUp() override {
        WriteTemplates("S|ID:001", "P|ID:002");
        SetSettings("me", "secret", m_folder.Path());
        ConfigHost::StatusSnapshot status;
        status.status = "Velmora idle";
        m_host.SetStatus(status);
    }
    // One slot that no idle connection gives up within the test, and no request time-out during it:
    // a connection that took the slot or were read from would be seen waiting.
    static ConfigServerOptions Options() { return {30s, 1, 60s}; }

    std::string PostBody() const {
        return "txtEmail=other&txtpassword=other&File1=" + m_folder.Path() + "&btnSave=Save";
    }
    std::size_t FormsApplied() const { return m_host.AppliedForms().size(); }
    std::size_t RefusalLines() const {
        std::size_t count = 0;
        for (const std::string& line : m_host.LogLines())
            count += line.starts_with("Config server refused a connection") ? 1 : 0;
        return count;
    }
};

TEST_F(OwnerTest, OnlyTheOwnUserIsServed) {
    StartServer(Options());
    const struct {
        const char* name;
        std::optional<std::uint32_t> peer;
        bool served;
    } cases[] = {
        {"another user", FakeSocketOwner::kOtherUser, false},
        {"root, when the client is not root", 0, false},
        {"owner cannot be told", std::nullopt, false},
        {"the client's own user", FakeSocketOwner::kOwnUser, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_socketOwner.SetPeerUser(c.peer);
        EXPECT_EQ(Get("/Status.htm"), c.served ? std::string(kFrame) + "S|Velmora idle" : "");
        EXPECT_EQ(Get("/Prefs.htm"), c.served ? std::string(kFrame) + "P|secret" : "");
        const std::size_t formsBefore = FormsApplied();
        const std::string answer = Post(PostBody());
        EXPECT_EQ(answer.empty(), !c.served) << answer;
        EXPECT_EQ(FormsApplied() - formsBefore, c.served ? 1u : 0u);
    }
}

TEST_F(OwnerTest, ARefusedConnectionIsClosedAtOnceAndTakesNoSlot) {
    StartServer(Options());
    m_socketOwner.SetPeerUser(FakeSocketOwner::kOtherUser);
    LocalClient silent(Port());
    LocalClient asking(Port());
    asking.Send("GET /Prefs.htm HTTP/1.1\r\n" + HostHeader() + "\r\n");
    // Long before the request time-out: nothing is read from them, and neither holds the one slot.
    EXPECT_EQ(silent.ReadToClose(5s).value_or("still open"), "");
    EXPECT_EQ(asking.ReadToClose(5s).value_or("still open"), "");
    EXPECT_EQ(m_server->ActiveConnections(), 0u);

    m_socketOwner.SetPeerUser(FakeSocketOwner::kOwnUser);
    EXPECT_EQ(Get("/Status.htm"), std::string(kFrame) + "S|Velmora idle");
}

TEST_F(OwnerTest, RefusalsAreLoggedOnceAMinute) {
    StartServer(Options());
    const std::size_t before = RefusalLines();
    for (const std::optional<std::uint32_t> peer :
         {std::optional<std::uint32_t>(FakeSocketOwner::kOtherUser), std::optional<std::uint32_t>(),
          std::optional<std::uint32_t>(FakeSocketOwner::kOtherUser)}) {
        m_socketOwner.SetPeerUser(peer);
        EXPECT_EQ(Get("/Status.htm"), "");
    }
    ASSERT_EQ(RefusalLines(), before + 1);
    EXPECT_EQ(m_host.LogLines().back(), "Config server refused a connection of another user (uid 65534)");
}

// The real lookup: the test process's own connections are served, another user's are not.
class RealOwnerTest : public OwnerTest {
protected:
    platform::SockDiagSocketOwner m_realOwner;
};

TEST_F(RealOwnerTest, AnotherUserOfTheMachineGetsNoPageAndChangesNothing) {
    if (const std::string reason = testsupport::OtherUserUnavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    m_pSocketOwner = &m_realOwner;
    StartServer(Options());
    ASSERT_EQ(Get("/Prefs.htm"), std::string(kFrame) + "P|secret") << "the own user is served";

    // Prepared before the fork: the child may only make system calls.
    const std::string requests[] = {
        "GET /Prefs.htm HTTP/1.1\r\n" + HostHeader() + "\r\n",
        "GET /Status.htm HTTP/1.1\r\n" + HostHeader() + "\r\n",
        PostRequest(PostBody(), ""),
    };
    const auto port = static_cast<std::uint16_t>(Port());
    testsupport::OtherUserProcess other([&] {
        int answered = 0;
        for (int i = 0; i < 3; ++i) {
            const long received = testsupport::RawExchange(port, requests[i], 10000);
            if (received < 0)
                return 100 - static_cast<int>(received);
            answered |= received > 0 ? 1 << i : 0;
        }
        return answered;
    });
    EXPECT_EQ(other.Wait(30s), 0) << "bit i set: request i was answered; 101: no connection; 102: kept open";
    EXPECT_EQ(FormsApplied(), 0u);
    EXPECT_EQ(Get("/Status.htm"), std::string(kFrame) + "S|Velmora idle");
}

} // namespace
} // namespace configtest

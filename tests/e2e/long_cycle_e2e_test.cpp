// A cycle that lasts longer than the polling period: the server holds back its index past the next
// tick. The tray animates meanwhile, no second cycle starts over the running one, and polling goes
// on once it ends.
#include "tests/e2e/e2e_helpers.h"
#include "tests/e2e/slow_index_server.h"

#include "resources/resource.h"
#include "tests/support/client_process.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/private_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace e2e {
namespace {

using testsupport::ClientProcess;
using testsupport::FakeDesktop;
using testsupport::PrivateBus;

// The client's polling period.
constexpr auto kPollingPeriod = 10s;

// One round of the animation, from its second frame back to its first.
constexpr unsigned kRound[] = {IDI_ANIMATION_FIRST + 1, IDI_ANIMATION_FIRST + 2, IDI_ANIMATION_LAST,
                               IDI_ANIMATION_FIRST};

// Waits for the tray to show each frame of a round in turn with the synchronising tooltip.
void ExpectOneRound(const FakeDesktop& desktop) {
    for (const unsigned frame : kRound) {
        SCOPED_TRACE(frame);
        EXPECT_TRUE(WaitUntil([&] { return Shows(desktop, frame, "Velmora synchronizing files"); }, kWait));
    }
}

TEST(LongCycleE2eTest, TicksDuringALongCycleStartNoSecondCycleAndPollingGoesOnAfterIt) {
    PrivateBus bus;
    ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
    FakeDesktop desktop(bus.Address());
    ASSERT_TRUE(desktop.Start());
    SlowIndexServer server;
    ClientProcess client(ClientOptions(bus.Address(), server.Address()));
    const std::string folder = client.Home() + "/Folder";
    std::filesystem::create_directories(folder);
    client.WriteSettings("user", "secret", folder);
    client.Start();

    ASSERT_TRUE(server.WaitForCount(SlowIndexServer::kIndex, 1, kWait)) << "the first cycle never asked";
    // The polling timer was set before the first cycle began, so its next tick is due by then.
    const auto tickDue = std::chrono::steady_clock::now() + kPollingPeriod;

    // While the cycle waits, the tray steps through the frames with the synchronising tooltip.
    ExpectOneRound(desktop);
    // The index stays held past the tick: until it is due and the tray has gone round once more, as by
    // then the main thread, which runs both the animation and the polling timer, has handled the tick.
    std::this_thread::sleep_until(tickDue);
    ExpectOneRound(desktop);
    server.Release();

    ASSERT_TRUE(WaitUntil([&] { return server.HoldIsOver(); }, kWait));
    EXPECT_TRUE(WaitUntil([&] { return Shows(desktop, IDR_MAINFRAME, "Velmora idle"); }, kWait))
        << "the animation stops on the idle icon";

    // The next cycle comes at a later tick, after the long one.
    ASSERT_TRUE(server.WaitForCount(SlowIndexServer::kLogin, 2, kNextCycle)) << "polling stopped";
    ASSERT_TRUE(server.WaitForCount(SlowIndexServer::kIndex, 2, kWait));
    for (const SlowIndexServer::Request& request : server.Requests())
        EXPECT_FALSE(request.duringHold)
            << "a request of kind " << request.kind << " arrived while the first cycle was still running";
    EXPECT_EQ(server.Requests().front().kind, SlowIndexServer::kLogin);
}

} // namespace
} // namespace e2e

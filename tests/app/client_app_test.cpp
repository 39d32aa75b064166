// Single instance: a second copy shows the explanation page and ends without touching anything.
#include "app/client_app.h"
#include "platform/instance_lock.h"
#include "platform/linux/flock_instance_lock.h"
#include "tests/app/app_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using apptest::HubFixture;

// A first lock on the same runtime folder is taken and held, so the second instance's InitInstance
// cannot acquire its own. The test checks what follows: only the already-running page opens, the
// configure callback never runs, there is no main window, and the registry is untouched.
TEST(ClientApp, ASecondCopyOpensTheAlreadyRunningPageAndEnds) {
    HubFixture hub;
    const std::string runtime = hub.home.Join("run");
    ::mkdir(runtime.c_str(), 0700);
    platform::FlockInstanceLock first(runtime, std::nullopt);
    std::string error;
    ASSERT_EQ(first.TryAcquire(&error), platform::InstanceLock::Result::Acquired) << error;

    platform::FlockInstanceLock second(runtime, std::nullopt);
    bool configured = false;
    const ClientServices services = hub.Services();
    CClientApp app(services, second, [&](CClientDlg&) { configured = true; });
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(hub.shell.Targets(), std::vector<std::string>{hub.Page("/msg_alreadyrunning.aspx")});
    EXPECT_FALSE(configured);
    EXPECT_EQ(app.MainWindow(), nullptr);
    EXPECT_FALSE(hub.registry.Exists());
}

// The configure callback posts WM_CLOSE, so the run ends at once. InitInstance still returns
// false, but the window object survives, and no page is opened.
TEST(ClientApp, TheFirstCopyRunsUntilClosed) {
    HubFixture hub;
    const std::string runtime = hub.home.Join("run");
    ::mkdir(runtime.c_str(), 0700);
    platform::FlockInstanceLock lock(runtime, std::nullopt);
    const ClientServices services = hub.Services();
    CClientApp app(services, lock, [&](CClientDlg& dlg) { dlg.PostMessage(WM_CLOSE); });
    EXPECT_FALSE(app.InitInstance());
    ASSERT_NE(app.MainWindow(), nullptr); // kept alive: workers may still hold it
    EXPECT_TRUE(hub.shell.Targets().empty());
}

} // namespace

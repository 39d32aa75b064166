// The notification icon on a real bus: a private dbus-daemon, the tray object driving the D-Bus item on
// the real message loop, and a fake desktop in its own thread that registers, reads, clicks and
// restarts as a tray host does.
#include "platform/linux/sni_notify_icon_shell.h"

#include "platform/linux/epoll_message_loop.h"
#include "resources/icon_art.h"
#include "resources/resource.h"
#include "resources/tray_menu.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/private_bus.h"
#include "tests/support/run_loop_until.h"
#include "tray/system_tray.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::FakeDesktop;
using testsupport::RunLoopUntil;

// Options with only the bus address set, so the shell talks to the test's private daemon; every
// other option keeps its default.
platform::SniNotifyIconShell::Options OnBus(const std::string& address) {
    platform::SniNotifyIconShell::Options options;
    options.busAddress = address;
    return options;
}

// Members are built in declaration order, so bus exists before desktop reads its address. Every
// test drives the shell, and waits on the desktop, only by running loop.
class SniNotifyIconShellTest : public ::testing::Test {
protected:
    // An empty address means the daemon never started, and every test would otherwise fail for
    // that reason alone.
    void SetUp() override { ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start"; }

    void TearDown() override {
        // The item goes before the bus and the desktop, as at the program's end.
        tray.reset();
        shell.reset();
        desktop.Stop();
    }

    // The shell and the tray object as the client makes them at start-up.
    void CreateTray(const char* tooltip = "Velmora needs credentials",
                    unsigned icon = IDI_NEEDS_CREDENTIALS) {
        // The tray is created with the idle picture and then switched to the requested icon and
        // tooltip, so the item ends with those rather than the ones passed to Create.
        shell = std::make_unique<platform::SniNotifyIconShell>(loop, OnBus(bus.Address()));
        tray = std::make_unique<CSystemTray>(loop, *shell);
        // Each command that a menu click or an activation delivers is appended to commands, which
        // the tests compare.
        tray->SetTargetWindow([this](unsigned id) { commands.push_back(id); });
        // A failed ASSERT here returns only from CreateTray, not from the calling test.
        ASSERT_TRUE(tray->Create("DUDazi Demo", LoadIconResource(IDR_MAINFRAME), IDR_TRAYMENU, false, nullptr,
                                 nullptr, 0, 30));
        tray->SetIcon(icon);
        tray->SetTooltip(tooltip);
    }

    // The count is cumulative within a test, so after one restart of the desktop, 2 means the new
    // host has registered. Both sides must agree: the desktop has seen the registration and the
    // shell reports itself registered.
    bool WaitForRegistrations(std::size_t count) {
        return RunLoopUntil(loop,
                            [&] { return desktop.Registrations().size() >= count && shell->IsRegistered(); });
    }

    testsupport::PrivateBus bus;
    platform::EpollMessageLoop loop;
    FakeDesktop desktop{bus.Address()};
    std::unique_ptr<platform::SniNotifyIconShell> shell;
    std::unique_ptr<CSystemTray> tray;
    std::vector<unsigned> commands;
};

// The pixmaps must be the drawing, byte for byte in the order A, R, G, B.
void ExpectPicture(const FakeDesktop::Item& item, unsigned resourceId) {
    // Each pixmap must equal RenderIconResource at its own width, in kIconSizes order, so a change
    // to either the drawing or the byte order shows here.
    ASSERT_EQ(item.pixmaps.size(), std::size(kIconSizes));
    for (std::size_t i = 0; i < item.pixmaps.size(); ++i) {
        const FakeDesktop::Pixmap& pixmap = item.pixmaps[i];
        SCOPED_TRACE(pixmap.width);
        EXPECT_EQ(pixmap.width, kIconSizes[i]);
        EXPECT_EQ(pixmap.height, kIconSizes[i]);
        ASSERT_EQ(pixmap.bytes.size(), static_cast<std::size_t>(pixmap.width * pixmap.height * 4));
        EXPECT_EQ(pixmap.bytes, RenderIconResource(resourceId, pixmap.width)->argb);
    }
}

TEST_F(SniNotifyIconShellTest, TheHostSeesTheItemItsPictureTooltipAndMenu) {
    ASSERT_TRUE(desktop.Start());
    CreateTray();
    ASSERT_TRUE(WaitForRegistrations(1));

    // Each registration keeps the item as the host read it at that moment; front is the first.
    const FakeDesktop::Item item = desktop.Registrations().front();
    // The well-known name ends with the process id and a counter; with pid 4242 it would read
    // org.kde.StatusNotifierItem-4242-1.
    EXPECT_EQ(item.service, "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");
    EXPECT_EQ(item.strings.at("Category"), "ApplicationStatus");
    EXPECT_EQ(item.strings.at("Id"), "velmora");
    EXPECT_EQ(item.strings.at("Title"), "Velmora");
    EXPECT_EQ(item.strings.at("Status"), "Active");
    EXPECT_EQ(item.strings.at("Menu"), "/MenuBar");
    EXPECT_EQ(item.strings.at("IconName"), ""); // not installed: the host takes the pixmaps
    EXPECT_EQ(item.numbers.at("ItemIsMenu"), 0);
    EXPECT_EQ(item.numbers.at("WindowId"), 0);
    EXPECT_EQ(item.tooltipTitle, "Velmora needs credentials");
    EXPECT_EQ(item.tooltipDescription, "");
    ExpectPicture(item, IDI_NEEDS_CREDENTIALS);

    // One pixel read as a host reads it: the badge's red, alpha first.
    const FakeDesktop::Pixmap& large = item.pixmaps.back();
    // Row 0.75 * 48 = 36 and column 0.07 * 48 truncated to 3. So byte (36 * 48 + 3) * 4 = 6924 is
    // alpha, the next byte is red, and the one after green is blue.
    const std::size_t badge =
        (static_cast<std::size_t>(0.75 * 48) * 48 + static_cast<std::size_t>(0.07 * 48)) * 4;
    EXPECT_EQ(large.bytes[badge], 0xFF);
    EXPECT_GT(large.bytes[badge + 1], 150);
    EXPECT_LT(large.bytes[badge + 3], 90);

    // The root shows its children as a submenu. Its six children carry dbusmenu ids 1 to 6 in
    // table order, and the separator has an empty label.
    EXPECT_EQ(item.menuChildrenDisplay, "submenu");
    ASSERT_EQ(item.menu.size(), 6u);
    const struct {
        std::int32_t id;
        const char* label;
        const char* type;
    } kMenu[] = {{1, "Preferences", ""},           {2, "Status", ""},
                 {3, "Launch Shared Folder", ""},  {4, "", "separator"},
                 {5, "Pause synchronization", ""}, {6, "Exit", ""}};
    for (std::size_t i = 0; i < item.menu.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(item.menu[i].id, kMenu[i].id);
        EXPECT_EQ(item.menu[i].label, kMenu[i].label);
        EXPECT_EQ(item.menu[i].type, kMenu[i].type);
        EXPECT_TRUE(item.menu[i].visible);
    }
}

TEST_F(SniNotifyIconShellTest, ChangesReachTheHost) {
    ASSERT_TRUE(desktop.Start());
    CreateTray();
    ASSERT_TRUE(WaitForRegistrations(1));

    tray->SetIcon(IDI_ERROR);
    tray->SetTooltip("Velmora error");
    // The desktop reads on its own thread, so the test runs the loop until the new state arrives.
    // The first pixmap is compared with the 16-pixel rendering.
    ASSERT_TRUE(RunLoopUntil(loop, [&] {
        const auto latest = desktop.Latest();
        return latest && latest->tooltipTitle == "Velmora error" && !latest->pixmaps.empty() &&
               latest->pixmaps.front().bytes == RenderIconResource(IDI_ERROR, 16)->argb;
    }));
    ExpectPicture(*desktop.Latest(), IDI_ERROR);

    // The body goes under the unchanged title; a long one is cut before a character, never inside it.
    const std::string progress = "Uploading big.bin: 3.0 MB of 200.0 MB at 1.5 MB/s, file 1 of 1";
    tray->SetTooltipBody(progress);
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return desktop.Latest()->tooltipDescription == progress; }));
    EXPECT_EQ(desktop.Latest()->tooltipTitle, "Velmora error");
    // The body is kNotifyIconTipBodyBytes - 2 letters followed by a two-byte character. The
    // expected description keeps only the letters, so the character is dropped whole rather than
    // cut.
    std::string longBody(platform::kNotifyIconTipBodyBytes - 2, 'a');
    longBody += "\xC3\xA9 end"; // "é" straddles the last byte allowed
    tray->SetTooltipBody(longBody);
    // Waits for any new description, then checks it exactly.
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return desktop.Latest()->tooltipDescription != progress; }));
    EXPECT_EQ(desktop.Latest()->tooltipDescription,
              longBody.substr(0, platform::kNotifyIconTipBodyBytes - 2));
    tray->SetTooltipBody("");
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return desktop.Latest()->tooltipDescription.empty(); }));

    // Hiding keeps the item on the bus and only switches Status to Passive; showing switches it
    // back.
    ASSERT_TRUE(tray->HideIcon());
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return desktop.Latest()->strings.at("Status") == "Passive"; }));
    ASSERT_TRUE(tray->ShowIcon());
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return desktop.Latest()->strings.at("Status") == "Active"; }));

    const std::vector<std::string> signals = desktop.Signals();
    // Each kind of change above must have been announced with its own signal at least once.
    for (const char* expected : {"NewIcon", "NewToolTip", "NewStatus"})
        EXPECT_NE(std::find(signals.begin(), signals.end(), expected), signals.end()) << expected;
}

TEST_F(SniNotifyIconShellTest, BalloonsBecomeNotifications) {
    ASSERT_TRUE(desktop.Start());
    CreateTray();
    // The balloon is shown before waiting for the item's registration, and it still reaches the
    // desktop. The first argument becomes the body and the second the summary, and the last, 10,
    // arrives as a 10000 ms timeout.
    ASSERT_TRUE(
        tray->ShowBalloon("Right click on this icon to configure Velmora", "Velmora is running", 0, 10));
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return desktop.Notifications().size() == 1; }));
    // A later balloon replaces the one before, and its text cannot be read as markup.
    ASSERT_TRUE(tray->ShowBalloon("<b>1 & 2</b>", nullptr, platform::kBalloonIconWarning, 0));
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return desktop.Notifications().size() == 2; }));

    const auto notifications = desktop.Notifications();
    const FakeDesktop::Notification& first = notifications[0];
    EXPECT_EQ(first.app, "Velmora");
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_EQ(first.icon, "");
    EXPECT_EQ(first.summary, "Velmora is running");
    EXPECT_EQ(first.body, "Right click on this icon to configure Velmora");
    EXPECT_TRUE(first.actions.empty());
    EXPECT_EQ(first.stringHints.at("desktop-entry"), "velmora");
    EXPECT_EQ(first.byteHints.at("urgency"), 1);
    EXPECT_EQ(first.timeout, 10000);

    const FakeDesktop::Notification& second = notifications[1];
    EXPECT_EQ(second.replacesId, first.id);
    EXPECT_EQ(second.icon, "dialog-warning");
    EXPECT_EQ(second.summary, "");
    EXPECT_EQ(second.body, "&lt;b&gt;1 &amp; 2&lt;/b&gt;");
    EXPECT_EQ(second.timeout, -1); // no time-out given: the server's own
}

TEST_F(SniNotifyIconShellTest, MenuClicksAndActivationReachTheWindow) {
    ASSERT_TRUE(desktop.Start());
    CreateTray();
    ASSERT_TRUE(WaitForRegistrations(1));

    const struct {
        const char* label;
        unsigned command;
    } kEntries[] = {{"Preferences", ID_TRAY_PREFERENCES},
                    {"Status", ID_TRAY_STATUS},
                    {"Launch Shared Folder", ID_TRAY_LAUNCH_FOLDER},
                    {"Pause synchronization", ID_TRAY_PAUSE},
                    {"Exit", ID_TRAY_EXIT}};
    for (const auto& entry : kEntries) {
        SCOPED_TRACE(entry.label);
        // Cleared before each click, so the check sees exactly the one command that click
        // produced.
        commands.clear();
        desktop.ClickMenuEntry(entry.label);
        ASSERT_TRUE(RunLoopUntil(loop, [&] { return !commands.empty(); }));
        EXPECT_EQ(commands, std::vector<unsigned>{entry.command});
    }

    // The separator runs nothing; the primary click runs Preferences.
    commands.clear();
    desktop.ClickMenuId(4);
    desktop.Activate(10, 10);
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return !commands.empty(); }));
    EXPECT_EQ(commands, std::vector<unsigned>{ID_TRAY_PREFERENCES});

    // A click on an entry that does not exist is refused; every other call was answered.
    desktop.ClickMenuId(42);
    // Five label clicks, the separator click and the activation make seven answered calls; the
    // eighth, for id 42, is the refused one.
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return desktop.CallResults().size() == 8; }));
    const std::vector<std::string> results = desktop.CallResults();
    EXPECT_EQ(std::vector<std::string>(results.begin(), results.end() - 1), std::vector<std::string>(7, ""));
    EXPECT_EQ(results.back(), "org.freedesktop.DBus.Error.InvalidArgs");
}

// A client of the menu on its own connection and thread, calling and waiting as any client may.
class MenuClient {
public:
    // Opens a separate connection to the same bus. sd_bus_set_bus_client makes it perform the bus
    // handshake, so it can call the item's service by name.
    MenuClient(const std::string& address, std::string service) : m_service(std::move(service)) {
        sd_bus_new(&m_bus);
        sd_bus_set_address(m_bus, address.c_str());
        sd_bus_set_bus_client(m_bus, 1);
        sd_bus_start(m_bus);
    }
    // Releases the last reply and error, then flushes and closes the connection.
    ~MenuClient() {
        sd_bus_error_free(&m_error);
        sd_bus_message_unref(m_reply);
        sd_bus_flush_close_unref(m_bus);
    }

    // Calls and keeps the reply; returns "" or the error's name.
    template <typename... Args>
    std::string Call(const char* path, const char* interface, const char* method, const char* types,
                     Args... args) {
        // The previous error and reply are freed first, so Reply() always belongs to this call.
        // sd_bus_message_unref returns null, which clears m_reply.
        sd_bus_error_free(&m_error);
        m_reply = sd_bus_message_unref(m_reply);
        // Blocks until the answer arrives, which is why the client runs on its own thread while
        // the test thread serves the call from the loop.
        const int r = sd_bus_call_method(m_bus, m_service.c_str(), path, interface, method, &m_error,
                                         &m_reply, types, args...);
        // An error without a name still counts as a failure and is reported as "failed".
        return r < 0 ? (m_error.name ? m_error.name : "failed") : "";
    }
    // Owned by the client and valid only until the next Call or the client's destruction.
    sd_bus_message* Reply() const { return m_reply; }

private:
    std::string m_service;
    sd_bus* m_bus = nullptr;
    sd_bus_error m_error = SD_BUS_ERROR_NULL;
    sd_bus_message* m_reply = nullptr;
};

TEST_F(SniNotifyIconShellTest, TheMenuAnswersEveryDbusmenuCall) {
    ASSERT_TRUE(desktop.Start());
    CreateTray();
    ASSERT_TRUE(WaitForRegistrations(1));
    const std::string service = desktop.Registrations().front().service;

    // Checked on the client's thread while this one runs the loop that serves the calls.
    std::vector<std::string> failures;
    std::atomic<bool> finished{false};
    std::thread client([&] {
        MenuClient menu(bus.Address(), service);
        // A failing check records its description and the thread goes on, so one run reports every
        // failing call at once.
        auto check = [&](bool ok, const std::string& what) {
            if (!ok)
                failures.push_back(what);
        };
        constexpr const char* kMenu = "com.canonical.dbusmenu";

        check(menu.Call("/MenuBar", "org.freedesktop.DBus.Introspectable", "Introspect", "") == "",
              "introspect");
        const char* xml = nullptr;
        sd_bus_message_read(menu.Reply(), "s", &xml);
        check(xml && std::string(xml).find(kMenu) != std::string::npos, "introspection names the interface");

        check(menu.Call("/MenuBar", "org.freedesktop.DBus.Properties", "Get", "ss", kMenu, "Version") == "",
              "Version");
        std::uint32_t version = 0;
        // Properties.Get answers with a variant, and Version must hold the unsigned 3.
        sd_bus_message_read(menu.Reply(), "v", "u", &version);
        check(version == 3, "Version is 3");

        check(menu.Call("/MenuBar", kMenu, "GetProperty", "is", 2, "label") == "", "GetProperty");
        const char* label = nullptr;
        sd_bus_message_read(menu.Reply(), "v", "s", &label);
        check(label && std::string(label) == "Status", "entry 2 is Status");
        check(menu.Call("/MenuBar", kMenu, "GetProperty", "is", 9, "label") ==
                  "org.freedesktop.DBus.Error.InvalidArgs",
              "GetProperty of a missing entry is refused");

        // Only the asked-for property, for every entry when no ids are given.
        check(menu.Call("/MenuBar", kMenu, "GetGroupProperties", "aias", 0, 1, "label") == "",
              "GetGroupProperties");
        // sd-bus takes an array as a count followed by its elements: here no ids and the single
        // name label. Each entry becomes id:key=value from its last property, or id:- when it has
        // none, as for the root 0 and the separator 4.
        std::vector<std::string> labels;
        sd_bus_message* reply = menu.Reply();
        sd_bus_message_enter_container(reply, 'a', "(ia{sv})");
        // Walks a(ia{sv}): one struct per entry, then its property dictionary. Each enter is
        // matched by an exit, so the next struct is read from the right place.
        while (sd_bus_message_enter_container(reply, 'r', "ia{sv}") > 0) {
            std::int32_t id = 0;
            sd_bus_message_read(reply, "i", &id);
            sd_bus_message_enter_container(reply, 'a', "{sv}");
            std::string text = "-";
            while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
                const char* key = nullptr;
                const char* value = nullptr;
                sd_bus_message_read(reply, "s", &key);
                sd_bus_message_read(reply, "v", "s", &value);
                text = std::string(key) + "=" + value;
                sd_bus_message_exit_container(reply);
            }
            sd_bus_message_exit_container(reply);
            sd_bus_message_exit_container(reply);
            labels.push_back(std::to_string(id) + ":" + text);
        }
        check(labels == std::vector<std::string>{"0:-", "1:label=Preferences", "2:label=Status",
                                                 "3:label=Launch Shared Folder", "4:-",
                                                 "5:label=Pause synchronization", "6:label=Exit"},
              "group properties");

        // Depth 0 asks for entry 2 alone; an unknown parent 9 is refused even with depth -1.
        check(menu.Call("/MenuBar", kMenu, "GetLayout", "iias", 2, 0, 0) == "", "GetLayout of one entry");
        check(menu.Call("/MenuBar", kMenu, "GetLayout", "iias", 9, -1, 0) ==
                  "org.freedesktop.DBus.Error.InvalidArgs",
              "GetLayout of a missing entry is refused");

        // Asks for three ids: 0, 1 and 9. The reply holds two int32 arrays, the ids that need an
        // update and the ids not found.
        check(menu.Call("/MenuBar", kMenu, "AboutToShowGroup", "ai", 3, 0, 1, 9) == "", "AboutToShowGroup");
        const void* updates = nullptr;
        const void* errors = nullptr;
        // updateBytes starts at 1 so that a read that leaves it unset cannot pass as empty; 4
        // bytes of errors is exactly one int32.
        std::size_t updateBytes = 1, errorBytes = 0;
        sd_bus_message_read_array(menu.Reply(), 'i', &updates, &updateBytes);
        sd_bus_message_read_array(menu.Reply(), 'i', &errors, &errorBytes);
        check(updateBytes == 0 && errorBytes == 4 && *static_cast<const std::int32_t*>(errors) == 9,
              "AboutToShowGroup names the missing entry");

        // Clicks in a group: the known one runs, the missing one comes back as an error.
        check(menu.Call("/MenuBar", kMenu, "EventGroup", "a(isvu)", 2, 2, "clicked", "i", 0, 0u, 9, "clicked",
                        "i", 0, 0u) == "",
              "EventGroup");
        // Each event is (id, name, variant data, timestamp). The click on entry 2 is what delivers
        // ID_TRAY_STATUS, and the reply lists only 9 as not found.
        const void* idErrors = nullptr;
        std::size_t idErrorBytes = 0;
        sd_bus_message_read_array(menu.Reply(), 'i', &idErrors, &idErrorBytes);
        check(idErrorBytes == 4 && *static_cast<const std::int32_t*>(idErrors) == 9,
              "EventGroup names the missing entry");

        // Both methods answer without error, and neither may add a command.
        check(menu.Call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate", "ii", 0,
                        0) == "",
              "SecondaryActivate does nothing");
        check(menu.Call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Scroll", "is", 1, "vertical") ==
                  "",
              "Scroll does nothing");
        // Set last, so the main thread keeps serving until every call has been answered.
        finished = true;
    });
    // The loop must run while the client waits on its calls. join comes before the ASSERT, so the
    // thread is never left joinable when the test returns.
    const bool done = RunLoopUntil(loop, [&] { return finished.load() && !commands.empty(); });
    client.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(failures, std::vector<std::string>{});
    // The EventGroup click on entry 2 is the only call here that runs a command.
    EXPECT_EQ(commands, std::vector<unsigned>{ID_TRAY_STATUS});
}

// Separators show as "--", so a layout compares as one list of strings.
std::vector<std::string> Labels(const std::vector<FakeDesktop::MenuEntry>& menu) {
    std::vector<std::string> labels;
    for (const FakeDesktop::MenuEntry& entry : menu)
        labels.push_back(entry.type == "separator" ? "--" : entry.label);
    return labels;
}

TEST_F(SniNotifyIconShellTest, AHostThatReadTheMenuLearnsOfANewLabel) {
    ASSERT_TRUE(desktop.Start());
    CreateTray();
    ASSERT_TRUE(WaitForRegistrations(1));
    // The revision of the layout the first host read, to compare after the change.
    const std::uint32_t firstRevision = desktop.Registrations().front().menuRevision;

    // Changes the label of the Pause entry in place; ids and order stay.
    tray->SetMenuItemText(ID_TRAY_PAUSE, "Resume synchronization");
    const std::vector<std::string> resumeMenu{
        "Preferences", "Status", "Launch Shared Folder", "--", "Resume synchronization", "Exit"};
    const auto told = [&](const char* signal) {
        const std::vector<std::string> signals = desktop.Signals();
        return std::find(signals.begin(), signals.end(), signal) != signals.end();
    };
    // The host re-reads the layout only because it was told to.
    ASSERT_TRUE(RunLoopUntil(loop, [&] {
        // Both signals must arrive, and the layout the host holds must show the new label.
        return told("ItemsPropertiesUpdated") && told("LayoutUpdated") &&
               Labels(desktop.Latest()->menu) == resumeMenu;
    }));
    EXPECT_GT(desktop.Latest()->menuRevision, firstRevision);
    // Only the changed entry is announced, under the id it already had.
    ASSERT_EQ(desktop.AnnouncedLabels().size(), 1u);
    // Id 5 is the Pause entry's position among the dbusmenu children.
    EXPECT_EQ(desktop.AnnouncedLabels().front().id, 5);
    EXPECT_EQ(desktop.AnnouncedLabels().front().label, "Resume synchronization");

    // The same label again tells the host nothing, nor does the same menu handed to the shell again.
    const std::size_t signalCount = desktop.Signals().size();
    tray->SetMenuItemText(ID_TRAY_PAUSE, "Resume synchronization");
    std::vector<platform::NotifyIconMenuItem> same = *LoadMenuResource(IDR_TRAYMENU);
    // Index 4 is the Pause entry, given the label it already has, so this table equals the current
    // menu.
    same[4].label = "Resume synchronization";
    shell->SetMenu(same);
    // The tooltip change is a marker: once it arrives, the loop has handled every call made before
    // it.
    tray->SetTooltip("Velmora paused");
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return desktop.Latest()->tooltipTitle == "Velmora paused"; }));
    EXPECT_EQ(desktop.Signals().size(), signalCount + 1); // NewToolTip only

    desktop.ClickMenuEntry("Resume synchronization");
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return !commands.empty(); }));
    EXPECT_EQ(commands, std::vector<unsigned>{ID_TRAY_PAUSE});

    // A host that starts afterwards reads the new label with the rest of the menu.
    desktop.Stop();
    // Waits until the shell is no longer registered before starting a new host, so the next
    // registration is a second one.
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return !shell->IsRegistered(); }));
    ASSERT_TRUE(desktop.Start());
    ASSERT_TRUE(WaitForRegistrations(2));
    EXPECT_EQ(Labels(desktop.Registrations().back().menu), resumeMenu);
}

TEST_F(SniNotifyIconShellTest, AHostThatReadTheMenuLearnsOfANewLayout) {
    ASSERT_TRUE(desktop.Start());
    CreateTray();
    ASSERT_TRUE(WaitForRegistrations(1));

    // Other entries, so no id keeps its meaning: the host must read the whole layout again.
    shell->SetMenu({{ID_TRAY_STATUS, "Status", false}, {ID_TRAY_EXIT, "Exit", false}});
    ASSERT_TRUE(RunLoopUntil(loop, [&] {
        return Labels(desktop.Latest()->menu) == std::vector<std::string>{"Status", "Exit"};
    }));
    const std::vector<std::string> signals = desktop.Signals();
    EXPECT_NE(std::find(signals.begin(), signals.end(), "LayoutUpdated"), signals.end());
    // The new layout is announced with LayoutUpdated, and no labels are sent entry by entry.
    EXPECT_TRUE(desktop.AnnouncedLabels().empty());
    desktop.ClickMenuEntry("Exit");
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return !commands.empty(); }));
    // The click on Exit reaches the window with the command id from the new table.
    EXPECT_EQ(commands, std::vector<unsigned>{ID_TRAY_EXIT});
}

TEST_F(SniNotifyIconShellTest, WaitsForAHostThatComesLater) {
    CreateTray();
    // No watcher on the bus: the item is published and waits.
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return shell->IsWaitingForHost(); }));
    EXPECT_TRUE(desktop.Registrations().empty());

    // Changes made while waiting are what the host reads when it finally registers.
    tray->SetTooltip("Velmora idle");
    tray->SetIcon(IDR_MAINFRAME);
    ASSERT_TRUE(desktop.Start());
    ASSERT_TRUE(WaitForRegistrations(1));
    EXPECT_EQ(desktop.Registrations().front().tooltipTitle, "Velmora idle");
    ExpectPicture(desktop.Registrations().front(), IDR_MAINFRAME);
}

TEST_F(SniNotifyIconShellTest, ARestartedHostGetsTheItemAsItIsThen) {
    ASSERT_TRUE(desktop.Start());
    CreateTray();
    ASSERT_TRUE(WaitForRegistrations(1));

    desktop.Stop();
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return !shell->IsRegistered(); }));
    // The icon and tooltip change while no host holds the item; the host started next must read
    // these values.
    tray->SetIcon(IDI_ERROR);
    tray->SetTooltip("Velmora error");

    ASSERT_TRUE(desktop.Start());
    ASSERT_TRUE(WaitForRegistrations(2));
    const FakeDesktop::Item again = desktop.Registrations().back();
    EXPECT_EQ(again.tooltipTitle, "Velmora error");
    ExpectPicture(again, IDI_ERROR);
    EXPECT_EQ(again.menu.size(), 6u);
    // After re-registration the tray is shown and has no re-add still pending.
    EXPECT_FALSE(tray->IsHidden());
    EXPECT_FALSE(tray->IsReAddPending());
}

TEST_F(SniNotifyIconShellTest, DestroyingTheTrayTakesTheItemOffTheBus) {
    ASSERT_TRUE(desktop.Start());
    CreateTray();
    // The balloon is shown before the item is registered, so both are in place before the tray is
    // destroyed.
    ASSERT_TRUE(tray->ShowBalloon("text", "title", 0, 10));
    ASSERT_TRUE(WaitForRegistrations(1));
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return desktop.Notifications().size() == 1; }));

    tray.reset();
    // The balloon goes with the icon.
    ASSERT_TRUE(
        RunLoopUntil(loop, [&] { return desktop.ItemGone() && !desktop.ClosedNotifications().empty(); }));
    // Exactly the one notification that was shown is closed.
    EXPECT_EQ(desktop.ClosedNotifications(), std::vector<std::uint32_t>{desktop.Notifications().front().id});

    // The same shell can publish the icon again.
    tray = std::make_unique<CSystemTray>(loop, *shell);
    // Create also works with only the title, icon and menu, on the shell that already served a
    // tray.
    ASSERT_TRUE(tray->Create("Velmora idle", LoadIconResource(IDR_MAINFRAME), IDR_TRAYMENU));
    ASSERT_TRUE(WaitForRegistrations(2));
}

TEST_F(SniNotifyIconShellTest, WithoutASessionBusTheClientRunsOnWithoutAnIcon) {
    // A socket path in the build folder that does not exist, so the shell is disabled from
    // construction.
    platform::SniNotifyIconShell noBus(
        loop, OnBus("unix:path=" + std::string(VELMORA_BINARY_DIR) + "/no-such-bus"));
    EXPECT_FALSE(noBus.Enabled());
    CSystemTray noTray(loop, noBus);
    // With no bus, the calls that need a host report failure, while the animation calls below
    // still succeed.
    EXPECT_FALSE(noTray.Create("DUDazi Demo", LoadIconResource(IDR_MAINFRAME), IDR_TRAYMENU));
    EXPECT_FALSE(noTray.SetTooltip("Velmora needs credentials"));
    EXPECT_FALSE(noTray.ShowBalloon("text", "title", 0, 10));
    EXPECT_TRUE(noTray.SetIconList(IDI_ANIMATION_FIRST, IDI_ANIMATION_LAST));
    EXPECT_TRUE(noTray.StartAnimation(20, 0));
    // The predicate never holds, so the loop runs the full 100 ms and returns false, with the
    // animation started above running on the disabled shell meanwhile.
    EXPECT_FALSE(RunLoopUntil(
        loop, [] { return false; }, std::chrono::milliseconds(100)));
    EXPECT_TRUE(noTray.StopAnimation());
}

TEST_F(SniNotifyIconShellTest, LosingTheBusLeavesTheClientRunning) {
    ASSERT_TRUE(desktop.Start());
    CreateTray();
    ASSERT_TRUE(WaitForRegistrations(1));
    desktop.Stop();
    // Stopping the daemon drops the shell's connection; the shell then reports Enabled as false
    // and refuses further changes.
    bus.Stop();
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return !shell->Enabled(); }));
    EXPECT_FALSE(tray->SetTooltip("Velmora idle"));
    // The loop still serves its timers with the dead connection gone from it.
    int ticks = 0;
    // Timer id 77 is only an id for this test. Three ticks at 10 ms show that the loop still turns
    // after the dead connection has left it.
    loop.SetTimer(77, std::chrono::milliseconds(10), [&] { ++ticks; });
    EXPECT_TRUE(RunLoopUntil(loop, [&] { return ticks >= 3; }));
    loop.KillTimer(77);
}

} // namespace

// CSystemTray against a recording shell: what reaches the host and when, the flags after each
// operation, the animation, the commands passed to the main window and calls from another thread.
#include "tray/system_tray.h"

#include "platform/linux/epoll_message_loop.h"
#include "resources/icon_art.h"
#include "resources/resource.h"
#include "resources/tray_menu.h"
#include "tests/support/manual_message_loop.h"
#include "tests/support/recording_notify_icon_shell.h"
#include "tests/support/run_loop_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::kNotifyIconIcon;
using platform::kNotifyIconInfo;
using platform::kNotifyIconMessage;
using platform::kNotifyIconState;
using platform::kNotifyIconTip;
using testsupport::ManualMessageLoop;
using testsupport::RecordingNotifyIconShell;
using Op = RecordingNotifyIconShell::Op;

// The members an Add carries when the tray is created without a balloon and shown: the callback
// message, the icon and the tooltip. Recorded Adds are compared against this, so an extra Info
// member or an Add that carries State alone shows up as a mismatch.
constexpr unsigned kCreationMembers = kNotifyIconMessage | kNotifyIconIcon | kNotifyIconTip;

// A clock the test moves by hand.
struct FakeClock {
    // Starts one hour past the steady clock's epoch; tests only move it forward by adding to now.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    // The returned function reads now through this, so the FakeClock must outlive every tray it is
    // handed to; the fixture holds it as a member, and trays made in a test body are destroyed
    // before it.
    CSystemTray::MonotonicClock Function() {
        return [this] { return now; };
    }
};

// The tray as the main window creates it at start-up.
bool CreateAsTheClientDoes(CSystemTray& tray) {
    // Arguments in order: tooltip, icon, menu id (also used as the icon's id, as the start-up test
    // checks), start hidden, balloon text, balloon title, balloon icon flags and balloon timeout
    // in seconds. With no balloon text the Add carries no Info member, so the 30 is never sent.
    return tray.Create("DUDazi Demo", LoadIconResource(IDR_MAINFRAME), IDR_TRAYMENU, false, nullptr, nullptr,
                       0, 30);
}

// Shared state for the single-tray tests. The manual loop runs posted tasks and timer ticks only
// when a test calls RunPending or FireTimer, so each test controls exactly when queued work takes
// effect.
class SystemTrayTest : public ::testing::Test {
protected:
    ManualMessageLoop loop;
    RecordingNotifyIconShell shell;
    FakeClock clock;
    // Command ids the tray posted to the main window, in the order they ran on the loop.
    std::vector<unsigned> commands;

    // Heap-allocated so a test can destroy the tray partway through, as the destruction test does
    // with reset. The target window appends each posted command id to commands.
    std::unique_ptr<CSystemTray> MakeTray() {
        auto tray = std::make_unique<CSystemTray>(loop, shell, clock.Function());
        tray->SetTargetWindow([this](unsigned id) { commands.push_back(id); });
        return tray;
    }
};

// The start-up sequence produces exactly five shell calls: one Add, then one call per setter, each
// carrying only the member that setter changed.
TEST_F(SystemTrayTest, StartUpShowsTheNeedsCredentialsIconTooltipAndBalloon) {
    auto tray = MakeTray();
    ASSERT_TRUE(CreateAsTheClientDoes(*tray));
    EXPECT_TRUE(tray->SetIcon(IDI_NEEDS_CREDENTIALS));
    EXPECT_TRUE(tray->SetTooltip("Velmora needs credentials"));
    EXPECT_TRUE(
        tray->ShowBalloon("Right click on this icon to configure Velmora", "Velmora is running", 0, 10));
    EXPECT_TRUE(tray->SetTooltip("Velmora idle"));

    // Calls returns a copy, so later shell activity does not change what is checked here.
    const auto calls = shell.Calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].op, Op::Add);
    EXPECT_EQ(calls[0].members, kCreationMembers);
    EXPECT_EQ(calls[0].record.id, IDR_TRAYMENU);
    EXPECT_EQ(calls[0].record.tooltip, "DUDazi Demo");
    // The IDR_MAINFRAME icon carries the theme name "velmora"; SetIcon with another id swaps in
    // that id's theme name.
    EXPECT_EQ(calls[0].record.icon->themeName, "velmora");
    EXPECT_EQ(calls[1].op, Op::Modify);
    EXPECT_EQ(calls[1].members, kNotifyIconIcon);
    EXPECT_EQ(calls[1].record.icon->themeName, "velmora-needs-credentials");
    EXPECT_EQ(calls[2].members, kNotifyIconTip);
    EXPECT_EQ(calls[2].record.tooltip, "Velmora needs credentials");
    EXPECT_EQ(calls[3].members, kNotifyIconInfo);
    EXPECT_EQ(calls[3].record.balloonText, "Right click on this icon to configure Velmora");
    EXPECT_EQ(calls[3].record.balloonTitle, "Velmora is running");
    // ShowBalloon takes its timeout in seconds, and the record holds milliseconds: 10 becomes
    // 10000.
    EXPECT_EQ(calls[3].record.balloonTimeoutMs, 10000u);
    EXPECT_EQ(calls[3].record.balloonIconFlags, 0u);
    // The balloon is not carried into later changes.
    EXPECT_EQ(calls[4].record.balloonText, "");

    // Once start-up is done the icon is present and shown, and no re-add is waiting; GetIcon
    // reports the last icon set, not the one given to Create.
    EXPECT_TRUE(shell.Current().present);
    EXPECT_FALSE(tray->IsHidden());
    EXPECT_FALSE(tray->IsRemoved());
    EXPECT_FALSE(tray->IsReAddPending());
    EXPECT_EQ(tray->GetIcon()->themeName, "velmora-needs-credentials");
}

// Each row sets what the shell offers and how Create is called, then states Create's result, the
// members of every Add it sent and the three flags afterwards.
TEST_F(SystemTrayTest, CreateOutcomes) {
    struct Case {
        const char* name;
        bool enabled;
        bool stateAndBalloons;
        bool hostRefuses;
        bool startHidden;
        const char* balloon;
        bool result;
        // One entry per Add call, in order; an empty list means Create sent nothing to the shell.
        std::vector<unsigned> addMembers; // empty: no Add
        bool hidden, removed, pending;
    };
    // The rows show these rules. With no session bus, Create sends nothing and the tray counts as
    // both hidden and removed. A refused Add is tried once, and a re-add is left pending. A
    // balloon joins the creation Add as the Info member only where the shell supports balloons;
    // otherwise Create still succeeds without it. Starting hidden sends an Add that carries only
    // State, with hidden set. If the shell lacks that member, nothing is sent, the icon counts as
    // removed, and Create still returns true.
    const Case kCases[] = {
        {"no session bus", false, true, false, false, nullptr, false, {}, true, true, false},
        {"shown", true, true, false, false, nullptr, true, {kCreationMembers}, false, false, false},
        {"host refuses", true, true, true, false, nullptr, false, {kCreationMembers}, true, true, true},
        {"with a balloon",
         true,
         true,
         false,
         false,
         "hello",
         true,
         {kCreationMembers | kNotifyIconInfo},
         false,
         false,
         false},
        {"balloon where balloons are missing",
         true,
         false,
         false,
         false,
         "hello",
         true,
         {kCreationMembers},
         false,
         false,
         false},
        {"start hidden", true, true, false, true, nullptr, true, {kNotifyIconState}, true, false, false},
        {"start hidden without the state member",
         true,
         false,
         false,
         true,
         nullptr,
         true,
         {},
         true,
         true,
         false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The first argument matches the enabled column (whether a session bus is reachable). The
        // second matches the state-and-balloons column (whether the host takes the State member
        // and balloons).
        RecordingNotifyIconShell caseShell(c.enabled, c.stateAndBalloons);
        caseShell.FailAdds(c.hostRefuses);
        // Each row gets its own shell and tray, while the fixture's loop and clock are shared
        // across rows.
        CSystemTray tray(loop, caseShell, clock.Function());
        // The balloon timeout here is 5 seconds, which is why the Info check below expects 5000
        // ms.
        EXPECT_EQ(tray.Create("tip", LoadIconResource(IDR_MAINFRAME), IDR_TRAYMENU, c.startHidden, c.balloon,
                              "title", platform::kBalloonIconInfo, 5),
                  c.result);
        std::vector<unsigned> addMembers;
        for (const auto& call : caseShell.Calls()) {
            // Create must never send anything but Add; a Modify or Delete here fails the row at
            // once.
            ASSERT_EQ(call.op, Op::Add);
            addMembers.push_back(call.members);
            if (call.members & kNotifyIconInfo) {
                EXPECT_EQ(call.record.balloonText, "hello");
                EXPECT_EQ(call.record.balloonTitle, "title");
                EXPECT_EQ(call.record.balloonTimeoutMs, 5000u);
                EXPECT_EQ(call.record.balloonIconFlags, platform::kBalloonIconInfo);
            }
            // An Add that carries State must carry the hidden flag, because only start-hidden rows
            // produce one.
            if (call.members & kNotifyIconState) {
                EXPECT_TRUE(call.record.hidden);
            }
        }
        EXPECT_EQ(addMembers, c.addMembers);
        EXPECT_EQ(tray.IsHidden(), c.hidden);
        EXPECT_EQ(tray.IsRemoved(), c.removed);
        EXPECT_EQ(tray.IsReAddPending(), c.pending);
    }
}

// The tooltip holds at most 127 bytes, the balloon text 255 and the balloon title 63. A multi-byte
// UTF-8 character that would cross the limit is dropped whole rather than split.
TEST_F(SystemTrayTest, TextsAreCutToTheirFieldsWithoutSplittingACharacter) {
    auto tray = MakeTray();
    ASSERT_TRUE(CreateAsTheClientDoes(*tray));
    shell.ClearCalls();

    // 200 bytes are cut to 127.
    tray->SetTooltip(std::string(200, 'x'));
    EXPECT_EQ(tray->GetTooltipText(), std::string(127, 'x'));
    // "é" takes bytes 127 and 128: it goes as a whole.
    tray->SetTooltip(std::string(126, 'a') + "\xC3\xA9" + "b");
    EXPECT_EQ(tray->GetTooltipText(), std::string(126, 'a'));
    // Here the 2-byte "é" takes bytes 126 and 127, so it fits exactly; only the trailing "b" is
    // cut.
    tray->SetTooltip(std::string(125, 'a') + "\xC3\xA9" + "b");
    EXPECT_EQ(tray->GetTooltipText(), std::string(125, 'a') + "\xC3\xA9");

    // 300 bytes of text are cut to 255, and 100 bytes of title to 63.
    tray->ShowBalloon(std::string(300, 'b').c_str(), std::string(100, 't').c_str(), 0, 10);
    tray->ShowBalloon("text", nullptr, 0, 10);
    const auto calls = shell.Calls();
    // The three SetTooltip calls are calls 0 to 2, and the two balloons are calls 3 and 4.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3].record.balloonText, std::string(255, 'b'));
    EXPECT_EQ(calls[3].record.balloonTitle, std::string(63, 't'));
    // A null title is sent as an empty title, not refused.
    EXPECT_EQ(calls[4].record.balloonTitle, "");
}

// Where the shell does not support balloons, ShowBalloon returns false and sends nothing, even
// though the icon is present.
TEST_F(SystemTrayTest, BalloonNeedsAShellWithBalloons) {
    RecordingNotifyIconShell plainShell(true, false);
    CSystemTray tray(loop, plainShell, clock.Function());
    ASSERT_TRUE(CreateAsTheClientDoes(tray));
    plainShell.ClearCalls();
    EXPECT_FALSE(tray.ShowBalloon("text", "title", 0, 10));
    EXPECT_TRUE(plainShell.Calls().empty());
}

// While the icon is hidden, SetIcon and SetTooltip succeed and update what the tray reports, but
// send nothing to the shell. ShowIcon then brings up the latest icon and tooltip together.
TEST_F(SystemTrayTest, ChangesWhileHiddenAreRecordedAndShowWithTheIcon) {
    auto tray = MakeTray();
    ASSERT_TRUE(CreateAsTheClientDoes(*tray));
    ASSERT_TRUE(tray->HideIcon());
    EXPECT_TRUE(shell.Current().hidden);
    shell.ClearCalls();

    EXPECT_TRUE(tray->SetIcon(IDI_ERROR));
    EXPECT_TRUE(tray->SetTooltip("Velmora error"));
    EXPECT_TRUE(shell.Calls().empty());
    EXPECT_EQ(tray->GetIcon()->themeName, "velmora-error");

    EXPECT_TRUE(tray->ShowIcon());
    const RecordingNotifyIconShell::Shown shown = shell.Current();
    EXPECT_FALSE(shown.hidden);
    EXPECT_EQ(shown.iconName, "velmora-error");
    EXPECT_EQ(shown.tooltip, "Velmora error");
    EXPECT_FALSE(tray->IsHidden());
}

// Each row runs its before steps, clears the record, then runs one presence operation, and checks
// its result, the shell operations it caused and the three flags.
TEST_F(SystemTrayTest, PresenceOperations) {
    using Step = std::function<bool(CSystemTray&)>;
    struct Case {
        const char* name;
        std::vector<Step> before;
        Step step;
        bool hostRefusesAdds;
        bool result;
        // Operations of the step alone: the record is cleared after the before steps run.
        std::vector<Op> ops; // of the step alone
        bool hidden, removed, pending;
    };
    const Step remove = [](CSystemTray& t) { return t.RemoveIcon(); };
    const Step add = [](CSystemTray& t) { return t.AddIcon(); };
    const Step hide = [](CSystemTray& t) { return t.HideIcon(); };
    const Step show = [](CSystemTray& t) { return t.ShowIcon(); };
    const Step readd = [](CSystemTray& t) { return t.ReAddIcon(); };
    // The rows show these rules. Removing or hiding again sends nothing and still returns true.
    // Hiding a removed icon leaves it removed. Showing a removed icon adds it. AddIcon on a shown
    // icon deletes it before adding. ReAddIcon on a shown icon is a Delete followed by an Add. A
    // refused Add leaves the icon hidden and removed with a re-add pending, and AddIcon returns
    // false.
    const Case kCases[] = {
        {"remove a shown icon", {}, remove, false, true, {Op::Delete}, true, true, false},
        {"remove twice", {remove}, remove, false, true, {}, true, true, false},
        {"add a removed icon", {remove}, add, false, true, {Op::Add}, false, false, false},
        {"add a shown icon removes it first",
         {},
         add,
         false,
         true,
         {Op::Delete, Op::Add},
         false,
         false,
         false},
        {"add refused", {remove}, add, true, false, {Op::Add}, true, true, true},
        {"hide", {}, hide, false, true, {Op::Modify}, true, false, false},
        {"hide a hidden icon", {hide}, hide, false, true, {}, true, false, false},
        {"hide a removed icon", {remove}, hide, false, true, {}, true, true, false},
        {"show a hidden icon", {hide}, show, false, true, {Op::Modify}, false, false, false},
        {"show a shown icon", {}, show, false, true, {}, false, false, false},
        {"show a removed icon adds it", {remove}, show, false, true, {Op::Add}, false, false, false},
        {"re-add", {}, readd, false, true, {Op::Delete, Op::Add}, false, false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingNotifyIconShell caseShell;
        CSystemTray tray(loop, caseShell, clock.Function());
        ASSERT_TRUE(CreateAsTheClientDoes(tray));
        for (const Step& step : c.before)
            step(tray);
        caseShell.ClearCalls();
        // Refusal is switched on only after the setup steps, so only the step under test sees the
        // host refuse.
        caseShell.FailAdds(c.hostRefusesAdds);
        EXPECT_EQ(c.step(tray), c.result);
        std::vector<Op> ops;
        for (const auto& call : caseShell.Calls())
            ops.push_back(call.op);
        EXPECT_EQ(ops, c.ops);
        EXPECT_EQ(tray.IsHidden(), c.hidden);
        EXPECT_EQ(tray.IsRemoved(), c.removed);
        EXPECT_EQ(tray.IsReAddPending(), c.pending);
    }
}

// Without a session bus, Create and the setters return false and nothing reaches the shell, while
// RemoveIcon still returns true. The getters then report no icon and an empty tooltip.
TEST_F(SystemTrayTest, WithoutASessionBusEverythingIsRecordedOnly) {
    RecordingNotifyIconShell noBus(false);
    CSystemTray tray(loop, noBus, clock.Function());
    EXPECT_FALSE(CreateAsTheClientDoes(tray));
    EXPECT_FALSE(tray.SetIcon(IDI_NEEDS_CREDENTIALS));
    EXPECT_FALSE(tray.SetTooltip("Velmora needs credentials"));
    EXPECT_TRUE(tray.RemoveIcon());
    EXPECT_EQ(tray.GetIcon(), nullptr);
    EXPECT_EQ(tray.GetTooltipText(), "");
    // The animation runs on the loop as elsewhere; it only has nothing to show.
    EXPECT_TRUE(tray.SetIconList(IDI_ANIMATION_FIRST, IDI_ANIMATION_LAST));
    // A limit with all bits set is accepted like any other; the animation limit test shows it
    // never stops the animation within 48 hours.
    EXPECT_TRUE(tray.StartAnimation(250, 0xFFFFFFFFu));
    loop.FireTimer(kAnimationTimerId);
    EXPECT_TRUE(tray.StopAnimation());
    EXPECT_TRUE(noBus.Calls().empty());
}

// Starting an animation changes nothing until the first tick. Each tick advances one frame before
// showing it, so with the four sync frames the first tick shows frame 2, and the fifth wraps back
// round to frame 2. Stopping kills the timer and brings back the icon that was showing when the
// animation started.
TEST_F(SystemTrayTest, AnimationStepsThroughTheFramesAndRestoresTheIcon) {
    auto tray = MakeTray();
    ASSERT_TRUE(CreateAsTheClientDoes(*tray));
    ASSERT_TRUE(tray->SetIcon(IDR_MAINFRAME));
    shell.ClearCalls();

    ASSERT_TRUE(tray->SetIconList(IDI_ANIMATION_FIRST, IDI_ANIMATION_LAST));
    ASSERT_TRUE(tray->StartAnimation(250, 0xFFFFFFFFu));
    // TimerPeriod returns an optional, which is empty once the timer is gone; that is what the
    // check after StopAnimation relies on.
    ASSERT_EQ(loop.TimerPeriod(kAnimationTimerId), 250ms);
    // The icon that was showing stays until the first tick.
    EXPECT_TRUE(shell.Calls().empty());

    for (int tick = 0; tick < 5; ++tick)
        ASSERT_TRUE(loop.FireTimer(kAnimationTimerId));
    std::vector<std::string> names;
    for (const auto& call : shell.Calls())
        names.push_back(call.record.icon->themeName);
    EXPECT_EQ(names, (std::vector<std::string>{"velmora-sync-2", "velmora-sync-3", "velmora-sync-4",
                                               "velmora-sync-1", "velmora-sync-2"}));

    EXPECT_TRUE(tray->StopAnimation());
    EXPECT_FALSE(loop.TimerPeriod(kAnimationTimerId));
    EXPECT_EQ(shell.Current().iconName, "velmora");

    shell.ClearCalls();
    // A second stop finds no animation: it returns false and sends nothing.
    EXPECT_FALSE(tray->StopAnimation());
    EXPECT_TRUE(shell.Calls().empty());
}

TEST_F(SystemTrayTest, AnimationRefusals) {
    auto tray = MakeTray();
    ASSERT_TRUE(CreateAsTheClientDoes(*tray));

    // Without an icon list there is nothing to animate: StartAnimation fails and no timer is set.
    EXPECT_FALSE(tray->StartAnimation(250, 0));
    EXPECT_FALSE(loop.TimerPeriod(kAnimationTimerId));

    ASSERT_TRUE(tray->SetIconList(IDI_ANIMATION_FIRST, IDI_ANIMATION_LAST));
    // A range whose first id comes after its last is refused.
    EXPECT_FALSE(tray->SetIconList(IDI_ANIMATION_LAST, IDI_ANIMATION_FIRST));
    // The earlier list stays.
    ASSERT_TRUE(tray->StartAnimation(250, 0));
    loop.FireTimer(kAnimationTimerId);
    EXPECT_EQ(shell.Current().iconName, "velmora-sync-2");
}

// Starting while an animation already runs first restores the icon saved by the earlier start, so
// the saved icon is never a frame. It then restarts the timer with the new period.
TEST_F(SystemTrayTest, StartingAgainRestoresTheFirstSavedIconAndSavesTheCurrentOne) {
    auto tray = MakeTray();
    ASSERT_TRUE(CreateAsTheClientDoes(*tray));
    ASSERT_TRUE(tray->SetIconList(IDI_ANIMATION_FIRST, IDI_ANIMATION_LAST));
    ASSERT_TRUE(tray->StartAnimation(250, 0));
    loop.FireTimer(kAnimationTimerId); // showing frame 138
    ASSERT_TRUE(tray->StartAnimation(100, 0));
    EXPECT_EQ(loop.TimerPeriod(kAnimationTimerId), 100ms);
    EXPECT_EQ(shell.Current().iconName, "velmora"); // the first animation's saved icon
    loop.FireTimer(kAnimationTimerId);
    tray->StopAnimation();
    EXPECT_EQ(shell.Current().iconName, "velmora");
}

// The tick compares the time since StartAnimation with the limit. With a limit of 2, a tick 2999
// ms in keeps running and shows frame 2, while one 3000 ms in kills the timer and restores the
// icon. A limit of 0, or one with all bits set, still runs after 48 hours.
TEST_F(SystemTrayTest, AnimationLimit) {
    struct Case {
        const char* name;
        unsigned limit;
        std::chrono::milliseconds elapsed;
        bool stillRunning;
    };
    const Case kCases[] = {
        {"within the limit", 2, 2999ms, true},
        {"past the limit", 2, 3000ms, false},
        {"no limit", 0, std::chrono::hours(48), true},
        {"all bits set", 0xFFFFFFFFu, std::chrono::hours(48), true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingNotifyIconShell caseShell;
        CSystemTray tray(loop, caseShell, clock.Function());
        ASSERT_TRUE(CreateAsTheClientDoes(tray));
        ASSERT_TRUE(tray.SetIconList(IDI_ANIMATION_FIRST, IDI_ANIMATION_LAST));
        ASSERT_TRUE(tray.StartAnimation(250, c.limit));
        // The clock is moved before the only tick, so that tick is the one that meets the limit.
        // The clock is never reset between rows.
        clock.now += c.elapsed;
        loop.FireTimer(kAnimationTimerId);
        EXPECT_EQ(loop.TimerPeriod(kAnimationTimerId).has_value(), c.stillRunning);
        EXPECT_EQ(caseShell.Current().iconName, c.stillRunning ? "velmora-sync-2" : "velmora");
        // The loop is shared across rows, so the timer is killed here; otherwise the next row's
        // TimerPeriod check would see this row's timer.
        tray.StopAnimation();
    }
}

// The shell's callbacks never run a command directly: the tray posts it to the loop, so commands
// stays empty until RunPending.
TEST_F(SystemTrayTest, ClicksAndMenuChoicesArePostedToTheWindow) {
    auto tray = MakeTray();
    ASSERT_TRUE(CreateAsTheClientDoes(*tray));

    // The menu comes from the IDR_TRAYMENU table: six entries, with a separator at position 3 and
    // the pause entry at position 4.
    const auto menu = shell.Menu();
    ASSERT_EQ(menu.size(), 6u);
    EXPECT_EQ(menu[0].label, "Preferences");
    EXPECT_EQ(menu[3].separator, true);
    EXPECT_EQ(menu[4].label, "Pause synchronization");

    struct Case {
        const char* name;
        std::function<void()> act;
        std::vector<unsigned> posted;
    };
    // A primary click runs the default entry, which starts as position 0 (Preferences). A closed
    // menu (command 0), an id the menu lacks, or an activation for another icon id posts nothing.
    const Case kCases[] = {
        {"primary click runs the default entry",
         [&] { shell.Activate(IDR_TRAYMENU); },
         {ID_TRAY_PREFERENCES}},
        {"Status chosen", [&] { shell.ChooseMenuCommand(IDR_TRAYMENU, ID_TRAY_STATUS); }, {ID_TRAY_STATUS}},
        {"Exit chosen", [&] { shell.ChooseMenuCommand(IDR_TRAYMENU, ID_TRAY_EXIT); }, {ID_TRAY_EXIT}},
        {"Pause chosen", [&] { shell.ChooseMenuCommand(IDR_TRAYMENU, ID_TRAY_PAUSE); }, {ID_TRAY_PAUSE}},
        {"menu closed without a choice", [&] { shell.ChooseMenuCommand(IDR_TRAYMENU, 0); }, {}},
        {"a command the menu does not have", [&] { shell.ChooseMenuCommand(IDR_TRAYMENU, 1234); }, {}},
        {"another icon", [&] { shell.Activate(IDR_TRAYMENU + 1); }, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        commands.clear();
        c.act();
        EXPECT_TRUE(commands.empty()) << "a command ran inside the shell's callback";
        loop.RunPending();
        EXPECT_EQ(commands, c.posted);
    }

    // The return value says whether the notification was for this icon: 1 for its own id, even for
    // a kind that does nothing, and 0 for another id. With no target window it returns 0 and posts
    // nothing.
    EXPECT_EQ(tray->HandleTrayNotification(IDR_TRAYMENU, TrayNotification::Other), 1);
    EXPECT_EQ(tray->HandleTrayNotification(IDR_TRAYMENU + 1, TrayNotification::Activate), 0);
    tray->SetTargetWindow(nullptr);
    EXPECT_EQ(tray->HandleTrayNotification(IDR_TRAYMENU, TrayNotification::Activate), 0);
    EXPECT_EQ(loop.RunPending(), 0u);
}

// The default entry starts as position 0, addressed by position; GetDefaultMenuItem overwrites the
// 99 and false placed here beforehand.
TEST_F(SystemTrayTest, DefaultMenuItem) {
    auto tray = MakeTray();
    ASSERT_TRUE(CreateAsTheClientDoes(*tray));
    unsigned item = 99;
    bool byPosition = false;
    tray->GetDefaultMenuItem(item, byPosition);
    EXPECT_EQ(item, 0u);
    EXPECT_TRUE(byPosition);

    struct Case {
        const char* name;
        unsigned item;
        bool byPosition;
        std::vector<unsigned> posted;
    };
    // The default entry can be given by position or by command id. A position holding a separator,
    // or one past the end, is accepted, but activation then posts nothing.
    const Case kCases[] = {
        {"by position", 1, true, {ID_TRAY_STATUS}},
        {"by command", ID_TRAY_LAUNCH_FOLDER, false, {ID_TRAY_LAUNCH_FOLDER}},
        {"the separator's position", 3, true, {}},
        {"past the end", 9, true, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each row replaces the default set by the row before, so rows do not depend on the
        // initial default.
        EXPECT_TRUE(tray->SetDefaultMenuItem(c.item, c.byPosition));
        commands.clear();
        // Activation still returns 1 when nothing is posted, because the id is this icon's.
        EXPECT_EQ(tray->HandleTrayNotification(IDR_TRAYMENU, TrayNotification::Activate), 1);
        loop.RunPending();
        EXPECT_EQ(commands, c.posted);
    }
    EXPECT_TRUE(tray->SetDefaultMenuItem(9, true)); // unchanged
}

// The labels of the menu as the shell holds it.
std::vector<std::string> Labels(const std::vector<platform::NotifyIconMenuItem>& menu) {
    std::vector<std::string> labels;
    for (const auto& item : menu)
        labels.push_back(item.separator ? "--" : item.label);
    return labels;
}

// The table's labels in order, with only the pause entry's label varied.
std::vector<std::string> MenuWithPauseLabel(const std::string& pause) {
    return {"Preferences", "Status", "Launch Shared Folder", "--", pause, "Exit"};
}

// Each row runs its steps on a fresh tray, then checks the labels the shell holds and how many
// times a menu was sent. Create sends the menu once. Each change to a label sends it again, unless
// the text is the same as before. A label set before Create is kept and goes out with Create's
// menu.
TEST_F(SystemTrayTest, MenuItemTextReachesTheShellsMenu) {
    using Step = std::function<void(CSystemTray&)>;
    struct Case {
        const char* name;
        std::vector<Step> steps; // the tray is created with the first step that is Create
        std::vector<std::string> labels;
        std::size_t menuChanges; // SetMenu calls in all
    };
    // Step returns void because ASSERT_TRUE can only be used in a function returning void; a
    // failure there ends only this lambda.
    const Step create = [](CSystemTray& t) { ASSERT_TRUE(CreateAsTheClientDoes(t)); };
    // The label is captured as a pointer, so only string literals, which live for the whole run,
    // are passed here.
    const auto text = [](unsigned command, const char* label) {
        return Step([command, label](CSystemTray& t) { t.SetMenuItemText(command, label); });
    };
    // The rows show which calls send a menu. A command id the menu lacks, or 0, changes nothing
    // and sends no menu. A second Create resends the menu with the kept label. Any entry may be
    // relabelled, even to an empty string.
    const Case kCases[] = {
        {"the table's labels", {create}, MenuWithPauseLabel("Pause synchronization"), 1},
        {"changed after Create",
         {create, text(ID_TRAY_PAUSE, "Resume synchronization")},
         MenuWithPauseLabel("Resume synchronization"),
         2},
        {"changed back",
         {create, text(ID_TRAY_PAUSE, "Resume synchronization"),
          text(ID_TRAY_PAUSE, "Pause synchronization")},
         MenuWithPauseLabel("Pause synchronization"),
         3},
        {"set before Create goes with the menu",
         {text(ID_TRAY_PAUSE, "Resume synchronization"), create},
         MenuWithPauseLabel("Resume synchronization"),
         1},
        {"the same text again is not sent",
         {create, text(ID_TRAY_PAUSE, "Resume synchronization"),
          text(ID_TRAY_PAUSE, "Resume synchronization")},
         MenuWithPauseLabel("Resume synchronization"),
         2},
        {"a command the menu does not have",
         {create, text(1234, "Nowhere"), text(0, "Not a separator")},
         MenuWithPauseLabel("Pause synchronization"),
         1},
        {"a later Create keeps it",
         {create, text(ID_TRAY_PAUSE, "Resume synchronization"), create},
         MenuWithPauseLabel("Resume synchronization"),
         3},
        {"any entry",
         {create, text(ID_TRAY_EXIT, "Quit"), text(ID_TRAY_STATUS, "")},
         (std::vector<std::string>{"Preferences", "", "Launch Shared Folder", "--", "Pause synchronization",
                                   "Quit"}),
         3},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingNotifyIconShell caseShell;
        CSystemTray tray(loop, caseShell, clock.Function());
        for (const Step& step : c.steps)
            step(tray);
        EXPECT_EQ(Labels(caseShell.Menu()), c.labels);
        EXPECT_EQ(caseShell.MenuChanges().size(), c.menuChanges);
        // Only labels change: the commands and the separator stay where the table puts them.
        const auto menu = caseShell.Menu();
        // The menu table is loaded fresh as the reference for ids and separator positions.
        const auto table = LoadMenuResource(IDR_TRAYMENU);
        ASSERT_EQ(menu.size(), table->size());
        for (std::size_t i = 0; i < menu.size(); ++i) {
            EXPECT_EQ(menu[i].commandId, (*table)[i].commandId);
            EXPECT_EQ(menu[i].separator, (*table)[i].separator);
        }
    }
}

// Without a session bus the label is kept, but no menu is sent and no task is posted to the loop.
TEST_F(SystemTrayTest, MenuItemTextWithoutASessionBusIsKeptOnly) {
    RecordingNotifyIconShell noBus(false);
    CSystemTray tray(loop, noBus, clock.Function());
    EXPECT_FALSE(CreateAsTheClientDoes(tray));
    tray.SetMenuItemText(ID_TRAY_PAUSE, "Resume synchronization");
    EXPECT_TRUE(noBus.MenuChanges().empty());
    EXPECT_EQ(loop.RunPending(), 0u);
}

// Labels survive a host restart and any later re-add, hide or show, because each resends the
// labels currently kept, not the table's.
TEST_F(SystemTrayTest, MenuItemTextOutlastsHostRestartsAndReAdds) {
    auto tray = MakeTray();
    ASSERT_TRUE(CreateAsTheClientDoes(*tray));
    tray->SetMenuItemText(ID_TRAY_PAUSE, "Resume synchronization");

    // RestartHost makes the tray add its icon again at once, with the current labels.
    shell.RestartHost();
    ASSERT_TRUE(shell.Current().present);
    EXPECT_EQ(Labels(shell.Menu()), MenuWithPauseLabel("Resume synchronization"));
    ASSERT_TRUE(tray->ReAddIcon());
    ASSERT_TRUE(tray->HideIcon());
    ASSERT_TRUE(tray->ShowIcon());
    EXPECT_EQ(Labels(shell.Menu()), MenuWithPauseLabel("Resume synchronization"));

    // A change while the host is gone is there when the icon comes back.
    shell.FailAdds(true);
    // With Adds refused, the re-add after this restart fails, leaving one pending.
    shell.RestartHost();
    ASSERT_TRUE(tray->IsReAddPending());
    tray->SetMenuItemText(ID_TRAY_PAUSE, "Pause synchronization");
    shell.FailAdds(false);
    // Once Adds succeed again, the re-add carries the label changed while the host was gone.
    ASSERT_TRUE(tray->ReAddIcon());
    EXPECT_EQ(Labels(shell.Menu()), MenuWithPauseLabel("Pause synchronization"));

    // The relabelled entry still runs its command.
    shell.ChooseMenuCommand(IDR_TRAYMENU, ID_TRAY_PAUSE);
    loop.RunPending();
    EXPECT_EQ(commands, std::vector<unsigned>{ID_TRAY_PAUSE});
}

// After a host restart the tray sends one Add with the creation members, carrying the current icon
// and tooltip, not the ones given to Create. No re-add is left pending.
TEST_F(SystemTrayTest, HostRestartBringsBackTheCurrentPictureAndTooltip) {
    auto tray = MakeTray();
    ASSERT_TRUE(CreateAsTheClientDoes(*tray));
    tray->SetIcon(IDI_ERROR);
    tray->SetTooltip("Velmora error");

    shell.RestartHost();
    const RecordingNotifyIconShell::Shown shown = shell.Current();
    EXPECT_TRUE(shown.present);
    EXPECT_EQ(shown.iconName, "velmora-error");
    EXPECT_EQ(shown.tooltip, "Velmora error");
    EXPECT_EQ(shell.Calls().back().op, Op::Add);
    EXPECT_EQ(shell.Calls().back().members, kCreationMembers);
    EXPECT_FALSE(tray->IsReAddPending());
}

// A hidden icon is not added back after a host restart; nothing is sent.
TEST_F(SystemTrayTest, HostRestartLeavesAHiddenIconAlone) {
    auto tray = MakeTray();
    ASSERT_TRUE(CreateAsTheClientDoes(*tray));
    tray->HideIcon();
    shell.ClearCalls();
    shell.RestartHost();
    EXPECT_TRUE(shell.Calls().empty());
    EXPECT_FALSE(shell.Current().present);
}

// When the re-add after a restart is refused, the icon counts as hidden with a re-add pending.
// Setters then succeed but send nothing, as they do while hidden.
TEST_F(SystemTrayTest, FailedReAddKeepsLaterChangesRecordedOnly) {
    auto tray = MakeTray();
    ASSERT_TRUE(CreateAsTheClientDoes(*tray));
    shell.FailAdds(true);
    shell.RestartHost();
    EXPECT_TRUE(tray->IsHidden());
    EXPECT_TRUE(tray->IsReAddPending());

    shell.ClearCalls();
    EXPECT_TRUE(tray->SetIcon(IDR_MAINFRAME));
    EXPECT_TRUE(tray->SetTooltip("Velmora idle"));
    EXPECT_TRUE(shell.Calls().empty());
}

// Destroying the tray deletes its icon and kills the animation timer. The shell's later callbacks
// post no tasks to the loop.
TEST_F(SystemTrayTest, DestructionRemovesTheIconAndStopsTheAnimation) {
    auto tray = MakeTray();
    ASSERT_TRUE(CreateAsTheClientDoes(*tray));
    ASSERT_TRUE(tray->SetIconList(IDI_ANIMATION_FIRST, IDI_ANIMATION_LAST));
    ASSERT_TRUE(tray->StartAnimation(250, 0));
    tray.reset();
    EXPECT_EQ(shell.Calls().back().op, Op::Delete);
    EXPECT_FALSE(shell.Current().present);
    EXPECT_FALSE(loop.TimerPeriod(kAnimationTimerId));
    // The shell no longer reaches the destroyed tray.
    shell.Activate(IDR_TRAYMENU);
    shell.RestartHost();
    EXPECT_EQ(loop.RunPending(), 0u);
}

// Runs on the epoll loop with the tray's default clock, so frames come from a real timer at the
// 250 ms period.
TEST(SystemTrayOnTheLoopTest, AnimatesAtItsPaceInTheFrameOrder) {
    platform::EpollMessageLoop loop;
    RecordingNotifyIconShell shell;
    CSystemTray tray(loop, shell);
    ASSERT_TRUE(CreateAsTheClientDoes(tray));
    ASSERT_TRUE(tray.SetIconList(IDI_ANIMATION_FIRST, IDI_ANIMATION_LAST));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(tray.StartAnimation(250, 0xFFFFFFFFu));

    // RunLoopUntil returns whether the condition held; it needs six icons: the one from Create,
    // then five frames.
    ASSERT_TRUE(testsupport::RunLoopUntil(loop, [&] { return shell.IconHistory().size() >= 6; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::vector<std::string> history = shell.IconHistory();
    // The first history entry is the icon from Create, shown before the first tick.
    EXPECT_EQ(std::vector<std::string>(history.begin() + 1, history.begin() + 6),
              (std::vector<std::string>{"velmora-sync-2", "velmora-sync-3", "velmora-sync-4",
                                        "velmora-sync-1", "velmora-sync-2"}));
    // Five steps of 250 ms cannot come sooner.
    EXPECT_GE(elapsed, 1250ms);
    tray.StopAnimation();
}

// The worker calls the tray while the loop runs on this thread. Each call takes effect on the
// loop, in the order it was made, and the shell is only ever called from the loop thread.
TEST(SystemTrayOnTheLoopTest, CallsFromAnotherThreadTakeEffectOnTheLoopInTheirOrder) {
    platform::EpollMessageLoop loop;
    RecordingNotifyIconShell shell;
    CSystemTray tray(loop, shell);
    ASSERT_TRUE(CreateAsTheClientDoes(tray));
    shell.ClearCalls();

    // Odd cycles end in the error icon and tooltip; even cycles end in the idle tooltip and the
    // main icon.
    constexpr int kCycles = 50;
    std::thread worker([&] {
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            const bool fails = cycle % 2 == 1;
            tray.SetIconList(IDI_ANIMATION_FIRST, IDI_ANIMATION_LAST);
            tray.StartAnimation(250, 0xFFFFFFFFu);
            tray.SetTooltip("Velmora synchronizing files " + std::to_string(cycle));
            tray.StopAnimation();
            if (fails) {
                tray.SetIcon(IDI_ERROR);
                tray.SetTooltip("Velmora error " + std::to_string(cycle));
            } else {
                tray.SetTooltip("Velmora idle " + std::to_string(cycle));
                tray.SetIcon(IDR_MAINFRAME);
            }
        }
    });
    // Cycle 49 is odd, so the last tooltip is "Velmora error 49". Since calls take effect in
    // order, seeing it means every earlier call has taken effect.
    const std::string last = "Velmora error " + std::to_string(kCycles - 1);
    const bool done = testsupport::RunLoopUntil(loop, [&] { return shell.Current().tooltip == last; });
    // Joined after the loop has stopped running; the worker may finish first, and done is checked
    // only after the join.
    worker.join();
    ASSERT_TRUE(done);

    // Each tooltip string in the sequence differs from the one before it, so the history holds
    // exactly one entry per SetTooltip, starting with Create's.
    std::vector<std::string> expected{"DUDazi Demo"};
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        expected.push_back("Velmora synchronizing files " + std::to_string(cycle));
        expected.push_back((cycle % 2 ? "Velmora error " : "Velmora idle ") + std::to_string(cycle));
    }
    EXPECT_EQ(shell.TooltipHistory(), expected);
    EXPECT_EQ(shell.Current().iconName, "velmora-error");
    // KillTimer returns false when no animation timer is left, so a true here means the last
    // StopAnimation did not take effect.
    EXPECT_FALSE(loop.KillTimer(kAnimationTimerId)) << "the animation still runs";
    for (const auto& call : shell.Calls())
        EXPECT_EQ(call.thread, std::this_thread::get_id()) << "the shell was called off the loop thread";
}

// Notes the tooltip showing whenever a menu is handed to the shell, so the order of label and tooltip
// changes can be checked.
class TooltipNotingTray : public CSystemTray {
public:
    // Uses the tray's default clock.
    TooltipNotingTray(platform::MessageLoop& loop, RecordingNotifyIconShell& shell)
        : CSystemTray(loop, shell), m_shell(shell) {}
    // Called on the loop thread before a menu is handed to the shell, so each entry records the
    // tooltip showing at that moment.
    void PrepareMenu(std::vector<platform::NotifyIconMenuItem>&) override {
        tooltips.push_back(m_shell.Current().tooltip);
    }
    // Read by the test only after the worker has joined.
    std::vector<std::string> tooltips; // loop thread only

private:
    RecordingNotifyIconShell& m_shell;
};

// Each toggle changes the pause label, then the tooltip; the tooltip noted for each menu change
// must be the one set just before that label.
TEST(SystemTrayOnTheLoopTest, MenuItemTextFromAnotherThreadTakesEffectOnTheLoopInOrder) {
    platform::EpollMessageLoop loop;
    RecordingNotifyIconShell shell;
    TooltipNotingTray tray(loop, shell);
    ASSERT_TRUE(CreateAsTheClientDoes(tray));
    shell.ClearCalls();
    tray.tooltips.clear();

    // Even toggles set "Resume" and "Velmora paused"; odd toggles set "Pause" and "Velmora idle".
    // The last toggle, 39, is odd.
    constexpr int kToggles = 40;
    std::thread worker([&] {
        for (int toggle = 0; toggle < kToggles; ++toggle) {
            const bool paused = toggle % 2 == 0;
            tray.SetMenuItemText(ID_TRAY_PAUSE, paused ? "Resume synchronization" : "Pause synchronization");
            tray.SetTooltip((paused ? "Velmora paused " : "Velmora idle ") + std::to_string(toggle));
        }
    });
    const std::string last = "Velmora idle " + std::to_string(kToggles - 1);
    const bool done = testsupport::RunLoopUntil(loop, [&] { return shell.Current().tooltip == last; });
    worker.join();
    ASSERT_TRUE(done);

    const auto changes = shell.MenuChanges();
    // Each toggle's label differs from the one before it, starting from the table's "Pause", so
    // every one of the 40 changes sends a menu.
    ASSERT_EQ(changes.size(), static_cast<std::size_t>(kToggles));
    ASSERT_EQ(tray.tooltips.size(), changes.size());
    for (int toggle = 0; toggle < kToggles; ++toggle) {
        SCOPED_TRACE(toggle);
        const auto& change = changes[static_cast<std::size_t>(toggle)];
        EXPECT_EQ(change.thread, std::this_thread::get_id()) << "the shell was called off the loop thread";
        EXPECT_EQ(Labels(change.items),
                  MenuWithPauseLabel(toggle % 2 == 0 ? "Resume synchronization" : "Pause synchronization"));
        // Each label came after the tooltip set before it and before the one set after it.
        const std::string before =
            toggle == 0
                ? "DUDazi Demo"
                : ((toggle - 1) % 2 == 0 ? "Velmora paused " : "Velmora idle ") + std::to_string(toggle - 1);
        // For toggle 0, the tooltip showing is Create's, since no earlier toggle has set one.
        EXPECT_EQ(tray.tooltips[static_cast<std::size_t>(toggle)], before);
    }
    // Toggle 39 is odd, so the final label is "Pause synchronization".
    EXPECT_EQ(Labels(shell.Menu()), MenuWithPauseLabel("Pause synchronization"));
}

} // namespace

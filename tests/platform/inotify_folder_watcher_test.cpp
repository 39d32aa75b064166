// The inotify folder watcher against real folders on a real message loop: what counts as a change,
// folders that appear, move and go, links, our temporaries, running out of watches, and Stop.
#include "platform/linux/inotify_folder_watcher.h"

#include "platform/linux/epoll_message_loop.h"
#include "tests/support/run_loop_until.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs_mount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::FolderWatchStatus;
using platform::InotifyFolderWatcher;
using platform::WatchCoverage;

using Folders = std::vector<std::string>;

// Written and closed, so it ends with IN_CLOSE_WRITE.
void WriteFile(const fs::path& path, const std::string& content = "content") {
    // Truncates any existing file, so rewriting a path still ends with a fresh close after
    // writing. A failed ASSERT here returns only from this helper, not from the calling test.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

// A folder to watch beside one outside it, a real loop, and a watcher that counts its calls.
class WatchedFolder {
public:
    // Root and outside are siblings in one temporary folder, so a rename between them moves an
    // entry without copying it, and the watcher sees it arrive or leave.
    explicit WatchedFolder(InotifyFolderWatcher::Options options = {}) {
        fs::create_directory(m_temp.Join("root"));
        fs::create_directory(m_temp.Join("outside"));
        // The watcher reports resolved paths; the temporary folder may lie behind a link.
        m_root = fs::canonical(m_temp.Join("root"));
        m_outside = fs::canonical(m_temp.Join("outside"));
        // Made last, after m_root is resolved. Start is left to the test, so folders made before
        // it are not counted as changes.
        m_watcher = std::make_unique<InotifyFolderWatcher>(m_loop, options);
    }

    FolderWatchStatus Start() {
        // Every call of onChange bumps the counter, and the waits below read and reset it. Start
        // may be called again on the same watcher after Stop.
        return m_watcher->Start(m_root.string(), [this] { ++m_changes; });
    }

    const fs::path& Root() const { return m_root; }
    fs::path In(const std::string& relative) const { return m_root / relative; }
    fs::path Out(const std::string& relative) const { return m_outside / relative; }
    InotifyFolderWatcher& Watcher() { return *m_watcher; }
    platform::EpollMessageLoop& Loop() { return m_loop; }
    // Returns a reference, so a test that passes its own callback to Start can still count into
    // this field.
    int& Changes() { return m_changes; }

    // True when onChange was called since the last wait or settle.
    bool WaitForChange() {
        // Runs the loop until a call is seen or 10 seconds pass. The counter is reset either way,
        // so the next wait counts only calls made after this one.
        const bool called = testsupport::RunLoopUntil(
            m_loop, [this] { return m_changes > 0; }, 10s);
        m_changes = 0;
        return called;
    }

    // Handles every event of what was done so far and returns the calls since the last wait or settle.
    // No guess at a delay: inotify queues an event inside the system call that causes it, and the loop
    // serves a readable fd before a timer that comes due after it, so a few turns of the check timer
    // come after the watcher has read whatever was queued.
    int Settle() {
        int checks = 0;
        // The predicate is asked once per check. It answers false on checks 1 to 3 and true on the
        // 4th, so the loop takes at least three turns. No time limit is passed.
        testsupport::RunLoopUntil(m_loop, [&] { return ++checks > 3; });
        // Hands back the count and leaves zero behind, so calls from this step do not leak into
        // the next check.
        return std::exchange(m_changes, 0);
    }

    // Counts everything since the last wait or settle. A test therefore settles or waits first
    // when earlier steps may still be pending.
    bool StaysQuiet() { return Settle() == 0; }

    // Uses the same 10-second limit as WaitForChange but takes any condition. It returns whether
    // the condition was met and leaves the counter alone.
    bool RunUntil(const std::function<bool()>& done) { return testsupport::RunLoopUntil(m_loop, done, 10s); }

    // The watched folders below the root, "." for the root itself, sorted.
    Folders Watched() const {
        // WatchedFolders gives full paths. lexically_relative turns the root into "." and each
        // folder below it into a path such as "a/b".
        Folders relative;
        for (const std::string& path : m_watcher->WatchedFolders())
            relative.push_back(fs::path(path).lexically_relative(m_root).string());
        return relative;
    }

    // Every real folder below the root as Watched() names them: what a complete watch holds.
    Folders FoldersOnDisk() const {
        // Seeded with "." so the root matches the name Watched() gives it.
        Folders relative{"."};
        for (auto it = fs::recursive_directory_iterator(m_root); it != fs::recursive_directory_iterator();
             ++it) {
            // is_directory follows a link, so a link to a folder would pass without the is_symlink
            // check. The iterator does not descend into links by default, so nothing behind one is
            // listed.
            if (it->is_directory() && !it->is_symlink())
                relative.push_back(it->path().lexically_relative(m_root).string());
        }
        // Sorted so that a plain == against Watched() decides whether the watch is complete.
        std::sort(relative.begin(), relative.end());
        return relative;
    }

private:
    // Declared first, so destroyed last: the folders are removed only after the watcher and the
    // loop are gone.
    testsupport::TempDir m_temp;
    fs::path m_root;
    fs::path m_outside;
    platform::EpollMessageLoop m_loop;
    std::unique_ptr<InotifyFolderWatcher> m_watcher; // after the loop: it unwatches its fd there
    int m_changes = 0;
};

using Step = std::function<void(WatchedFolder&)>;

// Each case runs on a fresh WatchedFolder. Its before step happens ahead of Start, so only the
// single change afterwards must raise a call.
TEST(InotifyFolderWatcherTest, EachKindOfChangeTriggers) {
    struct Case {
        const char* name;
        Step before; // done before Start
        Step change;
    };
    // The last case uses a name that starts like the temporaries but has an extension instead of
    // the 16-character tail in OwnDownloadTemporariesAreNotChanges, so it is the user's change.
    const Case kCases[] = {
        {"a new file written and closed", nullptr, [](WatchedFolder& w) { WriteFile(w.In("new.txt")); }},
        {"a file rewritten", [](WatchedFolder& w) { WriteFile(w.In("a.txt")); },
         [](WatchedFolder& w) { WriteFile(w.In("a.txt"), "other content"); }},
        {"a file deleted", [](WatchedFolder& w) { WriteFile(w.In("a.txt")); },
         [](WatchedFolder& w) { fs::remove(w.In("a.txt")); }},
        {"a file renamed", [](WatchedFolder& w) { WriteFile(w.In("a.txt")); },
         [](WatchedFolder& w) { fs::rename(w.In("a.txt"), w.In("b.txt")); }},
        {"a file moved in", [](WatchedFolder& w) { WriteFile(w.Out("a.txt")); },
         [](WatchedFolder& w) { fs::rename(w.Out("a.txt"), w.In("a.txt")); }},
        {"a file moved out", [](WatchedFolder& w) { WriteFile(w.In("a.txt")); },
         [](WatchedFolder& w) { fs::rename(w.In("a.txt"), w.Out("a.txt")); }},
        {"a file's permissions changed", [](WatchedFolder& w) { WriteFile(w.In("a.txt")); },
         [](WatchedFolder& w) {
             // Only the permission bits change, to owner read only. No content is written, so this
             // is an attribute change alone.
             fs::permissions(w.In("a.txt"), fs::perms::owner_read, fs::perm_options::replace);
         }},
        {"a file's write time set", [](WatchedFolder& w) { WriteFile(w.In("a.txt")); },
         [](WatchedFolder& w) {
             // Setting the write time back one hour is likewise an attribute change with no
             // content written.
             fs::last_write_time(w.In("a.txt"), fs::last_write_time(w.In("a.txt")) - 1h);
         }},
        {"a file in a deep folder there at the start",
         [](WatchedFolder& w) { fs::create_directories(w.In("a/b/c")); },
         [](WatchedFolder& w) { WriteFile(w.In("a/b/c/new.txt")); }},
        {"a folder made", nullptr, [](WatchedFolder& w) { fs::create_directory(w.In("new")); }},
        {"an empty folder removed", [](WatchedFolder& w) { fs::create_directory(w.In("old")); },
         [](WatchedFolder& w) { fs::remove(w.In("old")); }},
        {"a link made", nullptr, [](WatchedFolder& w) { fs::create_symlink(w.Out(""), w.In("link")); }},
        {"a user's file named like our temporaries but not of their pattern", nullptr,
         [](WatchedFolder& w) { WriteFile(w.In(".velmora-download-notes.txt")); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WatchedFolder w;
        if (c.before)
            c.before(w);
        const FolderWatchStatus status = w.Start();
        // A failed ASSERT ends the whole test, not just this case, and prints the reason the
        // watcher gave.
        ASSERT_EQ(status.coverage, WatchCoverage::Full) << status.reason;
        EXPECT_EQ(status.reason, "");
        c.change(w);
        // Only asks for at least one call within 10 seconds. How many calls one change makes is
        // not checked.
        EXPECT_TRUE(w.WaitForChange());
    }
}

// The tree appears under the root either made level by level or moved in whole. A rename delivers
// an event for the top folder only, so the watcher must walk down itself to reach a/b/c.
TEST(InotifyFolderWatcherTest, NewFolderTreeIsWatchedToItsBottom) {
    struct Case {
        const char* name;
        Step before;
        Step change;
    };
    const Case kCases[] = {
        {"made in one go, a file at the bottom", nullptr,
         [](WatchedFolder& w) {
             fs::create_directories(w.In("a/b/c"));
             WriteFile(w.In("a/b/c/first.txt"));
         }},
        {"moved in from outside",
         [](WatchedFolder& w) {
             fs::create_directories(w.Out("a/b/c"));
             WriteFile(w.Out("a/b/c/first.txt"));
         },
         [](WatchedFolder& w) { fs::rename(w.Out("a"), w.In("a")); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WatchedFolder w;
        if (c.before)
            c.before(w);
        ASSERT_EQ(w.Start().coverage, WatchCoverage::Full);
        c.change(w);
        EXPECT_TRUE(w.WaitForChange());
        // The first call may come before all three levels are watched. Settle drains what is still
        // queued, so the list below is final.
        w.Settle();
        // Every level, down to the bottom one, must hold its own watch.
        EXPECT_EQ(w.Watched(), (Folders{".", "a", "a/b", "a/b/c"}));

        // A second file at the bottom proves the deepest watch is live, not just listed.
        WriteFile(w.In("a/b/c/second.txt"));
        EXPECT_TRUE(w.WaitForChange());
    }
}

TEST(InotifyFolderWatcherTest, FoldersMadeWhileItRunsAreAllWatched) {
    // Trees made by another thread while the watcher reads: many land between a folder's watch and
    // its listing, or before their parent is watched at all.
    WatchedFolder w;
    ASSERT_EQ(w.Start().coverage, WatchCoverage::Full);
    // Atomic because the maker thread sets it while the loop thread reads it in the predicate.
    std::atomic<bool> done{false};
    std::thread maker([&] {
        // Makes 40 trees of four folders each: t<i>, t<i>/u, t<i>/u/v and t<i>/u/w.
        for (int i = 0; i < 40; ++i) {
            const std::string tree = "t" + std::to_string(i);
            fs::create_directories(w.In(tree + "/u/v"));
            WriteFile(w.In(tree + "/u/v/file.txt"));
            fs::create_directory(w.In(tree + "/u/w"));
        }
        done = true;
    });
    // Watched() runs on the loop thread between events while FoldersOnDisk() reads the disk. The
    // condition holds only once the maker is done and both lists agree.
    const bool complete = w.RunUntil([&] { return done && w.Watched() == w.FoldersOnDisk(); });
    // Joined before any assertion, so the thread never outlives w.
    maker.join();
    EXPECT_TRUE(complete);
    // One root plus 40 times 4 folders gives 161 watches.
    EXPECT_EQ(w.Watched().size(), 1u + 40 * 4);

    w.Settle();
    // t39/u/w is the last folder made, so a write there shows that its watch is live.
    WriteFile(w.In("t39/u/w/late.txt"));
    EXPECT_TRUE(w.WaitForChange());
}

// Three ways to lose gone and gone/inner: moved out, removed, or renamed within the root. keep
// stays throughout and shows the watcher still works after the loss.
TEST(InotifyFolderWatcherTest, FolderThatGoesAwayTakesItsWatchesAlong) {
    struct Case {
        const char* name;
        Step change;
        Folders watched;
        Step afterwards; // a write where the folder went
        bool afterwardsTriggers;
    };
    // When gone is moved out it still exists, so a write there must stay quiet. When it is renamed
    // within, its watches follow it to keep/moved, so a write there must be reported.
    const Case kCases[] = {
        {"moved out",
         [](WatchedFolder& w) { fs::rename(w.In("gone"), w.Out("gone")); },
         {".", "keep"},
         [](WatchedFolder& w) { WriteFile(w.Out("gone/inner/x.txt")); },
         false},
        {"removed", [](WatchedFolder& w) { fs::remove_all(w.In("gone")); }, {".", "keep"}, nullptr, false},
        {"renamed within",
         [](WatchedFolder& w) { fs::rename(w.In("gone"), w.In("keep/moved")); },
         {".", "keep", "keep/moved", "keep/moved/inner"},
         [](WatchedFolder& w) { WriteFile(w.In("keep/moved/inner/x.txt")); },
         true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WatchedFolder w;
        fs::create_directories(w.In("keep"));
        // Built before Start, so only the change below counts.
        fs::create_directories(w.In("gone/inner"));
        ASSERT_EQ(w.Start().coverage, WatchCoverage::Full);
        c.change(w);
        // The move or removal is itself a change.
        EXPECT_TRUE(w.WaitForChange());
        w.Settle();
        // An exact list: no stale entry for gone or gone/inner may remain.
        EXPECT_EQ(w.Watched(), c.watched);

        if (c.afterwards) {
            c.afterwards(w);
            // afterwardsTriggers picks which outcome the write must have.
            if (c.afterwardsTriggers)
                EXPECT_TRUE(w.WaitForChange());
            else
                EXPECT_TRUE(w.StaysQuiet());
        }
        // Still awake for what stayed.
        WriteFile(w.In("keep/control.txt"));
        EXPECT_TRUE(w.WaitForChange());
    }
}

// Whether the link exists before Start or appears during the watch, only the link entry may be
// seen. Nothing behind it is watched.
TEST(InotifyFolderWatcherTest, LinksToFoldersAreNotFollowed) {
    struct Case {
        const char* name;
        bool madeBeforeStart;
    };
    const Case kCases[] = {{"a link there at the start", true}, {"a link made while watching", false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WatchedFolder w;
        // The target has a subfolder, so following the link would add at least two watches.
        fs::create_directories(w.Out("target/sub"));
        if (c.madeBeforeStart)
            fs::create_directory_symlink(w.Out("target"), w.In("link"));
        ASSERT_EQ(w.Start().coverage, WatchCoverage::Full);
        if (!c.madeBeforeStart) {
            fs::create_directory_symlink(w.Out("target"), w.In("link"));
            EXPECT_TRUE(w.WaitForChange()); // the link itself is a new entry
        }
        w.Settle();
        // Only the root is watched: neither the link nor target/sub.
        EXPECT_EQ(w.Watched(), Folders{"."});

        WriteFile(w.Out("target/x.txt"));
        WriteFile(w.Out("target/sub/y.txt"));
        // A file, a file in a subfolder and a new folder are all made through the outside path,
        // and none may be reported.
        fs::create_directory(w.Out("target/sub/new"));
        EXPECT_TRUE(w.StaysQuiet());

        // A write in the root shows the watcher still reports after staying quiet.
        WriteFile(w.In("control.txt"));
        EXPECT_TRUE(w.WaitForChange());
    }
}

// Making, writing, changing permissions on and removing temporaries, in the root or a subfolder,
// raises no call. The rename to a user-visible name does.
TEST(InotifyFolderWatcherTest, OwnDownloadTemporariesAreNotChanges) {
    WatchedFolder w;
    fs::create_directory(w.In("sub"));
    ASSERT_EQ(w.Start().coverage, WatchCoverage::Full);

    // A download written under a temporary name and abandoned, at the top and in a subfolder.
    const char* kTemporary = ".velmora-download-0123456789abcdef";
    // kTemporary is the prefix followed by 16 lowercase characters. Unlike the look-alike name in
    // EachKindOfChangeTriggers, the watcher ignores this shape.
    WriteFile(w.In(kTemporary), "part of a download");
    WriteFile(w.In(std::string("sub/") + kTemporary), "part of a download");
    // An attribute change on a temporary, also ignored.
    fs::permissions(w.In(kTemporary), fs::perms::owner_read, fs::perm_options::replace);
    fs::remove(w.In(std::string("sub/") + kTemporary));
    EXPECT_TRUE(w.StaysQuiet());

    // Completed: the file appears under its own name, which is a change like any other.
    fs::rename(w.In(kTemporary), w.In("done.txt"));
    EXPECT_TRUE(w.WaitForChange());
}

TEST(InotifyFolderWatcherTest, RunningOutOfWatchesAtStartIsReported) {
    // A maxWatches of 2 against three folders (root, a, b) means one folder cannot be watched at
    // Start.
    WatchedFolder w(InotifyFolderWatcher::Options{.maxWatches = 2});
    fs::create_directory(w.In("a"));
    fs::create_directory(w.In("b"));

    const FolderWatchStatus status = w.Start();
    EXPECT_EQ(status.coverage, WatchCoverage::Partial);
    // The reason names the kernel's max_user_watches limit, even though here the limit comes from
    // Options.
    EXPECT_NE(status.reason.find("max_user_watches"), std::string::npos) << status.reason;
    // Status() later returns the same reason that Start gave.
    EXPECT_EQ(w.Watcher().Status().reason, status.reason);
    // Exactly as many folders are watched as the limit allows.
    EXPECT_EQ(w.Watched().size(), 2u);

    // What is watched still reports.
    WriteFile(w.In("top.txt"));
    // The root must be one of the two watched folders, since a write there is still reported.
    EXPECT_TRUE(w.WaitForChange());
}

TEST(InotifyFolderWatcherTest, RunningOutOfWatchesLaterIsReported) {
    // The root and a fill the limit of 2 exactly, so Start reports Full, and b and b/c then have
    // no room.
    WatchedFolder w(InotifyFolderWatcher::Options{.maxWatches = 2});
    fs::create_directory(w.In("a"));
    ASSERT_EQ(w.Start().coverage, WatchCoverage::Full);

    fs::create_directories(w.In("b/c"));
    EXPECT_TRUE(w.WaitForChange()); // the new folder is a change even when it cannot be watched
    const FolderWatchStatus status = w.Watcher().Status();
    EXPECT_EQ(status.coverage, WatchCoverage::Partial);
    EXPECT_NE(status.reason.find("max_user_watches"), std::string::npos) << status.reason;
    // Neither b nor b/c is listed after their watches failed.
    EXPECT_EQ(w.Watched(), (Folders{".", "a"}));
}

TEST(InotifyFolderWatcherTest, StopMakesItSilent) {
    WatchedFolder w;
    ASSERT_EQ(w.Start().coverage, WatchCoverage::Full);
    w.Watcher().Stop();
    // Coverage is None and the list is empty right after Stop, without running the loop.
    EXPECT_EQ(w.Watcher().Status().coverage, WatchCoverage::None);
    EXPECT_TRUE(w.Watched().empty());
    WriteFile(w.In("after-stop.txt"));
    EXPECT_TRUE(w.StaysQuiet());
    w.Watcher().Stop(); // twice is harmless

    // Started again, it reports again.
    ASSERT_EQ(w.Start().coverage, WatchCoverage::Full);
    WriteFile(w.In("after-restart.txt"));
    EXPECT_TRUE(w.WaitForChange());
}

// The callback stops its own watcher. A new file may make several inotify events (create, modify,
// close), yet calls must stay at 1: nothing read after Stop may reach the callback, even from the
// batch that caused it.
TEST(InotifyFolderWatcherTest, StopFromItsOwnCallback) {
    WatchedFolder w;
    int calls = 0;
    ASSERT_EQ(w.Watcher()
                  .Start(w.Root().string(),
                         [&] {
                             ++calls;
                             w.Watcher().Stop();
                         })
                  .coverage,
              WatchCoverage::Full);
    WriteFile(w.In("first.txt"));
    EXPECT_TRUE(w.RunUntil([&] { return calls > 0; }));
    WriteFile(w.In("second.txt"));
    // second.txt is written after Stop. Settling gives any stray call a chance to show before the
    // count is checked.
    w.Settle();
    EXPECT_EQ(calls, 1);
}

// A missing path and a regular file both give no coverage and a reason that names the path asked
// for.
TEST(InotifyFolderWatcherTest, StartWithoutAFolderWatchesNothing) {
    struct Case {
        const char* name;
        const char* root; // below the test's root
        Step before;
    };
    const Case kCases[] = {
        {"missing", "missing", nullptr},
        {"a file", "file.txt", [](WatchedFolder& w) { WriteFile(w.In("file.txt")); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WatchedFolder w;
        if (c.before)
            c.before(w);
        // Start is called with a path below the test's root. The callback counts into the same
        // field that Start() on the helper uses.
        const FolderWatchStatus status = w.Watcher().Start(w.In(c.root).string(), [&] { ++w.Changes(); });
        EXPECT_EQ(status.coverage, WatchCoverage::None);
        // The reason must contain c.root, such as "missing" or "file.txt".
        EXPECT_NE(status.reason.find(c.root), std::string::npos) << status.reason;
        EXPECT_TRUE(w.Watched().empty());
    }
}

// When the root is removed or moved away, the loss is reported as a change. Coverage then drops to
// None and every watch goes.
TEST(InotifyFolderWatcherTest, LosingTheRootIsReported) {
    struct Case {
        const char* name;
        Step change;
        Step afterwards;
    };
    const Case kCases[] = {
        {"removed", [](WatchedFolder& w) { fs::remove_all(w.Root()); }, nullptr},
        {"moved away", [](WatchedFolder& w) { fs::rename(w.Root(), w.Out("moved")); },
         [](WatchedFolder& w) { WriteFile(w.Out("moved/sub/x.txt")); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WatchedFolder w;
        fs::create_directory(w.In("sub"));
        ASSERT_EQ(w.Start().coverage, WatchCoverage::Full);
        c.change(w);
        EXPECT_TRUE(w.WaitForChange());
        const FolderWatchStatus status = w.Watcher().Status();
        EXPECT_EQ(status.coverage, WatchCoverage::None);
        EXPECT_NE(status.reason, "");
        EXPECT_TRUE(w.Watched().empty());
        if (c.afterwards) {
            // The moved root still exists outside, with its sub folder, but a write there must not
            // be reported.
            c.afterwards(w);
            EXPECT_TRUE(w.StaysQuiet());
        }
    }
}

// Fills the inotify queue past the kernel limit while the loop is not running, so the watcher
// reads nothing until the wait. The overflow must count as a change and lead to a new walk.
TEST(InotifyFolderWatcherTest, QueueOverflowIsAChangeAndFindsFoldersItsEventsLost) {
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    // The loop below makes limit + 1 calls, so a huge limit is not attempted.
    if (!(limitFile >> limit) || limit <= 0 || limit > 1'000'000)
        GTEST_SKIP() << "the queue limit cannot be read or is too large to fill: " << limit;

    WatchedFolder w;
    WriteFile(w.In("a.txt"));
    WriteFile(w.In("b.txt"));
    ASSERT_EQ(w.Start().coverage, WatchCoverage::Full);
    // Alternating files, since the kernel merges an event that repeats the one before it.
    const auto start = fs::last_write_time(w.In("a.txt"));
    // i runs from 0 to limit inclusive, which is limit + 1 events, one more than the queue holds.
    // Odd i touches a.txt and even i touches b.txt, and each call sets start + i seconds, so no
    // call repeats a time already set.
    for (long i = 0; i <= limit; ++i)
        fs::last_write_time(w.In(i % 2 ? "a.txt" : "b.txt"), start + std::chrono::seconds(i));
    // Its events are lost to the full queue: only a new walk can find it.
    fs::create_directories(w.In("late/deeper"));

    EXPECT_TRUE(w.WaitForChange());
    w.Settle();
    // The walk after the overflow finds both levels of late, although none of their events
    // arrived.
    EXPECT_EQ(w.Watched(), (Folders{".", "late", "late/deeper"}));
    WriteFile(w.In("late/deeper/x.txt"));
    EXPECT_TRUE(w.WaitForChange());
}

// m/beneath lies on the underlying disk and is hidden once tmpfs is mounted on m. After the
// unmount, the watcher must drop the volume's folders and find beneath.
TEST(InotifyFolderWatcherTest, UnmountedVolumeUncoversTheFolderBeneath) {
    const std::string unavailable = testsupport::TmpfsMountUnavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;

    WatchedFolder w;
    fs::create_directories(w.In("m/beneath"));
    // Mounted before the guard exists, so a failed mount leaves nothing to undo.
    ASSERT_TRUE(testsupport::MountTmpfs(w.In("m").string()));
    // Unmounts on any early exit, including a failed ASSERT. mounted is cleared after the explicit
    // unmount so it is not done twice.
    struct Unmount {
        std::string path;
        bool mounted = true;
        ~Unmount() {
            if (mounted)
                testsupport::UnmountTmpfs(path);
        }
    } unmount{w.In("m").string()};
    fs::create_directory(w.In("m/on-volume"));

    ASSERT_EQ(w.Start().coverage, WatchCoverage::Full);
    // At Start only the volume's contents are visible under m.
    EXPECT_EQ(w.Watched(), (Folders{".", "m", "m/on-volume"}));
    WriteFile(w.In("m/on-volume/x.txt"));
    EXPECT_TRUE(w.WaitForChange());

    ASSERT_TRUE(testsupport::UnmountTmpfs(unmount.path));
    unmount.mounted = false;
    // The unmount itself is reported as a change.
    EXPECT_TRUE(w.WaitForChange());
    w.Settle();
    // m stays listed under the same path and now shows beneath instead of on-volume.
    EXPECT_EQ(w.Watched(), (Folders{".", "m", "m/beneath"}));
    WriteFile(w.In("m/beneath/y.txt"));
    EXPECT_TRUE(w.WaitForChange());
}

// RemoteFileSystemName maps a file system magic value to a name for the remote kinds in the table
// and to nullptr for the local ones.
TEST(InotifyFolderWatcherTest, RemoteFileSystemsAreTold) {
    struct Case {
        const char* name;
        std::uint32_t magic;
        const char* expected;
    };
    const Case kCases[] = {
        {"NFS", 0x6969, "NFS"},         {"CIFS", 0xFF534D42, "CIFS"},
        {"SMB2", 0xFE534D42, "SMB2"},   {"FUSE, as sshfs uses", 0x65735546, "FUSE"},
        {"ext4", 0xEF53, nullptr},      {"tmpfs", 0x01021994, nullptr},
        {"btrfs", 0x9123683E, nullptr}, {"xfs", 0x58465342, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A static call, so no watcher or folder is needed.
        const char* name = InotifyFolderWatcher::RemoteFileSystemName(c.magic);
        // STREQ compares the text, while the nullptr expectation compares the pointer itself.
        if (c.expected == nullptr)
            EXPECT_EQ(name, nullptr);
        else
            EXPECT_STREQ(name, c.expected);
    }
}

} // namespace

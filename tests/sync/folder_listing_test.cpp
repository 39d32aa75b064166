// The listing of the sync folder and the comparison rules around the previous listing: what is listed,
// what is skipped, and when the previous listing must not be trusted.
#include "sync/index_comparison.h"
#include "sync/relative_path.h"
#include "sync/sync_client.h"
#include "sync/sync_state.h"
#include "tests/support/engine_hub.h"
#include "tests/support/seam_file_system.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs_mount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAre;

// Sets both the access and modification times to whole seconds. AT_SYMLINK_NOFOLLOW makes it stamp
// a link itself rather than its target.
void SetModified(const std::string& path, std::int64_t seconds) {
    const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Splits a listing into lines without their line feeds. Text after the last line feed is reported
// as a failure and dropped, because the listing format ends every line with one.
std::vector<std::string> Lines(const std::string& listing) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < listing.size()) {
        const std::size_t end = listing.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
        if (end == std::string::npos)
            break;
        lines.push_back(listing.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Gives one line per action, the kind word then the path, in list order, so a whole cycle's
// decisions compare as a single string.
std::string Describe(const ActionList& actions) {
    std::string text;
    for (const ActionItem& item : actions) {
        const char* kind = item.kind == ActionKind::Upload     ? "Upload "
                           : item.kind == ActionKind::Download ? "Download "
                                                               : "Delete ";
        text += kind + item.path + "\n";
    }
    return text;
}

class FolderListingTest : public testing::Test {
protected:
    // Each test gets its own temporary folder as the hub's sync folder. The address points at a
    // local port, so the hub needs no real server.
    FolderListingTest() : m_hub("127.0.0.1:9") { m_hub.SetDirectory(m_folder.Path()); }

    // One cycle's listing and comparison, with a fresh client as each cycle has.
    std::string Cycle(const std::string& index) {
        // A new client per cycle means only m_state, m_files and the hub carry anything from one
        // cycle to the next. The previous listing the comparison rules rely on lives in that
        // shared state.
        CSyncClient client(m_state, m_files);
        client.AttachHost(m_hub);
        ActionList actions;
        EXPECT_TRUE(client.ParseIndexFile(m_folder.Path(), index, actions));
        return Describe(actions);
    }

    // Lists the folder without comparing anything. Folders that could not be read are handed back
    // through the optional vector.
    std::string List(std::vector<std::string>* unreadable = nullptr) {
        CSyncClient client(m_state, m_files);
        client.AttachHost(m_hub);
        CSyncClient::FolderListing listing;
        client.ListFolder(m_folder.Path(), listing);
        if (unreadable)
            *unreadable = listing.unreadable;
        return listing.text;
    }

    // m_files is the seam file system the tests use to make folders unreadable or to change the
    // reported device. m_state holds what is kept between cycles.
    testsupport::TempDir m_folder;
    testsupport::EngineHub m_hub;
    testsupport::SeamFileSystem m_files;
    CSyncState m_state;
};

TEST_F(FolderListingTest, ListsEveryFileWithBackslashesQuotesAndSeconds) {
    m_folder.WriteFile("top.txt", "1");
    m_folder.WriteFile("sub/inner.txt", "22");
    m_folder.WriteFile("sub/deeper/deep.bin", "333");
    m_folder.WriteFile("sub/x y.txt", "4");
    std::filesystem::create_directories(m_folder.Join("empty/also-empty"));
    // Expected lines have the form "path";seconds, with a trailing comma. The path uses
    // backslashes, and the seconds come from these stamps, including 0 and 7.
    SetModified(m_folder.Join("top.txt"), 1700000000);
    SetModified(m_folder.Join("sub/inner.txt"), 7);
    SetModified(m_folder.Join("sub/deeper/deep.bin"), 1000000000);
    SetModified(m_folder.Join("sub/x y.txt"), 0);

    // The order of lines is not fixed, only their set and the depth-first grouping checked below.
    const std::vector<std::string> lines = Lines(List());
    EXPECT_THAT(lines, UnorderedElementsAre("\"top.txt\";1700000000,", "\"sub\\inner.txt\";7,",
                                            "\"sub\\deeper\\deep.bin\";1000000000,", "\"sub\\x y.txt\";0,"));

    // Depth first: everything below a folder is listed together.
    std::vector<std::size_t> belowSub;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with("\"sub\\"))
            belowSub.push_back(i);
    }
    ASSERT_EQ(belowSub.size(), 3u);
    // Three indices whose first and last are 2 apart must be consecutive, so the listing never
    // interleaves files from outside "sub".
    EXPECT_EQ(belowSub.back() - belowSub.front(), 2u);
}

TEST_F(FolderListingTest, SyncFolderGivenWithATrailingSlashListsTheSame) {
    m_folder.WriteFile("a/b.txt", "x");
    SetModified(m_folder.Join("a/b.txt"), 5);
    CSyncClient client(m_state, m_files);
    client.AttachHost(m_hub);
    CSyncClient::FolderListing listing;
    // A trailing slash on the sync folder must not leak into the relative paths: the expected line
    // is "a\b.txt", not a path with an empty first part.
    client.ListFolder(m_folder.Path() + "/", listing);
    EXPECT_EQ(listing.text, "\"a\\b.txt\";5,\n");
}

TEST_F(FolderListingTest, NeverFollowsLinksToFoldersButListsLinksToFiles) {
    testsupport::TempDir outside;
    outside.WriteFile("secret.txt", "s");
    m_folder.WriteFile("real.txt", "r");
    SetModified(m_folder.Join("real.txt"), 11);
    std::filesystem::create_directory_symlink(outside.Path(), m_folder.Join("away"));
    std::filesystem::create_directory_symlink(m_folder.Path(), m_folder.Join("loop"));
    std::filesystem::create_symlink(m_folder.Join("real.txt"), m_folder.Join("alias.txt"));
    std::filesystem::create_symlink(m_folder.Join("gone.txt"), m_folder.Join("dangling.txt"));

    // A link to a file is listed under its own name with its target's time, 11. A dangling link is
    // dropped, and the links to folders are never walked, so secret.txt and a second copy of
    // real.txt are absent.
    EXPECT_THAT(Lines(List()), UnorderedElementsAre("\"real.txt\";11,", "\"alias.txt\";11,"));
}

TEST_F(FolderListingTest, SkipsNamesTheIndexCannotCarryAndSaysSoOncePerName) {
    m_folder.WriteFile("good.txt", "g");
    m_folder.WriteFile("back\\slash.txt", "b");
    m_folder.WriteFile("sub/quo\"te.txt", "q");
    m_folder.WriteFile("line\nfeed.txt", "l");
    m_folder.WriteFile("bad\\folder/inside.txt", "i");
    m_folder.WriteFile("notes; draft.txt", "n");
    // Five 250-byte folder names, four slashes between them and "/long.txt" make a relative path
    // of 1263 bytes, past the 1023-byte limit the log line names.
    m_folder.WriteFile(std::string(250, 'd') + "/" + std::string(250, 'e') + "/" + std::string(250, 'f') +
                           "/" + std::string(250, 'g') + "/" + std::string(250, 'h') + "/long.txt",
                       "l");
    SetModified(m_folder.Join("good.txt"), 3);

    EXPECT_EQ(List(), "\"good.txt\";3,\n");
    // The listing is made twice with fresh clients, yet the log below must hold each skipped name
    // once.
    EXPECT_EQ(List(), "\"good.txt\";3,\n");
    const std::string prefix =
        "Not synchronized, the name holds a backslash, a double quote, a semicolon or a control character: ";
    const std::string longPath = std::string(250, 'd') + "/" + std::string(250, 'e') + "/" +
                                 std::string(250, 'f') + "/" + std::string(250, 'g') + "/" +
                                 std::string(250, 'h') + "/long.txt";
    // The line feed is shown as \x0A. A folder with a bad name is reported by its own name only
    // and is not walked, so inside.txt never appears. The over-long path gets a message of its
    // own.
    EXPECT_THAT(m_hub.LogLines(),
                UnorderedElementsAre(prefix + "back\\slash.txt", prefix + "sub/quo\"te.txt",
                                     prefix + "line\\x0Afeed.txt", prefix + "bad\\folder",
                                     prefix + "notes; draft.txt",
                                     "Not synchronized, the path is longer than 1023 bytes: " + longPath));
}

TEST_F(FolderListingTest, UnreadableFoldersAreReportedAsPrefixes) {
    m_folder.WriteFile("open/a.txt", "a");
    m_folder.WriteFile("open/locked/b.txt", "b");
    m_folder.WriteFile("c.txt", "c");
    SetModified(m_folder.Join("open/a.txt"), 1);
    SetModified(m_folder.Join("c.txt"), 2);
    // The seam file system makes only this folder unreadable, so its readable parent and sibling
    // files are still listed.
    m_files.MakeUnreadable(m_folder.Join("open/locked"));

    std::vector<std::string> unreadable;
    EXPECT_THAT(Lines(List(&unreadable)), UnorderedElementsAre("\"open\\a.txt\";1,", "\"c.txt\";2,"));
    // An unreadable folder is reported as a quote, its relative path in backslash form and a
    // closing backslash. That is the same prefix form the comparison takes as an excluded folder.
    EXPECT_THAT(unreadable, ElementsAre("\"open\\locked\\"));

    m_files.MakeUnreadable(m_folder.Path());
    unreadable.clear();
    EXPECT_EQ(List(&unreadable), "");
    // With the sync folder itself unreadable, the prefix is a lone quote, which every quoted key
    // starts with.
    EXPECT_THAT(unreadable, ElementsAre("\""));
}

TEST_F(FolderListingTest, ComparisonRulesAcrossCycles) {
    m_folder.WriteFile("local.txt", "l");
    m_folder.WriteFile("both.txt", "b");
    // Each index record is a quoted path, a semicolon and the server's text. Both files here
    // appear in it, and local.txt does not.
    const std::string index = "\"both.txt\";1,2\n\"server.txt\";1,2\n";
    // First cycle: nothing is known of before, so a server-only file is fetched, never deleted.
    EXPECT_EQ(Cycle(index), "Upload local.txt\nDownload server.txt\n");
    // The user deletes a file that both sides had: the server's copy goes.
    std::filesystem::remove(m_folder.Join("both.txt"));
    // With a previous listing that held both.txt and its local copy gone, the server copy is
    // deleted. Uploads still come first, then actions in index order.
    EXPECT_EQ(Cycle(index), "Upload local.txt\nDelete both.txt\nDownload server.txt\n");
}

TEST_F(FolderListingTest, PreviousListingIsDroppedWhenTheSettingsChange) {
    m_folder.WriteFile("a.txt", "a");
    const std::string index = "\"a.txt\";1,1\n";
    EXPECT_EQ(Cycle(index), "");
    std::filesystem::remove(m_folder.Join("a.txt"));
    // After a settings change, the last listing no longer counts, so the missing a.txt is taken as
    // new on the server and fetched back.
    m_hub.BumpSettingsGeneration();
    EXPECT_EQ(Cycle(index), "Download a.txt\n") << "a listing made under other settings deletes nothing";
}

TEST_F(FolderListingTest, PreviousListingIsDroppedWhenTheFileSystemChanges) {
    m_folder.WriteFile("a.txt", "a");
    const std::string index = "\"a.txt\";1,1\n";
    // The seam reports a device number for the folder. A different number in the next cycle stands
    // for a different file system at the same path.
    m_files.SetDevice(1);
    EXPECT_EQ(Cycle(index), "");
    // Something else is mounted at the folder now, and it is empty.
    std::filesystem::remove(m_folder.Join("a.txt"));
    m_files.SetDevice(2);
    EXPECT_EQ(Cycle(index), "Download a.txt\n");
}

TEST_F(FolderListingTest, AnotherFolderAtTheSamePathDeletesNothingOnTheServer) {
    struct Case {
        const char* name;
        bool needsMount;
        // Puts another, empty folder where path was.
        std::function<void(const std::string& path, const std::string& spare)> replace;
    };
    const Case kCases[] = {
        {"removed and made again", false,
         [](const std::string& path, const std::string&) {
             std::filesystem::remove_all(path);
             std::filesystem::create_directory(path);
         }},
        {"a link pointed at another folder", false,
         [](const std::string& path, const std::string& spare) {
             std::filesystem::remove(path);
             std::filesystem::create_directory_symlink(spare, path);
         }},
        {"another volume mounted over it", true,
         [](const std::string& path, const std::string&) {
             ASSERT_TRUE(testsupport::UnmountTmpfs(path));
             ASSERT_TRUE(testsupport::MountTmpfs(path));
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Only the mount case needs a tmpfs. When that is unavailable, the reason is printed and
        // that case alone is skipped.
        if (const std::string why = c.needsMount ? testsupport::TmpfsMountUnavailable() : ""; !why.empty()) {
            std::printf("skipped \"%s\": %s\n", c.name, why.c_str());
            continue;
        }
        testsupport::TempDir place;
        const std::string path = place.Join("sync");
        std::filesystem::create_directory(place.Join("first"));
        std::filesystem::create_directory(place.Join("spare"));
        if (c.needsMount) {
            std::filesystem::create_directory(path);
            ASSERT_TRUE(testsupport::MountTmpfs(path));
        } else if (std::string(c.name).find("link") != std::string::npos) {
            std::filesystem::create_directory_symlink(place.Join("first"), path);
        } else {
            std::filesystem::create_directory(path);
        }
        std::ofstream(path + "/a.txt") << "a";
        std::ofstream(path + "/b.txt") << "b";
        m_hub.SetDirectory(path);
        // Each case gets its own state, so a listing left by one case cannot be taken as the
        // previous listing of the next.
        CSyncState state;
        const std::string index = "\"a.txt\";1,1\n\"b.txt\";1,1\n";
        const auto cycle = [&] {
            CSyncClient client(state, m_files);
            client.AttachHost(m_hub);
            ActionList actions;
            EXPECT_TRUE(client.ParseIndexFile(path, index, actions));
            return Describe(actions);
        };
        // Both files are in the index and on disk, so the first cycle does nothing but record the
        // listing.
        EXPECT_EQ(cycle(), "");
        c.replace(path, place.Join("spare"));
        // The emptied folder must not turn the first listing into deletions. Both files are
        // expected to be downloaded again.
        EXPECT_EQ(cycle(), "Download a.txt\nDownload b.txt\n") << "the old folder's listing must not count";
        // Unmounting lets the temporary folder be removed with its contents.
        if (c.needsMount)
            testsupport::UnmountTmpfs(path);
    }
}

TEST_F(FolderListingTest, AFileStillBeingWrittenIsUploadedOnlyOnceItHasSettled) {
    m_folder.WriteFile("fresh.txt", "still being copied");
    // The fake clock reads the current time, so fresh.txt, written just before, counts as changed
    // within the last two seconds and is not uploaded yet.
    m_hub.Clock().Set(std::time(nullptr));
    EXPECT_EQ(Cycle("\"server.txt\";1,1\n"), "Download server.txt\n")
        << "a file changed within two seconds waits";
    // It was listed all the same: it is neither fetched again nor taken as deleted meanwhile.
    EXPECT_EQ(Cycle("\"fresh.txt\";1,1\n"), "");
    const std::vector<std::chrono::milliseconds> asked = m_hub.RequestedCycles();
    ASSERT_FALSE(asked.empty()) << "a cycle is asked for once the file will have settled";
    // The requested delay is at most 3100 ms: two seconds to settle, plus up to one second from
    // the fake clock's whole-second resolution.
    EXPECT_LE(asked.back(), std::chrono::milliseconds(3100))
        << "two seconds and the fake clock's whole second";
    m_hub.Clock().Set(std::time(nullptr) + 3);
    // Three seconds on, the file has settled and is uploaded. The empty index means nothing else
    // is compared.
    EXPECT_EQ(Cycle(""), "Upload fresh.txt\n");
}

TEST(MassDeletion, AllOfTheIndexOrMoreThanHalfOfTenOrMore) {
    struct Case {
        std::size_t deletions;
        std::size_t indexFiles;
        bool held;
    };
    // The cases pin the rule. Deleting every file in the index is held from five files up: 5 of 5
    // and 9 of 9, but not 4 of 4 or 1 of 1. From ten files up, more than half is held: 6 of 10 and
    // 51 of 100, but not 5 of 10 or 50 of 100. A partial 4 of 5 is not held.
    const Case kCases[] = {{4, 4, false}, {5, 5, true},  {4, 5, false},   {5, 10, false},   {6, 10, true},
                           {9, 9, true},  {0, 0, false}, {51, 100, true}, {50, 100, false}, {1, 1, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.deletions) + " of " + std::to_string(c.indexFiles));
        EXPECT_EQ(CSyncClient::IsMassDeletion(c.deletions, c.indexFiles), c.held);
    }
}

TEST_F(FolderListingTest, DeletingMostFilesHereIsHeldUntilTheUserSays) {
    std::string index;
    const char* const names[] = {"a.txt", "b.txt", "docs\\c.txt", "docs\\d.txt", "docs\\e.txt", "f.txt"};
    for (const char* name : names) {
        m_folder.WriteFile(ToDiskPath(name), "x");
        index += "\"" + std::string(name) + "\";1,1\n";
    }
    // The first cycle records all six files, so their removal below reads as six local deletions.
    EXPECT_EQ(Cycle(index), "");
    for (const char* name : names)
        std::filesystem::remove(m_folder.Join(ToDiskPath(name)));

    // The hold lasts across cycles. Each cycle asks the server for nothing and reports the same
    // six held files.
    for (int cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE(cycle);
        EXPECT_EQ(Cycle(index), "") << "no deletion is asked of the server";
        const HeldDeletions held = m_hub.Held();
        EXPECT_EQ(held.count, 6u);
        // Held files are grouped by folder: three at the top, with the empty name, and three in
        // docs.
        EXPECT_EQ(held.folders, (std::vector<std::pair<std::string, std::size_t>>{{"", 3}, {"docs", 3}}));
    }
    // Kept: the files come back.
    m_hub.Decide(DeletionDecision::Keep);
    EXPECT_EQ(Cycle(index), "Download a.txt\nDownload b.txt\nDownload docs\\c.txt\nDownload docs\\d.txt\n"
                            "Download docs\\e.txt\nDownload f.txt\n");
    EXPECT_EQ(m_hub.Held().count, 0u);
}

TEST_F(FolderListingTest, ConfirmedDeletionsAreCarriedOutOnlyForFilesStillMissingHereAndOnTheServer) {
    std::string index;
    for (const char c : std::string("abcdef")) {
        m_folder.WriteFile(std::string(1, c) + ".txt", "x");
        index += "\"" + std::string(1, c) + ".txt\";1,1\n";
    }
    EXPECT_EQ(Cycle(index), "");
    for (const char c : std::string("abcdef"))
        std::filesystem::remove(m_folder.Join(std::string(1, c) + ".txt"));
    EXPECT_EQ(Cycle(index), "");
    // All six files of the index are gone here, so this case is held with a count of 6.
    ASSERT_EQ(m_hub.Held().count, 6u);

    // Meanwhile one file comes back here and another goes from the server.
    m_folder.WriteFile("a.txt", "back");
    // The new index starts at c.txt, so b.txt is gone from the server while a.txt, recreated
    // locally, is still there.
    const std::string later = index.substr(index.find("\"c.txt"));
    m_hub.Decide(DeletionDecision::Delete);
    // Only c to f are deleted. a.txt exists here again, and b.txt no longer exists on the server.
    EXPECT_EQ(Cycle("\"a.txt\";1,1\n" + later), "Delete c.txt\nDelete d.txt\nDelete e.txt\nDelete f.txt\n");
    EXPECT_EQ(m_hub.Held().count, 0u);
}

TEST_F(FolderListingTest, ServerRecordsThatCannotBeCarriedOutAreCountedOnceACycle) {
    // The index holds a 12,000,000-byte name, a path climbing out with "..", a path with four
    // backslashes in a row, the same long name with an x added, and one good file. Four records
    // are refused in all.
    const std::string huge(12'000'000, 'n');
    const std::string index = "\"" + huge + "\";1,1\n\"..\\escape.txt\";1,1\n\"sub\\\\\\\\x.txt\";1,1\n" +
                              "\"good.txt\";1,1\n\"" + huge + "x\";1,1\n";
    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE(cycle);
        m_hub.ClearLog();
        // ClearLog empties the log before each cycle, so the single line checked below must be
        // written again in every cycle, not just once.
        EXPECT_EQ(Cycle(index), "Download good.txt\n");
        const std::vector<std::string> lines = m_hub.LogLines();
        ASSERT_EQ(lines.size(), 1u);
        // The line counts all four refused records and quotes a sample cut to kRefusedSampleLength
        // bytes of the first refused name.
        EXPECT_EQ(lines[0],
                  "Not synchronized, 4 files on the server have names this folder cannot hold, such "
                  "as: " +
                      std::string(kRefusedSampleLength, 'n'));
    }
}

TEST_F(FolderListingTest, AFolderThatCannotBeListedFailsTheComparison) {
    m_folder.WriteFile("a.txt", "a");
    const std::string index = "\"a.txt\";1,1\n\"b.txt\";1,1\n";
    // This first cycle records a.txt in the listing kept between cycles.
    EXPECT_EQ(Cycle(index), "Download b.txt\n");
    m_files.MakeUnreadable(m_folder.Path());
    CSyncClient client(m_state, m_files);
    client.AttachHost(m_hub);
    ActionList actions;
    // An unreadable sync folder fails the cycle and yields no actions. The expectation after it
    // shows the earlier listing is kept.
    EXPECT_FALSE(client.ParseIndexFile(m_folder.Path(), index, actions));
    EXPECT_TRUE(actions.empty());
    m_files.MakeReadable(m_folder.Path());
    std::filesystem::remove(m_folder.Join("a.txt"));
    // Because the failed cycle left the earlier listing in place, a.txt, now deleted here, is
    // deleted on the server.
    EXPECT_EQ(Cycle(index), "Delete a.txt\nDownload b.txt\n") << "the listing from before still counts";
}

TEST_F(FolderListingTest, PreviousListingIsDroppedWhenTheFolderChanges) {
    m_folder.WriteFile("a.txt", "a");
    const std::string index = "\"a.txt\";1,1\n";
    EXPECT_EQ(Cycle(index), "");

    testsupport::TempDir other;
    m_hub.SetDirectory(other.Path());
    CSyncClient client(m_state, m_files);
    client.AttachHost(m_hub);
    ActionList actions;
    // The hub now names another folder. The listing kept for the first folder must not apply, so
    // a.txt is downloaded, not deleted.
    ASSERT_TRUE(client.ParseIndexFile(other.Path(), index, actions));
    EXPECT_EQ(Describe(actions), "Download a.txt\n");
}

TEST_F(FolderListingTest, SettingsChangedDuringTheCycleCompareNothing) {
    m_folder.WriteFile("a.txt", "a");
    const std::string index = "\"a.txt\";1,1\n\"b.txt\";1,1\n";
    EXPECT_EQ(Cycle(index), "Download b.txt\n");

    std::filesystem::remove(m_folder.Join("a.txt"));
    CSyncClient client(m_state, m_files);
    client.AttachHost(m_hub);
    // The settings change comes after the client is attached but before the comparison, so this
    // cycle decides nothing and drops the previous listing.
    m_hub.BumpSettingsGeneration(); // the form is posted while this cycle runs
    ActionList actions;
    ASSERT_TRUE(client.ParseIndexFile(m_folder.Path(), index, actions));
    EXPECT_EQ(Describe(actions), "");
    EXPECT_FALSE(m_state.HasPreviousListing());
    // With no previous listing, the next cycle treats the deleted a.txt as new on the server.
    EXPECT_EQ(Cycle(index), "Download a.txt\nDownload b.txt\n");
}

TEST_F(FolderListingTest, FilesBelowAnUnreadableFolderTakePartInNothing) {
    m_folder.WriteFile("locked/kept.txt", "k");
    m_folder.WriteFile("locked/removed.txt", "r");
    const std::string index =
        "\"locked\\kept.txt\";1,1\n\"locked\\removed.txt\";1,1\n\"locked\\new.txt\";1,1\n";
    // The folder already exists from the writes above, so this call changes nothing.
    std::filesystem::create_directories(m_folder.Join("locked"));
    EXPECT_EQ(Cycle(index), "Download locked\\new.txt\n");
    m_folder.WriteFile("locked/new.txt", "n"); // as if that download had happened

    m_files.MakeUnreadable(m_folder.Join("locked"));
    // While locked is unreadable, its files are neither deleted on the server nor fetched again.
    EXPECT_EQ(Cycle(index), "") << "neither deleted on the server nor fetched again";
    // Meanwhile the user deletes one file in it.
    std::filesystem::remove(m_folder.Join("locked/removed.txt"));
    EXPECT_EQ(Cycle(index), "");

    m_files.MakeReadable(m_folder.Join("locked"));
    // The listing from before the folder became unreadable is still used for files below it, so
    // removed.txt, now gone, is deleted on the server.
    EXPECT_EQ(Cycle(index), "Delete locked\\removed.txt\n")
        << "what was known below the folder before it became unreadable still counts";
}

TEST_F(FolderListingTest, MissingFolderFailsAndKeepsThePreviousListing) {
    m_folder.WriteFile("a.txt", "a");
    const std::string index = "\"a.txt\";1,1\n";
    EXPECT_EQ(Cycle(index), "");
    CSyncClient client(m_state, m_files);
    client.AttachHost(m_hub);
    ActionList actions;
    // Both a missing folder and an empty path fail with no actions.
    EXPECT_FALSE(client.ParseIndexFile(m_folder.Join("missing"), index, actions));
    EXPECT_FALSE(client.ParseIndexFile("", index, actions));
    EXPECT_TRUE(actions.empty());
    std::filesystem::remove(m_folder.Join("a.txt"));
    // The earlier listing survives those failures, so the deleted a.txt is removed from the
    // server.
    EXPECT_EQ(Cycle(index), "Delete a.txt\n");
}

} // namespace

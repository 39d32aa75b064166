// The engine's file system on Linux, on real folders: what a listing may conclude from a folder it can
// read but not enter, how a folder is told from another one at the same path, and what a download
// leaves behind when the process dies before it is complete.
#include "platform/linux/posix_file_system.h"

#include "tests/support/child_process.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs_mount.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::CommitResult;
using platform::CreateResult;
using platform::DirectoryEntry;
using platform::FolderIdentity;
using platform::PosixFileSystem;
using testsupport::TempDir;

// Only the names, sorted, so comparisons do not depend on listing order.
std::vector<std::string> Names(const std::vector<DirectoryEntry>& entries) {
    std::vector<std::string> names;
    for (const DirectoryEntry& entry : entries)
        names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}

// Every entry below root as a relative path, hidden ones included, sorted. Links are not followed.
std::vector<std::string> TreeNames(const std::string& root) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        names.push_back(std::filesystem::relative(entry.path(), root).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A folder with read but not search permission can be listed by name, but nothing in it can be
// examined, so the listing must fail rather than report the folder empty.
TEST(PosixFileSystemTest, AFolderThatCanBeReadButNotEnteredIsUnreadableNotEmpty) {
    if (const std::string why = testsupport::OtherUserUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    TempDir folder;
    // 0755 on the temporary folder lets the other user reach the folders inside it.
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
    folder.WriteFile("open/a.txt", "a");
    folder.WriteFile("locked/b.txt", "b");
    folder.WriteFile("locked/c.txt", "c");
    // open and its file are readable by anyone, and open is searchable by anyone.
    ASSERT_EQ(::chmod(folder.Join("open").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.Join("open/a.txt").c_str(), 0644), 0);
    // Read permission without search permission: readdir works, examining any entry fails.
    ASSERT_EQ(::chmod(folder.Join("locked").c_str(), 0644), 0);

    struct Case {
        const char* name;
        std::string path;
        bool listed;
        std::vector<std::string> names;
    };
    // listed is the verdict ListDirectory must return, and names are the entries it must leave
    // behind.
    const Case kCases[] = {
        {"a folder it may enter", folder.Join("open"), true, {"a.txt"}},
        {"a folder it may only read", folder.Join("locked"), false, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Only async-signal-safe work is promised in the child, but this test process has no other
        // threads, so the listing may allocate there.
        testsupport::OtherUserProcess child([&c] {
            PosixFileSystem files;
            // The vector starts with a stale entry, so both cases check that it is replaced: by
            // {"a.txt"} for the open folder and by nothing for the locked one.
            std::vector<DirectoryEntry> entries{DirectoryEntry{"left over"}};
            const bool listed = files.ListDirectory(c.path, entries);
            if (listed != c.listed)
                return 1;
            return Names(entries) == c.names ? 0 : 2;
        });
        // A timeout or any exit code other than 0 fails the case. The codes are spelled out in the
        // message.
        EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 0)
            << "1: the listing's verdict is wrong, 2: its entries are wrong";
    }
}

// IdentifyFolder resolves the path and fills an identity that stays equal for the same folder and
// differs for a folder remade at the path or another link target.
TEST(PosixFileSystemTest, AFolderIsToldFromAnotherAtTheSamePath) {
    TempDir place;
    PosixFileSystem files;
    std::string resolved;
    FolderIdentity first;
    std::filesystem::create_directory(place.Join("sync"));
    ASSERT_TRUE(files.IdentifyFolder(place.Join("sync"), resolved, first));
    EXPECT_EQ(resolved, place.Join("sync"));
    FolderIdentity same;
    // A trailing slash still names the same folder.
    ASSERT_TRUE(files.IdentifyFolder(place.Join("sync") + "/", resolved, same));
    EXPECT_EQ(same, first) << "asking again about the same folder";

    // Removed and made again: the file system may hand out the same inode number at once.
    std::filesystem::remove(place.Join("sync"));
    std::filesystem::create_directory(place.Join("sync"));
    FolderIdentity remade;
    ASSERT_TRUE(files.IdentifyFolder(place.Join("sync"), resolved, remade));
    // Must differ even when the inode number is reused.
    EXPECT_NE(remade, first) << "a folder made again at the same path";

    // A link is resolved once, and pointing it elsewhere makes another folder.
    std::filesystem::create_directory(place.Join("elsewhere"));
    std::filesystem::create_directory(place.Join("other"));
    std::filesystem::create_directory_symlink(place.Join("elsewhere"), place.Join("link"));
    FolderIdentity linked;
    // resolved comes back as the link's target, not the link.
    ASSERT_TRUE(files.IdentifyFolder(place.Join("link"), resolved, linked));
    EXPECT_EQ(resolved, place.Join("elsewhere"));
    std::filesystem::remove(place.Join("link"));
    std::filesystem::create_directory_symlink(place.Join("other"), place.Join("link"));
    FolderIdentity relinked;
    ASSERT_TRUE(files.IdentifyFolder(place.Join("link"), resolved, relinked));
    EXPECT_EQ(resolved, place.Join("other"));
    // Same path with a new target gives a different identity.
    EXPECT_NE(relinked, linked);

    place.WriteFile("file", "not a folder");
    // A file, a missing path and an empty path all return false.
    EXPECT_FALSE(files.IdentifyFolder(place.Join("file"), resolved, linked));
    EXPECT_FALSE(files.IdentifyFolder(place.Join("missing"), resolved, linked));
    EXPECT_FALSE(files.IdentifyFolder("", resolved, linked));
}

// Mounts a fresh tmpfs twice at the same point and identifies each one while it is mounted.
TEST(PosixFileSystemTest, AnotherVolumeMountedAtTheFolderIsAnotherFolder) {
    if (const std::string why = testsupport::TmpfsMountUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    TempDir place;
    const std::string mountPoint = place.Join("volume");
    std::filesystem::create_directory(mountPoint);
    PosixFileSystem files;
    std::string resolved;
    FolderIdentity identities[2];
    for (FolderIdentity& identity : identities) {
        ASSERT_TRUE(testsupport::MountTmpfs(mountPoint));
        const bool identified = files.IdentifyFolder(mountPoint, resolved, identity);
        // Unmounted before identified is checked, so a failed identify does not leave the volume
        // mounted.
        ASSERT_TRUE(testsupport::UnmountTmpfs(mountPoint));
        ASSERT_TRUE(identified);
    }
    // A fresh tmpfs often gets the very device number the last one had; its mount is new all the same.
    EXPECT_NE(identities[0], identities[1]);
    EXPECT_NE(identities[0].mountId, 0u) << "this kernel reports mount ids";
}

TEST(PosixFileSystemTest, AnOpenFileTellsWhetherItChangedSinceItWasOpened) {
    TempDir folder;
    folder.WriteFile("growing.bin", "first part");
    PosixFileSystem files;
    const auto file = files.OpenForReading(folder.Join("growing.bin"));
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->ChangedSinceOpen());
    char buffer[64];
    // 10 is the length of "first part". The buffer is larger, so all of it is read.
    EXPECT_EQ(file->Read(buffer, sizeof buffer), 10);
    EXPECT_FALSE(file->ChangedSinceOpen()) << "reading changes nothing";
    // The temporary ofstream closes at the end of the statement, so the append is on disk before
    // the next check.
    std::ofstream(folder.Join("growing.bin"), std::ios::app) << ", second part";
    EXPECT_TRUE(file->ChangedSinceOpen());
}

// Without O_TMPFILE (as on many FUSE and network file systems) a download is written under a hidden name.
class HiddenTemporaryTest : public testing::Test {
protected:
    // Turning anonymous files off forces the hidden-name path even where O_TMPFILE works.
    PosixFileSystem m_files{PosixFileSystem::Options{.bAnonymousFiles = false}};
    TempDir m_folder;
};

// A child writes 1 MiB (1 << 20 bytes) into a new file and kills itself with SIGKILL. The file
// must not appear under its name, only as one temporary that listings hide and the cleanup
// removes.
TEST_F(HiddenTemporaryTest, AProcessKilledMidDownloadLeavesNothingUnderTheNameAndItsLeftoverIsCleared) {
    m_folder.WriteFile("sub/kept.txt", "kept");
    testsupport::ChildProcess child([this] {
        std::unique_ptr<platform::NewFile> file;
        if (m_files.CreateNewFile(m_folder.Path(), {"sub"}, "big.bin", file) != CreateResult::Created)
            return 1;
        const std::string half(1 << 20, 'h');
        if (!file->Write(half.data(), half.size()))
            return 2;
        ::raise(SIGKILL); // no destructor runs, as when the session ends mid-download
        return 3;
    });
    const std::optional<int> ended = child.Wait(std::chrono::seconds(60));
    // A code above 128 is taken as death by signal. 1 or 2 would mean setup failed before the
    // kill, and 3 that the process survived it.
    ASSERT_TRUE(ended && *ended > 128) << "the child exited with " << ended.value_or(-1);

    EXPECT_FALSE(std::filesystem::exists(m_folder.Join("sub/big.bin"))) << "a file cut short under its name";
    std::vector<std::string> names = TreeNames(m_folder.Path());
    // Dropping the known entries must leave exactly one: the temporary, wherever CreateNewFile put
    // it.
    std::erase_if(names, [](const std::string& name) { return name == "sub" || name == "sub/kept.txt"; });
    ASSERT_EQ(names.size(), 1u);
    const std::string leftover = std::filesystem::path(names[0]).filename().string();
    EXPECT_TRUE(PosixFileSystem::IsTemporaryName(leftover)) << leftover;
    std::vector<DirectoryEntry> entries;
    ASSERT_TRUE(m_files.ListDirectory(m_folder.Join("sub"), entries));
    EXPECT_EQ(Names(entries), std::vector<std::string>{"kept.txt"}) << "the listing never shows it";

    // Names that only look like ours are the user's, and stay.
    const std::string lookalikes[] = {
        ".velmora-download-0123456789abcdeF", ".velmora-download-0123456789abcde",
        ".velmora-download-0123456789abcdef.txt", "velmora-download-0123456789abcdef"};
    // Each lookalike differs in one way: an uppercase letter, one character short, an extension,
    // or no leading dot.
    for (const std::string& name : lookalikes)
        m_folder.WriteFile("sub/" + name, "mine");
    std::filesystem::create_directory(m_folder.Join(".velmora-download-00000000000000ff"));
    // Only the dead download's leftover is removed. The lookalikes stay, and so does a folder with
    // a matching name.
    EXPECT_EQ(m_files.RemoveStaleTemporaries(m_folder.Path()), 1u);
    names = TreeNames(m_folder.Path());
    // No name anywhere in the tree may end with the leftover's name.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [&](const std::string& name) { return name.ends_with(leftover); }),
              0);
    for (const std::string& name : lookalikes)
        EXPECT_TRUE(std::filesystem::exists(m_folder.Join("sub/" + name))) << name;
    EXPECT_TRUE(std::filesystem::is_directory(m_folder.Join(".velmora-download-00000000000000ff")));
}

// Commit gives a finished download its name only while that name is free. Otherwise it returns
// NameTaken and leaves the user's file as it was. Either way no temporary remains.
TEST_F(HiddenTemporaryTest, ACompleteDownloadTakesItsNameOnlyIfItIsStillFree) {
    struct Case {
        const char* name;
        bool takenMeanwhile;
        CommitResult result;
        std::string content;
    };
    const Case kCases[] = {
        {"the name is still free", false, CommitResult::Done, "downloaded"},
        {"the user made a file of that name meanwhile", true, CommitResult::NameTaken, "the user's"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        std::unique_ptr<platform::NewFile> file;
        // CreateNewFile makes the a/b folders on its way, as the final tree shows.
        ASSERT_EQ(m_files.CreateNewFile(folder.Path(), {"a", "b"}, "f.txt", file), CreateResult::Created);
        ASSERT_TRUE(file->Write("downloaded", 10));
        // The user's file appears after the download is written but before Commit.
        if (c.takenMeanwhile)
            folder.WriteFile("a/b/f.txt", "the user's");
        EXPECT_EQ(file->Commit(), c.result);
        // The file is destroyed before the tree is checked, so any cleanup it does on destruction
        // has already happened.
        file.reset();
        EXPECT_EQ(folder.ReadFile("a/b/f.txt"), c.content);
        EXPECT_EQ(TreeNames(folder.Path()), (std::vector<std::string>{"a", "a/b", "a/b/f.txt"}))
            << "no temporary stays";
    }
}

} // namespace

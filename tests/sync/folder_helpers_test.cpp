// The folder helpers on real folders: existence, tree size (links, loops, files over 4 GiB) and the
// creation of a folder with its parents, with the trace lines it writes.
#include "sync/folder_helpers.h"

#include "platform/linux/posix_file_system.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace {

// The helpers reach the disk through the engine's file system, as in the program.
platform::PosixFileSystem g_files;

namespace fs = std::filesystem;

// Six paths pin the rule. Only a folder, or a link that resolves to one, is expected to count. A
// file, a missing name and the empty path are not, and a trailing slash on a folder changes
// nothing.
TEST(FolderHelpers, DirectoryExists) {
    testsupport::TempDir dir;
    dir.WriteFile("file", "x");
    fs::create_directory(dir.Join("folder"));
    // The link is made from the absolute path of "folder", so it resolves wherever the test runs,
    // and DirectoryExists is expected to follow it to the folder.
    fs::create_directory_symlink(dir.Join("folder"), dir.Join("link"));
    const struct {
        const char* name;
        std::string path;
        bool exists;
    } kCases[] = {
        {"empty path", "", false},
        {"a file", dir.Join("file"), false},
        {"missing", dir.Join("missing"), false},
        {"a folder", dir.Join("folder"), true},
        {"a folder with a trailing slash", dir.Join("folder/"), true},
        {"a link to a folder", dir.Join("link"), true},
    };
    for (const auto& c : kCases) {
        // All cases fail on the same source line, so the trace names which case it was.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DirectoryExists(g_files, c.path), c.exists);
    }
}

TEST(FolderHelpers, FolderSizeOfWhatIsNoFolder) {
    testsupport::TempDir dir;
    dir.WriteFile("file", "0123456789");
    // The empty path, a missing path and a plain file all give the same marker, so the result
    // alone does not tell these three apart.
    EXPECT_EQ(GetFolderSize(g_files, ""), kUnknownFolderSize);
    EXPECT_EQ(GetFolderSize(g_files, dir.Join("missing")), kUnknownFolderSize);
    EXPECT_EQ(GetFolderSize(g_files, dir.Join("file")), kUnknownFolderSize);
    // The marker is the largest unsigned 64-bit value, with every bit set.
    EXPECT_EQ(kUnknownFolderSize, 0xFFFFFFFFFFFFFFFFull);
}

TEST(FolderHelpers, FolderSizeCountsFilesAtAnyDepth) {
    testsupport::TempDir dir;
    fs::create_directory(dir.Join("empty"));
    // An empty folder gives 0, which stays distinct from the marker.
    EXPECT_EQ(GetFolderSize(g_files, dir.Join("empty")), 0u);

    dir.WriteFile("root/ten", std::string(10, 'a'));
    dir.WriteFile("root/twenty", std::string(20, 'b'));
    dir.WriteFile("root/sub/thirty", std::string(30, 'c'));
    fs::create_directory(dir.Join("root/sub/empty"));
    // The expected 60 is 10 + 20 + 30 bytes, the thirty-byte file sitting one level down. The
    // empty nested folder adds nothing, and the trailing-slash form must give the same total.
    EXPECT_EQ(GetFolderSize(g_files, dir.Join("root")), 60u);
    EXPECT_EQ(GetFolderSize(g_files, dir.Join("root/")), 60u);
}

TEST(FolderHelpers, FolderSizeNeverFollowsLinksToFolders) {
    testsupport::TempDir dir;
    dir.WriteFile("root/ten", std::string(10, 'a'));
    dir.WriteFile("outside/big", std::string(1000, 'x'));
    // A loop back to the folder itself and a way out of it: neither may be walked.
    fs::create_directory_symlink(dir.Join("root"), dir.Join("root/loop"));
    fs::create_directory_symlink(dir.Join("outside"), dir.Join("root/out"));
    // The relative target "self" resolves to the link itself, so following it would never reach a
    // file.
    fs::create_symlink("self", dir.Join("root/self")); // a link that names itself
    fs::create_symlink(dir.Join("gone"), dir.Join("root/dangling"));
    // Only root/ten counts. The 1000 bytes reachable through "out" and the loop back into root are
    // both left out, and the self-naming and dangling links neither add bytes nor stop the walk.
    EXPECT_EQ(GetFolderSize(g_files, dir.Join("root")), 10u);
}

TEST(FolderHelpers, FolderSizeCountsFilesOver4GiBInFull) {
    testsupport::TempDir dir;
    dir.WriteFile("root/small", "abc");
    dir.WriteFile("root/huge", "");
    // 5 << 30 is 5 GiB, and adding 7 gives 5368709127 bytes, more than 32 bits can hold.
    // resize_file extends the empty file to that length.
    const std::uintmax_t huge = (std::uintmax_t{5} << 30) + 7; // sparse: takes no disk space
    fs::resize_file(dir.Join("root/huge"), huge);
    // The expected total is 5368709127 + 3 for "abc", so a total kept in a narrower type would
    // fail here.
    EXPECT_EQ(GetFolderSize(g_files, dir.Join("root")), huge + 3);
}

TEST(FolderHelpers, CreateDirectoryPathMakesEveryMissingLevel) {
    testsupport::TempDir dir;
    const std::string upper = dir.Join("upper");
    const std::string lower = upper + "/lower";
    // The helper writes its trace lines to standard output, so that output is captured and
    // compared.
    testing::internal::CaptureStdout();
    // The trailing slash must not add a level of its own. Two trace lines are expected, outer
    // level first, each beginning with a line feed.
    EXPECT_TRUE(CreateDirectoryPath(g_files, lower + "/"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nCreate directory " + upper + " failed: 0\nCreate directory " + lower + " failed: 0");
    EXPECT_TRUE(fs::is_directory(lower));
}

TEST(FolderHelpers, CreateDirectoryPathOnAnExistingFolderDoesNothing) {
    testsupport::TempDir dir;
    fs::create_directory(dir.Join("there"));
    const struct {
        const char* name;
        std::string path;
    } kCases[] = {
        {"a folder", dir.Join("there")},
        {"a folder with a trailing slash", dir.Join("there/")},
        {"the file system root", "/"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        // For a folder that already exists, including the file system root, the call is expected
        // to succeed and write nothing.
        EXPECT_TRUE(CreateDirectoryPath(g_files, c.path));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

TEST(FolderHelpers, CreateDirectoryPathRefusesAFileInTheWay) {
    testsupport::TempDir dir;
    dir.WriteFile("file", "x");

    testing::internal::CaptureStdout();
    // errno is cleared first so that the value read afterwards can only come from this call.
    errno = 0;
    // A file at the path itself is refused with EEXIST. Nothing is traced, and the file is left as
    // it was.
    EXPECT_FALSE(CreateDirectoryPath(g_files, dir.Join("file")));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(fs::is_regular_file(dir.Join("file")));

    // A file where a parent should be: the attempt is traced twice, the second time as a failure.
    const std::string below = dir.Join("file/sub");
    testing::internal::CaptureStdout();
    errno = 0;
    EXPECT_FALSE(CreateDirectoryPath(g_files, below));
    // errno is copied at once, before further calls can overwrite it, so the check and the
    // expected text use the same value.
    const int error = errno;
    EXPECT_EQ(error, ENOTDIR);
    // The same path is expected to be traced twice with the same error number, because "file" is
    // not a folder.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nCreate directory " + below + " failed: " + std::to_string(error) +
                  "\nBAAH Create directory " + below + " failed: " + std::to_string(error));
}

} // namespace

// Which server paths stay inside the sync folder, and which local names the index can carry.
#include "sync/relative_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RelativePathTest, SplitsSafePathsAndRefusesEveryWayOut) {
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> names; // empty: refused
    };
    // Separators are backslashes only. A slash is refused, not split on, and "." and ".." are
    // refused only as whole names. A single semicolon, NUL, line feed or double quote refuses the
    // whole path.
    const Case kCases[] = {
        {"one name", "a.txt", {"a.txt"}},
        {"two levels", "a\\b\\c.txt", {"a", "b", "c.txt"}},
        {"dots inside names", "..a\\b..\\...", {"..a", "b..", "..."}},
        {"spaces", "my dir\\x y.txt", {"my dir", "x y.txt"}},
        {"semicolon: the server would know it by a shorter key", "my dir\\x;y.txt", {}},
        {"eight-bit bytes", "caf\xC3\xA9.txt", {"caf\xC3\xA9.txt"}},
        {"empty", "", {}},
        {"parent", "..", {}},
        {"parent first", "..\\etc\\passwd", {}},
        {"parent in the middle", "a\\..\\..\\b", {}},
        {"parent last", "a\\..", {}},
        {"current folder", "a\\.\\b", {}},
        {"absolute with a backslash", "\\etc\\passwd", {}},
        {"absolute with a slash", "/etc/passwd", {}},
        {"slash hides a parent", "a/../../b", {}},
        {"empty name in the middle", "a\\\\b", {}},
        {"trailing backslash", "a\\", {}},
        {"NUL inside", std::string("a\0b", 3), {}},
        {"line feed inside", "a\nb", {}},
        {"double quote inside", "a\"b", {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The stale entry shows that SplitRelativePath replaces the vector's contents rather than
        // appending, and leaves it empty when it refuses.
        std::vector<std::string> names{"left over"};
        // The return value must be true exactly when names come out.
        EXPECT_EQ(SplitRelativePath(c.path, names), !c.names.empty());
        EXPECT_EQ(names, c.names);
    }
}

// These are the bytes that refuse a whole path above: semicolon, backslash, double quote and
// control bytes, 0x7F included. Bytes above 127, such as a three-byte UTF-8 sequence, pass, and an
// empty name fails.
TEST(RelativePathTest, TransferableNames) {
    EXPECT_TRUE(IsTransferableName("report.pdf"));
    EXPECT_FALSE(IsTransferableName("a;b"));
    EXPECT_TRUE(IsTransferableName("\xE2\x82\xAC"));
    EXPECT_FALSE(IsTransferableName(""));
    EXPECT_FALSE(IsTransferableName("a\\b"));
    EXPECT_FALSE(IsTransferableName("a\"b"));
    EXPECT_FALSE(IsTransferableName("a\tb"));
    EXPECT_FALSE(IsTransferableName("a\x7F"));
}

TEST(RelativePathTest, UsablePathsFitARequest) {
    EXPECT_TRUE(IsUsableRelativePath("a\\b.txt"));
    // 1023 bytes is the longest path accepted, the same limit FillPathBlock keeps. The
    // 12-million-byte case checks that a huge input is refused, not cut down.
    EXPECT_TRUE(IsUsableRelativePath(std::string(1023, 'a')));
    EXPECT_FALSE(IsUsableRelativePath(std::string(1024, 'a')));
    EXPECT_FALSE(IsUsableRelativePath(std::string(12'000'000, 'a')));
    // A path that is short enough must still pass the split rules.
    EXPECT_FALSE(IsUsableRelativePath("..\\x"));
}

TEST(RelativePathTest, DiskFormAndPrintableForm) {
    EXPECT_EQ(ToDiskPath("a\\b\\c"), "a/b/c");
    // Control bytes become \x and two uppercase hex digits, so line feed gives \x0A and escape
    // gives \x1B, while printable bytes such as "[31m" are kept as they are.
    EXPECT_EQ(PrintableText("a\nb\x1B[31m"), "a\\x0Ab\\x1B[31m");
}

} // namespace

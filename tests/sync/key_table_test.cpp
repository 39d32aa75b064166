// The flat key table: one id per distinct key, marks counted once, and growth past the expected size.
#include "sync/key_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Hashes the key itself, so each lookup passes the same hash that Insert or Mark would get for
// those bytes.
bool Contains(const CKeyTable& table, std::string_view key) {
    return table.Contains(key, CKeyTable::Hash(key));
}

TEST(KeyTable, EqualKeysShareOneIdAndOneMark) {
    // Three quoted one-letter keys of three bytes each, so substr(0, 3), substr(3, 3) and
    // substr(6, 3) give "a", "b" and "a" with their quotes; the third equals the first by content
    // only.
    const std::string text = "\"a\"\"b\"\"a\"";
    const std::string_view view(text);
    CKeyTable table(4);
    const auto a = table.Insert(view.substr(0, 3));
    const auto b = table.Insert(view.substr(3, 3));
    EXPECT_EQ(table.Insert(view.substr(6, 3)), a); // the same bytes elsewhere in the text
    EXPECT_NE(a, b);
    EXPECT_EQ(table.Size(), 2u);

    // Marking a key that was never inserted returns false. Marking "a" twice returns true both
    // times, yet MarkedCount stays 1.
    EXPECT_FALSE(table.Mark("\"c\"", CKeyTable::Hash("\"c\"")));
    EXPECT_TRUE(table.Mark("\"a\"", CKeyTable::Hash("\"a\"")));
    EXPECT_TRUE(table.Mark("\"a\"", CKeyTable::Hash("\"a\"")));
    EXPECT_TRUE(table.Marked(a));
    EXPECT_FALSE(table.Marked(b));
    EXPECT_EQ(table.MarkedCount(), 1u);
    EXPECT_TRUE(Contains(table, "\"b\""));
    // A prefix of a stored key and the empty key both miss, so a lookup must compare whole keys.
    EXPECT_FALSE(Contains(table, "\"b"));
    EXPECT_FALSE(Contains(table, ""));
}

TEST(KeyTable, GrowsPastItsExpectedSize) {
    std::vector<std::string> keys;
    for (int n = 0; n < 5000; ++n)
        keys.push_back("\"file" + std::to_string(n) + "\"");
    // Expecting 1 key and inserting 5000 makes the table grow well past its first capacity.
    CKeyTable table(1);
    std::vector<CKeyTable::KeyId> ids;
    for (const std::string& key : keys)
        ids.push_back(table.Insert(key));
    EXPECT_EQ(table.Size(), keys.size());
    // After all that growth, each key must still be found, and inserting it again must return its
    // first id.
    for (std::size_t n = 0; n < keys.size(); ++n) {
        ASSERT_TRUE(Contains(table, keys[n])) << keys[n];
        ASSERT_EQ(table.Insert(keys[n]), ids[n]) << keys[n];
    }
    EXPECT_FALSE(Contains(table, "\"file5000\""));
}

} // namespace

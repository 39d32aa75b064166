// The comparison of the current listing, the server's index and the previous listing: its decisions,
// its quirks with unusual texts, and agreement with the literal quadratic comparison.
#include "sync/index_comparison.h"
#include "sync/record_walker.h"
#include "tests/support/naive_comparison.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// One letter per kind keeps expectations short and failures readable: U upload, D download, X delete.
std::string Describe(const ActionList& actions) {
    std::string text;
    for (const ActionItem& item : actions) {
        if (!text.empty())
            text += " | ";
        text += item.kind == ActionKind::Upload ? "U:" : item.kind == ActionKind::Download ? "D:" : "X:";
        text += item.path;
    }
    return text;
}

// Runs the comparison under test and throws away its trace output. Only the actions it appends are
// compared.
std::string Fast(std::string_view current, std::string_view index, std::string_view old,
                 const std::vector<std::string>& excluded = {}) {
    ActionList actions;
    testing::internal::CaptureStdout(); // the trace lines are checked in their own test
    CIndexComparison::Compare(current, index, old, excluded, actions);
    testing::internal::GetCapturedStdout();
    return Describe(actions);
}

// The literal quadratic rule from the test support code, used as the reference every case must
// match.
std::string Naive(std::string_view current, std::string_view index, std::string_view old,
                  const std::vector<std::string>& excluded = {}) {
    ActionList actions;
    testsupport::NaiveComparison::Compare(current, index, old, excluded, actions);
    return Describe(actions);
}

struct Case {
    const char* name;
    std::string current;
    std::string index;
    std::string old;
    std::vector<std::string> excluded;
    const char* expected;
};

TEST(IndexComparison, DecisionsAndQuirks) {
    // Keys are the text before a record's first semicolon, quote included. Presence is tested by
    // finding a key anywhere in the other text. That is why a key cut at its semicolon can match
    // inside a longer name, and why a key quoted in another record's free text counts as present.
    const Case kCases[] = {
        {"empty folder and empty index", "", "", "", {}, ""},
        {"empty index uploads every file in listing order",
         "\"b\";1,\n\"a\";2,\n\"d\\e\";3,\n",
         "",
         "",
         {},
         "U:b | U:a | U:d\\e"},
        {"first cycle downloads a server file", "", "\"x\";5\n", "", {}, "D:x"},
        {"a file deleted locally since the last cycle is deleted on the server",
         "",
         "\"x\";5\n",
         "\"x\";1,\n",
         {},
         "X:x"},
        {"different time on both sides is no change", "\"x\";1,\n", "\"x\";999,7\n", "\"x\";1,\n", {}, ""},
        {"a file deleted on the server but kept locally is uploaded again",
         "\"x\";1,\n",
         "",
         "\"x\";1,\n",
         {},
         "U:x"},
        {"letter case differs: upload and download",
         "\"A.txt\";1,\n",
         "\"a.txt\";1\n",
         "",
         {},
         "U:A.txt | D:a.txt"},
        {"letter case differs: upload and delete",
         "\"A.txt\";1,\n",
         "\"a.txt\";1\n",
         "\"a.txt\";1,\n",
         {},
         "U:A.txt | X:a.txt"},
        {"uploads come first, then index order",
         "\"keep\";1,\n\"new\";1,\n",
         "\"srv1\";1\n\"keep\";1\n\"gone\";1\n\"srv2\";1\n",
         "\"keep\";1,\n\"gone\";1,\n",
         {},
         "U:new | D:srv1 | X:gone | D:srv2"},
        {"a name cut at its semicolon matches as a substring",
         "\"a;b.txt\";1,\n",
         "\"abc\";1\n",
         "",
         {},
         "D:abc"},
        {"a name cut at its semicolon that matches nothing",
         "\"x;y\";1,\n",
         "\"z\";1\n",
         "",
         {},
         "U:x | D:z"},
        {"a key found in another record's free text counts as present",
         "\"b\";1,\n",
         "\"srv\";owner \"b\" tag\n",
         "",
         {},
         "D:srv"},
        {"a line without a semicolon joins the next record's key",
         "\"a\"\n\"b\";1,\n",
         "\"b\";1\n",
         "",
         {},
         "U:a\nb"},
        {"an index key spanning lines matches across two listing records",
         "\"a\";1,\n\"b\";2,\n",
         "\"q\";z\n1,\n\"b\";7\n",
         "",
         {},
         "U:a | D:q"},
        {"duplicate keys give one item each",
         "\"a\";1,\n\"a\";2,\n",
         "\"x\";1\n\"x\";2\n",
         "",
         {},
         "U:a | U:a | D:x | D:x"},
        {"an empty key occurs everywhere", ";1,\n", ";junk\n\"y\";1\n", "", {}, "D:y"},
        {"text without a trailing line feed", "\"a\";1,", "\"x\";1", "", {}, "U:a | D:x"},
        {"an index without a semicolon holds no records", "\"a\";1,\n", "\"a\"\n\"y\"\n", "", {}, ""},
        {"a semicolon-less index still takes part in the upload walk",
         "\"a\";1,\n",
         "\"x\"\n",
         "",
         {},
         "U:a"},
        {"the first record starts at the very start of the text",
         "\n\"a\";1,\n",
         "\"a\";1\n",
         "",
         {},
         "U:\na"},
        {"the rest of a line after its first semicolon is not read",
         "\"a\";1;\"c\";2,\n\"b\";3,\n",
         "\"a\";1\n\"b\";1\n",
         "",
         {},
         ""},
        {"every quote is removed from the path", "", "\"a\"b\"\";1\n", "", {}, "D:ab"},
        {"a key longer than the other text", "\"longname\";1,\n", "\"l\";1\n", "", {}, "U:longname | D:l"},
        {"excluded folder: no download and no deletion",
         "",
         "\"locked\\f\";1\n\"locked2\";1\n\"z\";1\n\"locked\\g\";1\n",
         "\"locked\\g\";1,\n\"z\";1,\n",
         {"\"locked\\"},
         "D:locked2 | X:z"},
        {"excluded folder does not hold back uploads",
         "\"locked\\new\";1,\n",
         "\"locked\\f\";1\n",
         "",
         {"\"locked\\"},
         "U:locked\\new"},
        {"several excluded folders",
         "",
         "\"p\\1\";1\n\"q\\2\";1\n\"r\\3\";1\n",
         "",
         {"\"p\\", "\"r\\"},
         "D:q\\2"},
        {"nested, repeated and neighbouring excluded prefixes",
         "",
         "\"ac\";1\n\"ab\";1\n\"abc\";1\n\"b\";1\n\"aa\";1\n",
         "",
         {"\"ab", "\"a", "\"abc", "\"a"},
         "D:b"},
        {"a key shorter than an excluded prefix", "", "\"a\";1\n\"ab\";1\n", "", {"\"ab"}, "D:a"},
        {"a prefix that is not the nearest below the key", "", "\"ac\";1\n", "", {"\"a", "\"ab"}, ""},
        {"an empty prefix excludes every record", "", "\"a\";1\n;\n", "", {""}, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case must hold for the literal rule and the fast comparison alike, so any quirk
        // listed is a property of the rule itself.
        EXPECT_EQ(Naive(c.current, c.index, c.old, c.excluded), c.expected);
        EXPECT_EQ(Fast(c.current, c.index, c.old, c.excluded), c.expected);
    }
}

TEST(IndexComparison, WritesOneTraceLinePerItem) {
    ActionList actions;
    testing::internal::CaptureStdout();
    // The trace lines are expected in action order. Each ends with a space and a line feed, and
    // deletions read "Delete server file".
    CIndexComparison::Compare("\"up\\a\";1,\n", "\"down\";1\n\"del\";1\n", "\"del\";1,\n", {}, actions);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Upload up\\a \nDownload down \nDelete server file del \n");

    testing::internal::CaptureStdout();
    // Two texts that agree produce no action and no trace output.
    CIndexComparison::Compare("\"same\";1,\n", "\"same\";1\n", "", {}, actions);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(IndexComparison, AppendsToTheListItIsGiven) {
    ActionList actions{{ActionKind::Download, "earlier"}};
    testing::internal::CaptureStdout();
    CIndexComparison::Compare("\"a\";1,\n", "", "", {}, actions);
    testing::internal::GetCapturedStdout();
    // Compare adds to the end of the list and leaves the earlier item in place.
    EXPECT_EQ(Describe(actions), "D:earlier | U:a");
}

TEST(RecordWalker, Keys) {
    struct WalkCase {
        const char* name;
        std::string text;
        std::vector<std::string> keys;
    };
    const WalkCase kCases[] = {
        {"listing lines", "\"a\";1,\n\"b\";2,\n", {"\"a\"", "\"b\""}},
        {"no semicolon, no record", "abc\ndef\n", {}},
        {"last line without line feed", "a;1\nb;2", {"a", "b"}},
        {"a record after the last line feed", "a;1\n;", {"a", ""}},
        {"a line without semicolon joins the next", "a\nb;1\nc;2\n", {"a\nb", "c"}},
        {"two semicolons on one line give one record", "a;b;c\nd;\n", {"a", "d"}},
        {"a leading line feed belongs to the first key", "\na;1\n", {"\na"}},
        {"an empty line joins the next key", "x;\n\n;\n", {"x", "\n"}},
    };
    for (const WalkCase& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> keys;
        CRecordWalker walker(c.text);
        std::string_view key;
        // The walker returns each record's key until the text runs out. The key is a view into the
        // walker's text, copied here before the next call.
        while (walker.Next(key))
            keys.emplace_back(key);
        EXPECT_EQ(keys, c.keys);
    }
}

// Names from a tiny alphabet that holds every byte the rule treats specially, so that names overlap,
// contain one another, and break the record grammar in every way.
class RandomTexts {
public:
    explicit RandomTexts(unsigned seed) : m_rng(seed) {}

    std::string Name() {
        // The first four entries are the bytes most names are built from. The rest break the
        // record grammar: a semicolon ends a key, a quote starts a path, a line feed ends a line,
        // and a comma ends a listing line.
        static constexpr char kAlphabet[] = {'a', 'b', 'A', '\\', ';', '"', '\n', ','};
        std::string name;
        const int length = Pick(0, 4);
        for (int n = 0; n < length; ++n) {
            // Mostly letters and backslashes, so that most names stay well formed.
            name.push_back(kAlphabet[Pick(0, 9) < 7 ? Pick(0, 3) : Pick(0, 7)]);
        }
        return name;
    }

    std::string Listing(const std::vector<std::string>& pool) {
        std::string text;
        for (const std::string& name : pool) {
            // Each pool name is listed with probability 1 in 3, with a time from 0 to 99.
            if (Pick(0, 2) == 0)
                text += "\"" + name + "\";" + std::to_string(Pick(0, 99)) + ",\n";
        }
        return text;
    }

    std::string Index(const std::vector<std::string>& pool) {
        std::string text;
        for (const std::string& name : pool) {
            if (Pick(0, 2) != 0)
                continue;
            text += "\"" + name + "\";";
            // The server's free text, sometimes quoting another name.
            if (Pick(0, 3) == 0)
                text += "\"" + pool[Pick(0, static_cast<int>(pool.size()) - 1)] + "\"";
            text += std::to_string(Pick(0, 9)) + "\n";
        }
        // One index in five loses its last line feed.
        if (!text.empty() && Pick(0, 4) == 0)
            text.pop_back();
        return text;
    }

    std::string Garbage() {
        static constexpr char kBytes[] = {'a', 'b', '"', ';', '\n', '\\', ','};
        std::string text;
        const int length = Pick(0, 30);
        for (int n = 0; n < length; ++n)
            text.push_back(kBytes[Pick(0, 6)]);
        return text;
    }

    // Applies up to three single-byte edits, each an erasure or an insertion of one of five bytes:
    // quote, semicolon, line feed, backslash or 'a'.
    std::string Mangle(std::string text) {
        const int edits = Pick(0, 3);
        for (int n = 0; n < edits && !text.empty(); ++n) {
            const auto at = static_cast<std::size_t>(Pick(0, static_cast<int>(text.size()) - 1));
            if (Pick(0, 1) == 0)
                text.erase(at, 1);
            else
                text.insert(at, 1, "\";\n\\a"[Pick(0, 4)]);
        }
        return text;
    }

    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_rng); }

private:
    std::mt19937 m_rng;
};

TEST(IndexComparison, AgreesWithTheLiteralRuleOnRandomTexts) {
    // Each run draws a new seed. The trace prints it, so a failing run can be rebuilt with the
    // same texts.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomTexts random(seed);
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::string> pool;
        const int poolSize = random.Pick(1, 8);
        for (int n = 0; n < poolSize; ++n)
            pool.push_back(random.Name());

        std::string current, index, old;
        // A third of the rounds use well-formed texts, a third use mangled ones, and a third use
        // arbitrary bytes.
        switch (random.Pick(0, 2)) {
        case 0:
            current = random.Listing(pool);
            index = random.Index(pool);
            old = random.Listing(pool);
            break;
        case 1:
            current = random.Mangle(random.Listing(pool));
            index = random.Mangle(random.Index(pool));
            old = random.Mangle(random.Listing(pool));
            break;
        default:
            current = random.Garbage();
            index = random.Garbage();
            old = random.Garbage();
            break;
        }
        std::vector<std::string> excluded;
        // In a fifth of the rounds, a quoted prefix built from the first pool name is excluded.
        // Rarely, a raw name that may not start with a quote is excluded.
        if (random.Pick(0, 4) == 0)
            excluded.push_back("\"" + pool[0]);
        if (random.Pick(0, 20) == 0)
            excluded.push_back(random.Name());

        const std::string expected = Naive(current, index, old, excluded);
        const std::string actual = Fast(current, index, old, excluded);
        if (actual != expected) {
            ADD_FAILURE() << "round " << round << "\ncurrent: " << testing::PrintToString(current)
                          << "\nindex: " << testing::PrintToString(index)
                          << "\nold: " << testing::PrintToString(old) << "\nexpected: " << expected
                          << "\nactual: " << actual;
            // The test stops at the first mismatch, so the report shows one reproducible case and
            // not thousands.
            return;
        }
    }
}

// A folder of realistic size with a few dozen changes of every kind, names with semicolons among them.
TEST(IndexComparison, AgreesWithTheLiteralRuleOnAFolder) {
    std::mt19937 rng(414);
    // Names spread over 37 project folders. Every 97th name, starting with file0, gains ";v2", so
    // its key is cut at that semicolon.
    auto name = [](int n) {
        return "Documents\\Project " + std::to_string(n % 37) + "\\file" + std::to_string(n) +
               (n % 97 == 0 ? ";v2" : "") + ".txt";
    };
    std::string current, index, old;
    // 3000 files in three texts. The file's number modulo 100 selects which of the three texts
    // leave it out.
    for (int n = 0; n < 3000; ++n) {
        const int kind = n % 100;
        const std::string listingLine = "\"" + name(n) + "\";" + std::to_string(1700000000 + n) + ",\n";
        const std::string indexLine = "\"" + name(n) + "\";" + std::to_string(n * 11) + ",1700000000\n";
        if (kind != 1 && kind != 2)
            index += indexLine; // kind 1: new local file
        if (kind != 2 && kind != 3)
            current += listingLine; // kind 2: new on the server, kind 3: deleted locally
        if (kind != 1 && kind != 2)
            old += listingLine;
    }
    index += "\"documents\\project 1\\file1.txt\";0\n"; // differs only in letter case
    EXPECT_EQ(Fast(current, index, old), Naive(current, index, old));
    EXPECT_EQ(Fast(current, index, old, {"\"Documents\\Project 3\\"}),
              Naive(current, index, old, {"\"Documents\\Project 3\\"}));
}

// More records than one round of decisions takes, with items on both sides of the round boundary.
TEST(IndexComparison, MillionsOfRecordsAreDecidedInRounds) {
    std::string current;
    std::string index;
    for (int n = 0; n < 1200000; ++n) {
        // Nearly all records have an empty key, which occurs everywhere and so never gives an
        // action. The only named records sit at 1048575 and 1048576, on either side of the round
        // boundary.
        current += n == 1048575 ? "\"up1\";1,\n" : n == 1048576 ? "\"up2\";1,\n" : ";1,\n";
        index += n == 10        ? "\"same\";1\n"
                 : n == 1048575 ? "\"gone\";1\n"
                 : n == 1048576 ? "\"new\";1\n"
                                : ";\n";
    }
    current += "\"same\";1,\n";
    const std::string old = "\"gone\";1,\n";
    // up1 and up2 are missing from the index and same is on both sides. gone was in the old
    // listing only, and new is on the server only. Uploads come first, then index order.
    const std::string expected = "U:up1 | U:up2 | X:gone | D:new";
    EXPECT_EQ(Fast(current, index, old), expected);
    EXPECT_EQ(Naive(current, index, old), expected);
}

// Far more unquoted keys (about 9 MiB) than one multi-pattern scan takes at once; some are prefixes of
// listing keys.
TEST(IndexComparison, ManyUnquotedKeysTakeSeveralScans) {
    std::string index;
    std::string current;
    for (int n = 0; n < 400000; ++n) {
        // The multiplication is done in long long because 399999 * 7919 is 3167592081, beyond a
        // 32-bit int.
        const std::string key = "unquoted key " + std::to_string(n * 7919LL);
        index += key + ";free text\n";
        // Every 20000th key, twenty keys in all, is also in the listing.
        if (n % 20000 == 0)
            current += key + ";1,\n";
    }
    ActionList fast;
    testing::internal::CaptureStdout();
    CIndexComparison::Compare(current, index, "", {}, fast);
    testing::internal::GetCapturedStdout();
    ActionList naive;
    testsupport::NaiveComparison::Compare(current, index, "", {}, naive);
    // Most of the 400000 keys are downloads, but not all. An index key that occurs inside a
    // listing key counts as present. For example, n = 2 gives "unquoted key 15838", a prefix of
    // the listing key "unquoted key 158380000" from n = 20000.
    EXPECT_GT(fast.size(), 390000u);
    EXPECT_EQ(Describe(fast), Describe(naive));
}

} // namespace

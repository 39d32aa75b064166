// The multi-pattern substring scan against std::string::find, on patterns that overlap, nest, repeat
// and use bytes above 127.
#include "sync/substring_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

TEST(SubstringMatcher, OverlappingAndNestedPatterns) {
    // "she" appears twice and "" once, so duplicate patterns must each get a working id and the
    // empty pattern must be found.
    const std::vector<std::string> patterns = {"he", "she", "his", "hers", "s", "hershe", "x", "she", ""};
    CSubstringMatcher matcher;
    std::vector<CSubstringMatcher::PatternId> ids;
    for (const std::string& p : patterns)
        ids.push_back(matcher.Add(p));
    matcher.Scan("ushers");
    // In "ushers", "she" starts at 1, "he" and "hers" at 2, and "s" at 1 and 5. "his", "hershe"
    // and "x" never occur, and the empty pattern always matches.
    const std::vector<bool> expected = {true, true, false, true, true, false, false, true, true};
    for (std::size_t n = 0; n < patterns.size(); ++n) {
        SCOPED_TRACE(patterns[n]);
        EXPECT_EQ(matcher.Found(ids[n]), expected[n]);
    }
}

// The empty pattern counts as found even when the text gives the scan no bytes.
TEST(SubstringMatcher, EmptyText) {
    CSubstringMatcher matcher;
    const auto empty = matcher.Add("");
    const auto a = matcher.Add("a");
    matcher.Scan("");
    EXPECT_TRUE(matcher.Found(empty));
    EXPECT_FALSE(matcher.Found(a));
}

TEST(SubstringMatcher, AgreesWithFindOnRandomPatterns) {
    // The seed goes into the trace, so a failure reports which random run produced it.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&rng](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
    // Bytes above 127 check that children are ordered as unsigned bytes.
    const char kAlphabet[] = {'a', 'b', '\x80', '\xff'};
    auto randomText = [&](int maxLength) {
        std::string text;
        const int length = pick(0, maxLength);
        for (int n = 0; n < length; ++n)
            text.push_back(kAlphabet[pick(0, 3)]);
        return text;
    };
    // Each of the 5000 rounds uses a text of up to 40 bytes and 1 to 12 patterns of up to 6 bytes.
    // Patterns may be empty or repeated, and std::string::find is the reference.
    for (int round = 0; round < 5000; ++round) {
        const std::string text = randomText(40);
        std::vector<std::string> patterns;
        const int count = pick(1, 12);
        for (int n = 0; n < count; ++n)
            patterns.push_back(randomText(6));
        CSubstringMatcher matcher;
        std::vector<CSubstringMatcher::PatternId> ids;
        for (const std::string& p : patterns)
            ids.push_back(matcher.Add(p));
        matcher.Scan(text);
        for (std::size_t n = 0; n < patterns.size(); ++n) {
            if (matcher.Found(ids[n]) != (text.find(patterns[n]) != std::string::npos)) {
                ADD_FAILURE() << "round " << round << " text " << testing::PrintToString(text) << " pattern "
                              << testing::PrintToString(patterns[n]);
                // Stops at the first disagreement, so one bug gives one failure instead of
                // thousands.
                return;
            }
        }
    }
}

} // namespace

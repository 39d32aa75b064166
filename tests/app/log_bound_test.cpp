// The activity log stays bounded whatever the server makes it say: each message is cut to a fixed size
// at a character boundary and marked, so the 500 lines, the status page and standard error stay small.
#include "tests/app/app_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using apptest::HubFixture;

TEST(LogBound, LongMessagesAreCutAtACharacterBoundaryAndMarked) {
    const std::string euro = "\xE2\x82\xAC"; // three bytes
    struct Case {
        const char* name;
        std::string message;
        std::string kept; // what stays of the message before the mark; the message itself when not cut
        bool cut;
    };
    const Case kCases[] = {
        {"short", "Uploading: a.txt", "Uploading: a.txt", false},
        {"exactly the limit", std::string(kMaxLogMessage, 'x'), std::string(kMaxLogMessage, 'x'), false},
        {"one byte over", std::string(kMaxLogMessage + 1, 'x'), std::string(kMaxLogMessage, 'x'), true},
        {"a name of twelve megabytes", "Downloading: " + std::string(12'000'000, 'n'),
         "Downloading: " + std::string(kMaxLogMessage - 13, 'n'), true},
        // 1022 bytes, then a character of three: it would straddle the limit, so it goes whole.
        {"a character across the limit", std::string(kMaxLogMessage - 2, 'x') + euro + "tail",
         std::string(kMaxLogMessage - 2, 'x'), true},
        {"a character that ends at the limit", std::string(kMaxLogMessage - 3, 'x') + euro + "tail",
         std::string(kMaxLogMessage - 3, 'x') + euro, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        HubFixture hub;
        hub.dlg->Log(c.message);
        const std::vector<std::string> messages = hub.LogMessages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], c.cut ? c.kept + kLogCutMark : c.kept);
        EXPECT_LE(messages[0].size(), kMaxLogMessage + std::string(kLogCutMark).size());
    }
}

} // namespace

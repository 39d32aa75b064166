// The head of a framed reply: where the payload starts and how long it is said to be, from the bytes
// of the first read only.
#include "sync/framed_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Offsets count the head through the blank line. "Content-Length: 7" is 17 bytes plus four
// separator bytes, giving 21. "X: 1\r\nContent-Length: 12\r\nY: 2" is 30 bytes, giving 34.
// "Content-Length:  \t+42" is 21 bytes, giving 25. A length of 2^63 - 1, with 19 digits, gives 39.
TEST(FramedReplyTest, ParsesOrRefusesHeads) {
    struct Case {
        const char* name;
        std::string received;
        bool parsed;
        std::size_t payloadOffset;
        std::uint64_t payloadLength;
    };
    const std::string kTail = "\r\n\r\npayload";
    const Case kCases[] = {
        {"plain", "Content-Length: 7" + kTail, true, 21, 7},
        {"other header lines around it", "X: 1\r\nContent-Length: 12\r\nY: 2" + kTail, true, 34, 12},
        {"zero with nothing after the separator", "Content-Length: 0\r\n\r\n", true, 21, 0},
        {"the index limit itself", "Content-Length: 52428800" + kTail, true, 28, 52428800},
        {"one past the index limit still parses", "Content-Length: 52428801" + kTail, true, 28, 52428801},
        {"white space and a plus sign before the digits", "Content-Length:  \t+42" + kTail, true, 25, 42},
        {"digits end at the first non-digit", "Content-Length: 15abc" + kTail, true, 25, 15},
        {"largest length that fits", "Content-Length: 9223372036854775807" + kTail, true, 39,
         9223372036854775807ull},
        {"length too large for 63 bits", "Content-Length: 9223372036854775808" + kTail, false, 0, 0},
        {"negative", "Content-Length: -5" + kTail, false, 0, 0},
        {"not a number", "Content-Length: abc" + kTail, false, 0, 0},
        {"no digits before the separator", "Content-Length: " + kTail, false, 0, 0},
        {"lower case field", "content-length: 7" + kTail, false, 0, 0},
        {"no space after the colon", "Content-Length:7" + kTail, false, 0, 0},
        {"no separator", "Content-Length: 7\r\n", false, 0, 0},
        {"field only in the payload", "X: 1\r\n\r\nContent-Length: 7\r\n", false, 0, 0},
        {"a NUL hides the separator", std::string("Content-Length: 7\0\r\n\r\n", 22), false, 0, 0},
        {"empty reply", "", false, 0, 0},
        {"first separator ends the head", "Content-Length: 3\r\n\r\n\r\n\r\nabc", true, 21, 3},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FramedReplyHead head;
        // An assert, not an expect, so a case with the wrong result does not go on to check
        // offsets of a head that was never filled.
        ASSERT_EQ(ParseFramedReplyHead(c.received, head), c.parsed);
        if (!c.parsed)
            continue;
        EXPECT_EQ(head.payloadOffset, c.payloadOffset);
        EXPECT_EQ(head.payloadLength, c.payloadLength);
    }
}

// The first read holds at most 1023 bytes, so the separator must end by then.
TEST(FramedReplyTest, SeparatorMustEndWithinTheFirst1023Bytes) {
    // The prefix "Content-Length: 1\r\nX: " is 22 bytes, so the filler of x characters puts the
    // separator's first byte exactly at offset "at". The reply is then cut to the head capacity.
    auto headWithSeparatorAt = [](std::size_t at) {
        std::string head = "Content-Length: 1\r\nX: ";
        head += std::string(at - head.size(), 'x');
        head += "\r\n\r\n";
        head += std::string(2000, 'p');
        return head.substr(0, kFramedReplyHeadCapacity);
    };
    FramedReplyHead head;
    // Starting at 1019, the four separator bytes end at 1023, which becomes the payload offset.
    ASSERT_TRUE(ParseFramedReplyHead(headWithSeparatorAt(1019), head));
    EXPECT_EQ(head.payloadOffset, 1023u);
    // Starting at 1020, the last separator byte falls past the first 1023 bytes and is cut off, so
    // no separator is found.
    EXPECT_FALSE(ParseFramedReplyHead(headWithSeparatorAt(1020), head));
}

TEST(FramedReplyTest, PayloadMayHoldNulBytes) {
    // The explicit length of 24 keeps the three NUL bytes, which the string literal alone would
    // drop. After the 21-byte head, the payload is expected to be three bytes.
    const std::string reply = std::string("Content-Length: 3\r\n\r\n\0\0\0", 24);
    FramedReplyHead head;
    ASSERT_TRUE(ParseFramedReplyHead(reply, head));
    EXPECT_EQ(head.payloadOffset, 21u);
    EXPECT_EQ(head.payloadLength, 3u);
}

} // namespace

// The reply parser on its own: framings, interim replies, limits, and a table of malformed replies, each fed
// whole and byte by byte, since a server may split its reply anywhere.
#include "platform/http.h"
#include "platform/linux/http_response_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::HttpResponseParser;
using Framing = HttpResponseParser::Framing;

struct Outcome {
    bool failed = false;
    std::string error;
    std::uint32_t status = 0;
    std::string body;
    bool done = false;
    std::size_t unconsumed = 0;
};

// Feeds reply in pieces of pieceSize and, when closed, reports the end of the connection afterwards.
Outcome Feed(HttpResponseParser& parser, const std::string& reply, std::size_t pieceSize, bool closed) {
    Outcome outcome;
    try {
        std::size_t pos = 0;
        while (pos < reply.size() && !parser.Done()) {
            const std::size_t piece = std::min(pieceSize, reply.size() - pos);
            std::size_t offset = 0;
            while (offset < piece && !parser.Done()) {
                std::string_view body;
                const std::size_t used =
                    parser.Consume(reply.data() + pos + offset, piece - offset, 1 << 20, body);
                outcome.body.append(body);
                if (used == 0)
                    break;
                offset += used;
            }
            pos += offset;
            if (offset < piece) {
                outcome.unconsumed = reply.size() - pos;
                break;
            }
        }
        if (closed)
            parser.Finish();
    } catch (const platform::InternetException& e) {
        outcome.failed = true;
        outcome.error = e.what();
    }
    outcome.status = parser.HeadComplete() ? parser.Status() : 0;
    outcome.done = parser.Done();
    return outcome;
}

Outcome Feed(const std::string& reply, std::size_t pieceSize, bool closed) {
    HttpResponseParser parser;
    return Feed(parser, reply, pieceSize, closed);
}

struct GoodCase {
    const char* name;
    std::string reply;
    bool closed; // the server closes after these bytes
    std::uint32_t status;
    std::string body;
    Framing framing;
    bool keepAlive;
};

TEST(HttpResponseParserTest, DecodesEveryFramingWholeAndByteByByte) {
    const GoodCase kCases[] = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello",
         Framing::Length, true},
        {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, "", Framing::Length, true},
        {"binary body", std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n\0\r\n\xff", 42), false, 200,
         std::string("\0\r\n\xff", 4), Framing::Length, true},
        {"leading zeros and repeated equal lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 003\r\ncontent-length: 3, 3\r\n\r\nabc", false, 200, "abc",
         Framing::Length, true},
        {"chunks with extensions and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;name=value\r\nhello\r\n1 ; x\r\n,\r\nA\r\n world!!!!\r\n0\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\n",
         false, 200, "hello, world!!!!", Framing::Chunked, true},
        {"upper-case hex chunk size and coding name",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n00B\r\nhello world\r\n0\r\n\r\n", false, 200,
         "hello world", Framing::Chunked, true},
        {"close-delimited", "HTTP/1.1 200 OK\r\n\r\nuntil the end", true, 200, "until the end",
         Framing::UntilClose, false},
        {"HTTP/1.0 content length does not keep the connection",
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", Framing::Length, false},
        {"connection close",
         "HTTP/1.1 404 Not Found\r\nConnection: keep-alive, Close\r\nContent-Length: 2\r\n\r\nno", false, 404,
         "no", Framing::Length, false},
        {"interim replies skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n"
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\nbad",
         false, 500, "bad", Framing::Length, true},
        {"no content ignores a length", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", false, 204,
         "", Framing::None, true},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, 200, "ok", Framing::Length,
         true},
        {"status line without reason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", false, 200, "x",
         Framing::Length, true},
        {"empty header value and white space around values",
         "HTTP/1.1 200 OK\r\nX-Empty:\r\nContent-Length:\t 1 \t\r\n\r\nx", false, 200, "x", Framing::Length,
         true},
    };
    for (const GoodCase& c : kCases) {
        for (const std::size_t piece : {c.reply.size(), std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            HttpResponseParser parser;
            const Outcome outcome = Feed(parser, c.reply, piece, c.closed);
            ASSERT_FALSE(outcome.failed) << outcome.error;
            EXPECT_TRUE(outcome.done);
            EXPECT_EQ(outcome.status, c.status);
            EXPECT_EQ(outcome.body, c.body);
            EXPECT_EQ(parser.BodyFraming(), c.framing);
            EXPECT_EQ(parser.KeepAlive(), c.keepAlive);
            EXPECT_EQ(outcome.unconsumed, 0u);
        }
    }
}

TEST(HttpResponseParserTest, KeepsHeadersAndLeavesBytesAfterTheReply) {
    HttpResponseParser parser;
    const std::string reply =
        "HTTP/1.1 200 Fine\r\nX-One: 1\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n";
    const Outcome outcome = Feed(parser, reply, reply.size(), false);
    ASSERT_FALSE(outcome.failed) << outcome.error;
    EXPECT_EQ(outcome.body, "ok");
    EXPECT_EQ(outcome.unconsumed, std::string("HTTP/1.1 200 OK\r\n").size());
    EXPECT_EQ(parser.Reason(), "Fine");
    EXPECT_EQ(parser.Header("x-one").value_or(""), "1");
    EXPECT_FALSE(parser.Header("X-Two").has_value());
    EXPECT_EQ(parser.ContentLength(), 2u);
}

TEST(HttpResponseParserTest, HandsOutNoMoreBodyThanAskedFor) {
    HttpResponseParser parser;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
    std::string_view body;
    std::size_t used = parser.Consume(reply.data(), reply.size(), 0, body);
    EXPECT_TRUE(parser.HeadComplete());
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(reply.substr(used), "0123456789");
    used += parser.Consume(reply.data() + used, reply.size() - used, 4, body);
    EXPECT_EQ(body, "0123");
    used += parser.Consume(reply.data() + used, reply.size() - used, 100, body);
    EXPECT_EQ(body, "456789");
    EXPECT_EQ(used, reply.size());
    EXPECT_TRUE(parser.Done());
}

struct BadCase {
    const char* name;
    std::string reply;
    bool closed;
};

TEST(HttpResponseParserTest, RefusesMalformedAndIncompleteReplies) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const BadCase kCases[] = {
        {"nothing at all", "", true},
        {"not HTTP", "<html>hello</html>\r\n\r\n", false},
        {"HTTP/2", "HTTP/2.0 200 OK\r\n\r\n", false},
        {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false},
        {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", false},
        {"status below 100", "HTTP/1.1 099 Odd\r\n\r\n", false},
        {"status above 599", "HTTP/1.1 600 Odd\r\n\r\n", false},
        {"status with a sign", "HTTP/1.1 +20 OK\r\n\r\n", false},
        {"control byte in reason", std::string("HTTP/1.1 200 O\0K\r\n\r\n", 20), false},
        {"protocol switch", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false},
        {"folded header", ok + "X-A: 1\r\n  continued\r\nContent-Length: 0\r\n\r\n", false},
        {"header without colon", ok + "Content-Length 0\r\n\r\n", false},
        {"space before colon", ok + "Content-Length : 0\r\n\r\n", false},
        {"empty header name", ok + ": 0\r\n\r\n", false},
        {"bare carriage return in value", ok + "X-A: 1\r2\r\nContent-Length: 0\r\n\r\n", false},
        {"negative length", ok + "Content-Length: -1\r\n\r\n", false},
        {"length with junk", ok + "Content-Length: 12abc\r\n\r\n", false},
        {"hexadecimal length", ok + "Content-Length: 0x10\r\n\r\n", false},
        {"empty length", ok + "Content-Length: \r\n\r\n", false},
        {"length beyond 64 bits", ok + "Content-Length: 18446744073709551616\r\n\r\n", false},
        {"conflicting lengths", ok + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false},
        {"conflicting lengths in one list", ok + "Content-Length: 3, 4\r\n\r\nabcd", false},
        {"unsupported coding", ok + "Transfer-Encoding: gzip\r\n\r\n", false},
        {"coding before chunked", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", false},
        {"chunked twice", ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         false},
        {"empty coding", ok + "Transfer-Encoding: \r\n\r\n", false},
        {"coding and length", ok + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", false},
        {"coding in HTTP/1.0", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
        {"chunk size not hex", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false},
        {"chunk size missing", ok + "Transfer-Encoding: chunked\r\n\r\n\r\n", false},
        {"chunk size with sign", ok + "Transfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", false},
        {"chunk size with prefix", ok + "Transfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n", false},
        {"chunk size beyond 64 bits", ok + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", false},
        {"junk after chunk size", ok + "Transfer-Encoding: chunked\r\n\r\n5 x\r\nhello\r\n0\r\n\r\n", false},
        {"chunk longer than its size", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n",
         false},
        {"malformed trailer", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\nno colon\r\n\r\n", false},
        {"head cut short", ok + "Content-Length: 5\r\n", true},
        {"status line cut short", "HTTP/1.1 20", true},
        {"body shorter than its length", ok + "Content-Length: 10\r\n\r\nhello", true},
        {"cut inside a chunk", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", true},
        {"cut before the last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true},
        {"cut inside the trailers", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-A: 1\r\n", true},
        {"interim reply only", "HTTP/1.1 100 Continue\r\n\r\n", true},
        {"head too large", ok + "X-Big: " + std::string(HttpResponseParser::kMaxHeadBytes, 'a') + "\r\n\r\n",
         false},
        {"many headers too large",
         ok +
             [] {
                 std::string many;
                 while (many.size() <= HttpResponseParser::kMaxHeadBytes)
                     many += "X-Header: value\r\n";
                 return many;
             }() +
             "\r\n",
         false},
        {"endless interim replies",
         [] {
             std::string many;
             while (many.size() <= HttpResponseParser::kMaxHeadBytes)
                 many += "HTTP/1.1 100 Continue\r\n\r\n";
             return many;
         }(),
         false},
        {"chunk line too long",
         ok + "Transfer-Encoding: chunked\r\n\r\n5;" +
             std::string(HttpResponseParser::kMaxChunkLineBytes, 'e') + "\r\nhello\r\n0\r\n\r\n",
         false},
        {"trailers too large",
         ok + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Big: " +
             std::string(HttpResponseParser::kMaxHeadBytes, 't') + "\r\n\r\n",
         false},
    };
    for (const BadCase& c : kCases) {
        for (const std::size_t piece : {std::max<std::size_t>(c.reply.size(), 1), std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            HttpResponseParser parser;
            const Outcome outcome = Feed(parser, c.reply, piece, c.closed);
            EXPECT_TRUE(outcome.failed);
            EXPECT_FALSE(outcome.done);
            // A parser that failed keeps failing: nothing it says afterwards can be trusted.
            std::string_view body;
            EXPECT_THROW(parser.Consume("x", 1, 1, body), platform::InternetException);
            EXPECT_THROW(parser.Finish(), platform::InternetException);
        }
    }
}

TEST(HttpResponseParserTest, ExplainsWhatWasCut) {
    EXPECT_EQ(Feed("", 1, true).error, "the server closed the connection without a reply");
    EXPECT_EQ(Feed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", 100, true).error,
              "the reply's body ended after 5 of 10 bytes");
    EXPECT_EQ(Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 100, true).error,
              "the reply ended inside its chunked body");
}

} // namespace

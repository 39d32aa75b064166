// Feeds arbitrary replies to the HTTP reply parser twice, whole and in small pieces with a small body
// limit, and checks that both agree and that every reported body byte lies inside the input.
#include "platform/http.h"
#include "platform/linux/http_response_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// What one pass over a reply yields; the two passes must produce equal values field by field.
struct Result {
    bool failed = false;
    std::string error;
    std::string body;
    std::size_t consumed = 0;
    bool done = false;
    std::uint32_t status = 0;
};

void Check(bool condition) {
    if (!condition)
        std::abort();
}

// Feeds size bytes in pieces of at most pieceSize and collects the body slices the parser returns.
// An InternetException is recorded with its message instead of ending the run, so both passes can
// be compared even when the reply is rejected.
Result Parse(const char* data, std::size_t size, std::size_t pieceSize, std::size_t maxBody) {
    platform::HttpResponseParser parser;
    Result result;
    try {
        while (result.consumed < size && !parser.Done()) {
            const std::size_t piece = std::min(pieceSize, size - result.consumed);
            std::string_view body;
            const std::size_t used = parser.Consume(data + result.consumed, piece, maxBody, body);
            Check(used <= piece);
            Check(body.size() <= maxBody);
            if (!body.empty()) {
                // A body slice must lie inside the bytes this call consumed, and the head must be
                // complete before any body appears.
                Check(body.data() >= data + result.consumed &&
                      body.data() + body.size() <= data + result.consumed + used);
                Check(parser.HeadComplete());
            }
            result.body.append(body);
            result.consumed += used;
            // No progress is allowed only once the reply is complete.
            Check(used > 0 || parser.Done());
        }
        // When the input runs out before the reply is done, Finish must either complete it or
        // throw; the check below holds it to that.
        if (!parser.Done())
            parser.Finish();
        Check(parser.Done());
    } catch (const platform::InternetException& e) {
        result.failed = true;
        result.error = e.what();
    }
    result.done = parser.Done();
    if (parser.HeadComplete()) {
        result.status = parser.Status();
        // Whenever a head was parsed, its status lies in 200 to 599, and a length-framed body that
        // completed has exactly the declared length.
        Check(result.status >= 200 && result.status <= 599);
        if (result.done && parser.BodyFraming() == platform::HttpResponseParser::Framing::Length)
            Check(result.body.size() == parser.ContentLength());
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    // The first two bytes choose the split: data[0] = 70 gives pieces of 1 + 70 % 64 = 7 bytes,
    // and the body limit ranges from 1 to 32.
    const std::size_t pieceSize = 1 + data[0] % 64;
    const std::size_t maxBody = 1 + data[1] % 32;
    const char* reply = reinterpret_cast<const char*>(data + 2);
    const std::size_t length = size - 2;

    // One piece holding the whole reply and no body limit; an empty reply still gets a nonzero
    // piece size.
    const Result whole = Parse(reply, length, length == 0 ? 1 : length, static_cast<std::size_t>(-1));
    const Result pieces = Parse(reply, length, pieceSize, maxBody);
    Check(whole.failed == pieces.failed);
    Check(whole.error == pieces.error);
    Check(whole.body == pieces.body);
    Check(whole.done == pieces.done);
    Check(whole.status == pieces.status);
    // Consumed counts are compared only on success, because a failing pass may stop at a different
    // byte.
    if (!whole.failed)
        Check(whole.consumed == pieces.consumed);
    return 0;
}

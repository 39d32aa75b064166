// What the engine's integration tests share: a hub with a sync folder, the state that outlives cycles,
// a file system with seams, fresh clients per cycle, and the cipher's view of requests and replies.
#pragma once

#include "sync/request_blocks.h"
#include "sync/sync_client.h"
#include "sync/sync_state.h"
#include "tests/support/engine_hub.h"
#include "tests/support/seam_file_system.h"
#include "tests/support/temp_dir.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace enginetest {

inline constexpr const char* kUser = "user";
inline constexpr const char* kPassword = "secret";

// The bytes XORed with the keystream from a fresh reset.
std::string Encipher(std::string_view bytes);
// A framed reply body: "Content-Length: <n>\r\n\r\n" and the enciphered payload.
std::string Framed(std::string_view payload);
// A whole HTTP reply with status 200 around body.
std::string HttpOk(std::string_view body);

// The RequestBlock the client should send, as plain bytes.
std::string ExpectedRequestBlock(std::uint32_t parameterLength, RequestKind kind,
                                 const std::string& user = kUser, const std::string& password = kPassword);
std::string ExpectedPathBlock(std::string_view path);

// A request body deciphered: the blocks as one keystream run, the rest as a second one.
struct DecodedBody {
    std::string blocks;
    std::string content;
};
DecodedBody Decode(std::string_view body, std::size_t blocksLength);

// Every regular file below folder, by relative path with '/', with its content.
std::map<std::string, std::string> Tree(const std::string& folder);

// A sync folder and a hub pointed at server, with the account set.
class Engine {
public:
    explicit Engine(const std::string& server,
                    testsupport::EngineHub::Options options = testsupport::EngineHub::Options{});

    // A client for one cycle, attached to the hub.
    std::unique_ptr<CSyncClient> NewClient();

    testsupport::TempDir folder;
    testsupport::EngineHub hub;
    testsupport::SeamFileSystem files;
    CSyncState state;
};

} // namespace enginetest

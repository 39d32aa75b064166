// A server that drips its index reply, a byte every 2 s, cannot hold the real client's cycle: the reply
// falls below the low-speed limit (1 KiB/s over 60 s), the cycle fails, and polling goes on. Runs for
// over a minute, since the client's limit is the product's own.
#include "tests/e2e/e2e_helpers.h"

#include "tests/support/client_process.h"
#include "tests/support/scripted_server.h"
#include "tests/tools/protocol_client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace e2e {
namespace {

using testsupport::ClientProcess;
using testsupport::ScriptedServer;
using Script = ScriptedServer::Script;

constexpr std::uint32_t kLogin = 0;
constexpr std::uint32_t kIndex = 1;

// The kind in a request's enciphered 128-byte block, or nullopt for a body too short to hold one.
std::optional<std::uint32_t> KindOf(const ScriptedServer::Request& request) {
    constexpr std::size_t kBlockSize = 128;
    constexpr std::size_t kKindOffset = 124;
    if (request.body.size() < kBlockSize)
        return std::nullopt;
    const std::string block = servertest::Rc4(request.body.substr(0, kBlockSize));
    std::uint32_t kind = 0;
    for (int n = 3; n >= 0; --n)
        kind = (kind << 8) | static_cast<unsigned char>(block[kKindOffset + n]);
    return kind;
}

TEST(DripE2eTest, IndexReplyThatDripsFailsTheCycleAndPollingGoesOn) {
    // An empty index, framed as the server frames it; about 100 bytes, over 3 minutes at this pace.
    const std::string index = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                              "Content-Length: 21\r\n\r\nContent-Length: 0\r\n\r\n";
    const std::string yay = ScriptedServer::Response(200, "Yay");
    ScriptedServer server;
    // The index request comes on the connection the login left open.
    server.AddScript(Script().ReadRequest().Send(yay).ReadRequest().SendInPieces(index, 1, 2s));
    server.AddScript(Script().ReadRequest().Send(yay).ReadRequest().Send(index));

    ClientProcess client(ClientOptions(std::nullopt, server.Address()));
    const std::string folder = client.Home() + "/Folder";
    std::filesystem::create_directories(folder);
    client.WriteSettings("user", "secret", folder);
    client.Start();

    ASSERT_TRUE(server.WaitForRequests(2, kWait)) << "the first cycle never asked for the index";
    std::vector<ScriptedServer::Request> requests = server.Requests();
    ASSERT_EQ(KindOf(requests[0]), kLogin);
    ASSERT_EQ(KindOf(requests[1]), kIndex);

    // The limit's 60 s window, with room for a slow machine.
    ASSERT_TRUE(client.WaitForLogLine("GetIndexFile Failed", 80s)) << client.Log();
    ASSERT_TRUE(server.WaitForRequests(3, kWait)) << "no cycle came after the failed one\n" << client.Log();
    requests = server.Requests();
    EXPECT_EQ(KindOf(requests[2]), kLogin);
}

} // namespace
} // namespace e2e

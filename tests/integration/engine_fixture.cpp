// What the engine's integration tests share.
#include "tests/integration/engine_fixture.h"

#include "sync/transfer_cipher.h"
#include "tests/support/scripted_server.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace enginetest {

// Each call makes a new cipher and resets it, so the stream always starts at its beginning. Decode
// uses this same call to read request bodies, which relies on applying the cipher twice giving the
// original bytes back.
std::string Encipher(std::string_view bytes) {
    std::string text(bytes);
    CTransferCipher cipher(kTransferKeyBase);
    cipher.Reset();
    cipher.Apply(text.data(), static_cast<std::int32_t>(text.size()));
    return text;
}

// The announced length is the plain payload's size. The enciphered bytes that follow have that
// same length.
std::string Framed(std::string_view payload) {
    return "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + Encipher(payload);
}

std::string HttpOk(std::string_view body) {
    return testsupport::ScriptedServer::Response(200, body);
}

std::string ExpectedRequestBlock(std::uint32_t parameterLength, RequestKind kind, const std::string& user,
                                 const std::string& password) {
    RequestBlock block;
    FillRequestBlock(block, parameterLength, kind, user, password);
    return std::string(reinterpret_cast<const char*>(block.bytes.data()), block.bytes.size());
}

std::string ExpectedPathBlock(std::string_view path) {
    PathBlock block;
    FillPathBlock(block, path);
    return std::string(reinterpret_cast<const char*>(block.bytes.data()), block.bytes.size());
}

// The split is clamped to the body's size, so a short body yields only blocks and empty content.
// Each part is deciphered separately, with the stream restarting at the split.
DecodedBody Decode(std::string_view body, std::size_t blocksLength) {
    const std::size_t split = std::min(blocksLength, body.size());
    return {Encipher(body.substr(0, split)), Encipher(body.substr(split))};
}

// Keys are paths relative to the folder. Only regular files that are not links are kept, so empty
// folders and links to files do not appear.
std::map<std::string, std::string> Tree(const std::string& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.is_symlink())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        tree[std::filesystem::relative(entry.path(), folder).string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return tree;
}

// Every engine's hub carries the test account and points at the engine's own temporary folder.
Engine::Engine(const std::string& server, testsupport::EngineHub::Options options) : hub(server, options) {
    hub.SetAccount(kUser, kPassword);
    hub.SetDirectory(folder.Path());
}

// Each client shares the engine's state and file system and reports to its hub.
std::unique_ptr<CSyncClient> Engine::NewClient() {
    auto client = std::make_unique<CSyncClient>(state, files);
    client->AttachHost(hub);
    return client;
}

} // namespace enginetest

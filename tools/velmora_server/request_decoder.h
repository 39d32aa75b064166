// Deciphers and checks the fixed blocks that open every request body: the 128-byte request block
// and the parameter block of its kind. Bytes arrive in pieces of any size, as the network gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/velmora_server/server_cipher.h"

namespace velmora_server {

enum class RequestKind : std::uint32_t { Login = 0, Index = 1, Download = 2, Upload = 3, Delete = 4 };

inline constexpr std::size_t kRequestBlockSize = 128;
inline constexpr std::size_t kPathBlockSize = 1024;
inline constexpr std::size_t kFileBlockSize = 1040;
inline constexpr std::uint32_t kRequestMarker = 0x77230821;

const char* KindName(RequestKind kind);

// What the opening blocks say, deciphered. Strings end at their NUL; user and password are still
// form-encoded as the client keeps them.
struct RequestHeader {
    RequestKind kind = RequestKind::Login;
    std::uint32_t revision = 0;
    std::string user;
    std::string password;
    std::string path;           // download, upload, delete
    std::uint64_t fileTime = 0; // upload: 100-ns intervals since 1601-01-01 UTC
    std::uint64_t fileSize = 0; // upload: content bytes that follow the blocks
};

class CRequestDecoder {
public:
    enum class State { NeedMore, Complete, Malformed };

    // Takes body bytes until the opening blocks are complete and returns how many it took; the
    // rest of the piece (upload content) belongs to the caller. Takes nothing once complete or
    // malformed.
    std::size_t Feed(const char* data, std::size_t length);

    State GetState() const { return m_state; }
    // True once the request block has named a valid kind, even if a later check refused it.
    bool KindKnown() const { return m_bKindKnown; }
    // Valid once complete.
    const RequestHeader& Header() const { return m_header; }
    // Why the blocks were refused, for the log.
    const std::string& Error() const { return m_strError; }
    // Size of the opening blocks for a kind.
    static std::size_t BlocksSize(RequestKind kind);

private:
    void CheckRequestBlock();
    void CheckParameterBlock();
    void Refuse(std::string reason);

    State m_state = State::NeedMore;
    bool m_bKindKnown = false;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_expected = kRequestBlockSize;
    CServerCipher m_cipher;
    RequestHeader m_header;
    std::string m_strError;
};

} // namespace velmora_server

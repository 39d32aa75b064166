// Deciphers and checks the opening blocks of a request body. The request block and its parameter
// block are one keystream run from a reset, so they are deciphered as the bytes arrive.
#include "tools/velmora_server/request_decoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmora_server {

namespace {

// Little-endian: byte 0 is the lowest, so the bytes 01 00 00 00 read as 1.
std::uint32_t ReadU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Two little-endian words, the one at p giving the low 32 bits.
std::uint64_t ReadU64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(ReadU32(p)) | static_cast<std::uint64_t>(ReadU32(p + 4)) << 32;
}

// A NUL-terminated text inside a fixed field; false when the field holds no NUL.
bool ReadField(const std::uint8_t* p, std::size_t size, std::string& text) {
    // The search stops at size bytes, so a field filled to its end with no NUL is refused instead
    // of being read past. A NUL in the first byte gives an empty text.
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(p, 0, size));
    if (!end)
        return false;
    text.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
    return true;
}

// The field layout inside the 128-byte request block: the user at 12..67 (12 + 56 = 68), the
// password at 68..123 (68 + 56 = 124), and the kind in the last four bytes, 124..127.
constexpr std::size_t kUserOffset = 12;
constexpr std::size_t kPasswordOffset = 68;
constexpr std::size_t kCredentialSize = 56;
constexpr std::size_t kKindOffset = 124;

} // namespace

const char* KindName(RequestKind kind) {
    switch (kind) {
    case RequestKind::Login:
        return "login";
    case RequestKind::Index:
        return "index";
    case RequestKind::Download:
        return "download";
    case RequestKind::Upload:
        return "upload";
    case RequestKind::Delete:
        return "delete";
    }
    // Reached only for a value outside the five enumerators. CheckRequestBlock never casts such a
    // value, but other callers may pass one.
    return "unknown";
}

// Login and Index have only the 128-byte request block. Download and Delete add the path block,
// making 1152 bytes, and Upload adds the file block, making 1168.
std::size_t CRequestDecoder::BlocksSize(RequestKind kind) {
    switch (kind) {
    case RequestKind::Download:
    case RequestKind::Delete:
        return kRequestBlockSize + kPathBlockSize;
    case RequestKind::Upload:
        return kRequestBlockSize + kFileBlockSize;
    case RequestKind::Login:
    case RequestKind::Index:
        break;
    }
    return kRequestBlockSize;
}

std::size_t CRequestDecoder::Feed(const char* data, std::size_t length) {
    std::size_t taken = 0;
    while (m_state == State::NeedMore && taken < length) {
        // Takes no more than the current target still lacks, so bytes past the blocks stay with
        // the caller. For example, with a target of 128, 100 bytes held and a 50-byte piece, it
        // takes 28 and checks the request block. For an upload the target then becomes 1168 and
        // the loop takes the other 22.
        const std::size_t want = std::min(length - taken, m_expected - m_buffer.size());
        const std::size_t start = m_buffer.size();
        m_buffer.insert(m_buffer.end(), data + taken, data + taken + want);
        // Only the new bytes are deciphered, so the keystream advances exactly once per byte in
        // one run across both blocks.
        m_cipher.Apply(m_buffer.data() + start, want);
        taken += want;
        if (m_buffer.size() < m_expected)
            break;
        // The buffer holds exactly 128 bytes only when the request block has just completed. Any
        // other full buffer is the parameter block.
        if (m_buffer.size() == kRequestBlockSize)
            CheckRequestBlock();
        else
            CheckParameterBlock();
    }
    return taken;
}

// The first failed check refuses the block, and the fields after it stay unset.
void CRequestDecoder::CheckRequestBlock() {
    const std::uint8_t* block = m_buffer.data();
    if (ReadU32(block + 8) != kRequestMarker)
        return Refuse("wrong marker");
    const std::uint32_t kind = ReadU32(block + kKindOffset);
    if (kind > static_cast<std::uint32_t>(RequestKind::Delete))
        return Refuse("request kind " + std::to_string(kind) + " out of range");
    m_header.kind = static_cast<RequestKind>(kind);
    // Set before the length check, so KindKnown holds even when that check refuses the request.
    m_bKindKnown = true;
    // The first word must equal the parameter block's size exactly: 0 for login and index, 1024
    // for download and delete, and 1040 for upload.
    const std::uint32_t parameterLength = ReadU32(block);
    if (parameterLength != BlocksSize(m_header.kind) - kRequestBlockSize)
        return Refuse("parameter length " + std::to_string(parameterLength) + " does not suit " +
                      KindName(m_header.kind));
    m_header.revision = ReadU32(block + 4);
    if (!ReadField(block + kUserOffset, kCredentialSize, m_header.user))
        return Refuse("user name without NUL");
    if (!ReadField(block + kPasswordOffset, kCredentialSize, m_header.password))
        return Refuse("password without NUL");
    // Raising the target lets the loop in Feed go on with the same piece.
    m_expected = BlocksSize(m_header.kind);
    if (m_expected == kRequestBlockSize)
        m_state = State::Complete;
}

void CRequestDecoder::CheckParameterBlock() {
    const std::uint8_t* block = m_buffer.data() + kRequestBlockSize;
    // The path fills the whole first 1024 bytes. For an upload, the two 64-bit values occupy bytes
    // 1024..1039 after it.
    if (!ReadField(block, kPathBlockSize, m_header.path))
        return Refuse("path without NUL");
    if (m_header.kind == RequestKind::Upload) {
        m_header.fileTime = ReadU64(block + 1024);
        m_header.fileSize = ReadU64(block + 1032);
    }
    m_state = State::Complete;
}

// Malformed ends the loop in Feed, and every later Feed takes nothing.
void CRequestDecoder::Refuse(std::string reason) {
    m_state = State::Malformed;
    m_strError = std::move(reason);
}

} // namespace velmora_server

// The fixed-layout blocks that open every request body; all integers are little-endian.
#include "sync/request_blocks.h"

#include <algorithm>

namespace {

// The RequestBlock layout: three 4-byte integers fill bytes 0 to 11, each credential field takes
// 55 bytes plus its NUL (12 + 56 = 68, 68 + 56 = 124), and the 4-byte kind ends the 128-byte
// block.
constexpr std::size_t kUsernameOffset = 12;
constexpr std::size_t kPasswordOffset = 68;
constexpr std::size_t kKindOffset = 124;
// In a FileBlock the time and size follow the 1024-byte path field, the size ending at 1032 + 8 =
// 1040.
constexpr std::size_t kFileTimeOffset = 1024;
constexpr std::size_t kFileSizeOffset = 1032;

void PutLittleEndian(std::uint8_t* at, std::uint64_t value, std::size_t bytes) {
    // Low byte first: 0x77230821 is written as 21 08 23 77.
    for (std::size_t i = 0; i < bytes; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool Fits(std::string_view text, std::size_t limit) {
    return text.size() <= limit && text.find('\0') == std::string_view::npos;
}

// The terminating NUL is already there: the block was cleared.
void PutText(std::uint8_t* at, std::string_view text) {
    // No bounds check here; each caller has Fits accept the text first.
    std::copy(text.begin(), text.end(), at);
}

} // namespace

bool FillRequestBlock(RequestBlock& block, std::uint32_t parameterLength, RequestKind kind,
                      std::string_view username, std::string_view password) {
    // Cleared before the checks, so even a refused block holds none of its earlier contents.
    block.bytes.fill(0);
    if (!Fits(username, kMaxCredentialLength) || !Fits(password, kMaxCredentialLength))
        return false;
    std::uint8_t* bytes = block.bytes.data();
    PutLittleEndian(bytes + 0, parameterLength, 4);
    PutLittleEndian(bytes + 4, kRequestRevision, 4);
    PutLittleEndian(bytes + 8, kRequestMarker, 4);
    PutText(bytes + kUsernameOffset, username);
    PutText(bytes + kPasswordOffset, password);
    PutLittleEndian(bytes + kKindOffset, static_cast<std::uint32_t>(kind), 4);
    return true;
}

bool FillPathBlock(PathBlock& block, std::string_view path) {
    block.bytes.fill(0);
    if (!Fits(path, kMaxPathLength))
        return false;
    PutText(block.bytes.data(), path);
    return true;
}

bool FillFileBlock(FileBlock& block, std::string_view path, std::uint64_t lastWriteTime, std::uint64_t size) {
    block.bytes.fill(0);
    if (!Fits(path, kMaxPathLength))
        return false;
    PutText(block.bytes.data(), path);
    PutLittleEndian(block.bytes.data() + kFileTimeOffset, lastWriteTime, 8);
    PutLittleEndian(block.bytes.data() + kFileSizeOffset, size, 8);
    return true;
}

// The fixed-layout blocks that open every request body: the 128-byte RequestBlock with the account and
// the request kind, and the PathBlock and FileBlock that name the file a request is about.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

enum class RequestKind : std::uint32_t {
    Login = 0,
    Index = 1,
    Download = 2,
    Upload = 3,
    Delete = 4,
};

inline constexpr std::size_t kRequestBlockSize = 128;
inline constexpr std::size_t kPathBlockSize = 1024;
inline constexpr std::size_t kFileBlockSize = 1040;
inline constexpr std::uint32_t kRequestRevision = 3;
inline constexpr std::uint32_t kRequestMarker = 0x77230821;
// Each field keeps room for its terminating NUL.
inline constexpr std::size_t kMaxCredentialLength = 55;
inline constexpr std::size_t kMaxPathLength = 1023;

struct RequestBlock {
    std::array<std::uint8_t, kRequestBlockSize> bytes{};
};

struct PathBlock {
    std::array<std::uint8_t, kPathBlockSize> bytes{};
};

struct FileBlock {
    std::array<std::uint8_t, kFileBlockSize> bytes{};
};

// Each Fill clears the whole block first. A value that does not fit its field (or holds a NUL, which
// the server would read as its end) is refused with false, never cut short.
bool FillRequestBlock(RequestBlock& block, std::uint32_t parameterLength, RequestKind kind,
                      std::string_view username, std::string_view password);
bool FillPathBlock(PathBlock& block, std::string_view path);
// lastWriteTime: 100-nanosecond intervals since 1601-01-01 UTC.
bool FillFileBlock(FileBlock& block, std::string_view path, std::uint64_t lastWriteTime, std::uint64_t size);

// A client of the test's own for velmora-server: request bodies built byte by byte, a textbook RC4,
// and raw HTTP over a socket, so that what the server accepts is checked against nothing of ours.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace servertest {

// RC4 from keystream byte 0 with the 5-byte key that "DORUzurevuz" gives, written out by hand.
std::string Rc4(std::string data);

struct Credentials {
    std::string user = "user";
    std::string password = "secret";
};

inline constexpr std::uint32_t kMarker = 0x77230821;

// The 128-byte request block, plain. The strings are copied up to their field size without a NUL
// being forced, so tests can build fields that lack one.
std::string RequestBlock(std::uint32_t kind, std::uint32_t parameterLength, const Credentials& credentials,
                         std::uint32_t revision = 3, std::uint32_t marker = kMarker);
std::string PathBlock(const std::string& path);
std::string FileBlock(const std::string& path, std::uint64_t fileTime, std::uint64_t size);

// Whole request bodies as the client sends them: blocks as one keystream run, upload content as a
// second.
std::string LoginBody(const Credentials& credentials, std::uint32_t revision = 3);
std::string IndexBody(const Credentials& credentials);
std::string DownloadBody(const Credentials& credentials, const std::string& path);
std::string DeleteBody(const Credentials& credentials, const std::string& path);
std::string UploadBody(const Credentials& credentials, const std::string& path, const std::string& content,
                       std::uint64_t fileTime);

// 100-ns intervals since 1601-01-01 for seconds since 1970.
constexpr std::uint64_t FileTimeOf(std::int64_t unixSeconds) {
    return static_cast<std::uint64_t>(unixSeconds) * 10000000ULL + 116444736000000000ULL;
}

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;                           // transfer coding removed
};

// One TCP connection to the server; every read has a deadline, so a test never hangs.
class RawConnection {
public:
    // localAddress chooses the client's address (any of 127.0.0.0/8), which is how a test plays a
    // second machine.
    explicit RawConnection(std::uint16_t port, const std::string& localAddress = "127.0.0.1");

    // A POST to /Data.htm; contentLength overrides the announced body length.
    void SendPost(const std::string& body, std::optional<std::size_t> contentLength = std::nullopt,
                  bool keepAlive = false);
    void SendRaw(const std::string& bytes);
    // Reads one reply, framed by Content-Length, chunks or the end of the connection.
    HttpReply ReadReply();
    void Close() { m_socket.Reset(); }

private:
    bool Fill();
    std::string m_buffer;
    platform::UniqueFd m_socket;
};

// One POST on a fresh connection.
HttpReply Post(std::uint16_t port, const std::string& body, const std::string& localAddress = "127.0.0.1");

// Checks the framing of an index or download reply body and deciphers its payload.
::testing::AssertionResult Unframe(const std::string& body, std::string& payload);

} // namespace servertest

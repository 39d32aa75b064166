// The test's own client of velmora-server.
#include "tests/tools/protocol_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace servertest {

namespace {

// Writes the value little-endian over four bytes that already exist at offset; out must already be
// long enough for them.
void PutU32(std::string& out, std::size_t offset, std::uint32_t value) {
    for (int n = 0; n < 4; ++n)
        out[offset + n] = static_cast<char>(value >> (8 * n));
}

// The low 32 bits go first, then the high 32 bits at offset + 4.
void PutU64(std::string& out, std::size_t offset, std::uint64_t value) {
    PutU32(out, offset, static_cast<std::uint32_t>(value));
    PutU32(out, offset + 4, static_cast<std::uint32_t>(value >> 32));
}

// Copies at most size bytes. Longer text is cut with no NUL, and shorter text leaves the rest as
// it was, which is zero in the blocks built here.
void PutText(std::string& out, std::size_t offset, std::size_t size, const std::string& text) {
    std::copy_n(text.begin(), std::min(size, text.size()), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

// RC4: a 256-byte key schedule, then a keystream XORed over the data. The same call encrypts and
// decrypts, and each call starts the keystream again.
std::string Rc4(std::string data) {
    // 'D' + 0, 'O' + 1, 'R' - 2, 'U' + 3, 'z' - 4.
    const unsigned char key[5] = {'D', 'P', 'P', 'X', 'v'};
    unsigned char s[256];
    for (int k = 0; k < 256; ++k)
        s[k] = static_cast<unsigned char>(k);
    // key[k % 5] cycles the five key bytes over the 256 schedule steps.
    for (int k = 0, j = 0; k < 256; ++k) {
        j = (j + s[k] + key[k % 5]) & 0xff;
        std::swap(s[k], s[j]);
    }
    int i = 0;
    int j = 0;
    for (char& c : data) {
        i = (i + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        std::swap(s[i], s[j]);
        // Each output byte is the input byte XORed with the next keystream byte.
        c = static_cast<char>(static_cast<unsigned char>(c) ^ s[(s[i] + s[j]) & 0xff]);
    }
    return data;
}

// The fields sit at the same offsets the block tests check. PutText cuts over-long credentials
// without a NUL, so requests that FillRequestBlock would refuse can still be sent.
std::string RequestBlock(std::uint32_t kind, std::uint32_t parameterLength, const Credentials& credentials,
                         std::uint32_t revision, std::uint32_t marker) {
    std::string block(128, '\0');
    PutU32(block, 0, parameterLength);
    PutU32(block, 4, revision);
    PutU32(block, 8, marker);
    PutText(block, 12, 56, credentials.user);
    PutText(block, 68, 56, credentials.password);
    PutU32(block, 124, kind);
    return block;
}

std::string PathBlock(const std::string& path) {
    std::string block(1024, '\0');
    PutText(block, 0, 1024, path);
    return block;
}

std::string FileBlock(const std::string& path, std::uint64_t fileTime, std::uint64_t size) {
    // A 1024-byte path plus 16 bytes for time and size gives the 1040 that UploadBody puts in
    // parameterLength.
    std::string block = PathBlock(path) + std::string(16, '\0');
    PutU64(block, 1024, fileTime);
    PutU64(block, 1032, size);
    return block;
}

std::string LoginBody(const Credentials& credentials, std::uint32_t revision) {
    // Request kinds are 0 for login, 1 index, 2 download, 3 upload and 4 delete. The parameter
    // length counts the bytes after the 128-byte header.
    return Rc4(RequestBlock(0, 0, credentials, revision));
}

std::string IndexBody(const Credentials& credentials) {
    return Rc4(RequestBlock(1, 0, credentials));
}

std::string DownloadBody(const Credentials& credentials, const std::string& path) {
    return Rc4(RequestBlock(2, 1024, credentials) + PathBlock(path));
}

std::string DeleteBody(const Credentials& credentials, const std::string& path) {
    return Rc4(RequestBlock(4, 1024, credentials) + PathBlock(path));
}

std::string UploadBody(const Credentials& credentials, const std::string& path, const std::string& content,
                       std::uint64_t fileTime) {
    // The content is encrypted by its own Rc4 call, so its keystream starts again rather than
    // going on from the header's.
    return Rc4(RequestBlock(3, 1040, credentials) + FileBlock(path, fileTime, content.size())) + Rc4(content);
}

RawConnection::RawConnection(std::uint16_t port, const std::string& localAddress)
    : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!m_socket.Valid())
        throw std::runtime_error("socket failed");
    // With 20-second send and receive timeouts, a stalled server makes send or recv fail, which
    // throws, instead of hanging the test. Failures of setsockopt itself are ignored.
    const timeval timeout{20, 0};
    ::setsockopt(m_socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(m_socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Binds to the chosen local address with port 0, so the kernel picks the source port. The
    // connection always goes to the loopback address.
    if (::inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) != 1 ||
        ::bind(m_socket.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error("cannot bind to " + localAddress);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_socket.Get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
}

void RawConnection::SendRaw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Loops over partial sends. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE
        // error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(m_socket.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
}

void RawConnection::SendPost(const std::string& body, std::optional<std::size_t> contentLength,
                             bool keepAlive) {
    // A contentLength can announce a length other than the body's real size.
    SendRaw("POST /Data.htm HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/4.0\r\nContent-Length: " +
            std::to_string(contentLength.value_or(body.size())) +
            "\r\nConnection: " + (keepAlive ? "keep-alive" : "close") + "\r\n\r\n" + body);
}

// Appends one recv's worth of data. It returns false only on an orderly close (0 bytes), and
// throws on errors, timeouts included.
bool RawConnection::Fill() {
    char chunk[65536];
    while (true) {
        const ssize_t n = ::recv(m_socket.Get(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error(std::string("recv failed: ") + std::strerror(errno));
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        return n > 0;
    }
}

HttpReply RawConnection::ReadReply() {
    std::size_t headEnd;
    // Bytes past the head stay in m_buffer for the body, and on a kept-alive connection for the
    // next reply.
    while ((headEnd = m_buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill())
            throw std::runtime_error("connection ended inside the reply head");
    }
    const std::string head = m_buffer.substr(0, headEnd);
    m_buffer.erase(0, headEnd + 4);

    HttpReply reply;
    const std::size_t firstSpace = head.find(' ');
    if (head.rfind("HTTP/1.", 0) != 0 || firstSpace == std::string::npos)
        throw std::runtime_error("not an HTTP reply: " + head);
    // The status is the three characters after the first space: "HTTP/1.1 200 OK" gives 200.
    reply.status = std::stoi(head.substr(firstSpace + 1, 3));
    // Starts at the CRLF ending the status line. Each pass skips that CRLF, and the last line ends
    // at npos.
    for (std::size_t start = head.find("\r\n"); start != std::string::npos;) {
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos)
            reply.headers[Lower(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
        start = end;
    }

    if (Lower(reply.headers["transfer-encoding"]) == "chunked") {
        while (true) {
            std::size_t lineEnd;
            while ((lineEnd = m_buffer.find("\r\n")) == std::string::npos) {
                if (!Fill())
                    throw std::runtime_error("connection ended inside a chunk size");
            }
            // The size line is hex, so "1a" gives 26. The loop waits for the size line, CRLF, 26
            // data bytes and the closing CRLF before taking the chunk.
            const std::size_t size = std::stoul(m_buffer.substr(0, lineEnd), nullptr, 16);
            while (m_buffer.size() < lineEnd + 2 + size + 2) {
                if (!Fill())
                    throw std::runtime_error("connection ended inside a chunk");
            }
            reply.body.append(m_buffer, lineEnd + 2, size);
            m_buffer.erase(0, lineEnd + 2 + size + 2);
            // A zero-size chunk ends the body.
            if (size == 0)
                break;
        }
    } else if (reply.headers.count("content-length")) {
        const std::size_t length = std::stoul(reply.headers["content-length"]);
        while (m_buffer.size() < length) {
            if (!Fill())
                throw std::runtime_error("connection ended before Content-Length");
        }
        reply.body = m_buffer.substr(0, length);
        m_buffer.erase(0, length);
    } else {
        // With neither chunking nor a length, the body runs until the server closes the
        // connection.
        while (Fill()) {
        }
        reply.body = std::move(m_buffer);
        m_buffer.clear();
    }
    return reply;
}

HttpReply Post(std::uint16_t port, const std::string& body, const std::string& localAddress) {
    RawConnection connection(port, localAddress);
    connection.SendPost(body);
    return connection.ReadReply();
}

::testing::AssertionResult Unframe(const std::string& body, std::string& payload) {
    // A framed body is "Content-Length: N\r\n\r\n" followed by N encrypted bytes. The header must
    // start with exactly that prefix, hold only digits, and end within the first 1023 bytes.
    const std::size_t separator = body.find("\r\n\r\n");
    if (separator == std::string::npos)
        return ::testing::AssertionFailure() << "no separator in the framed reply";
    // separator + 4 is the header's full length; a separator at 20 means a 24-byte header.
    if (separator + 4 > 1023)
        return ::testing::AssertionFailure() << "frame header does not fit the client's first read";
    // The header keeps its first CRLF, so find("\r\n") marks where the length digits end.
    const std::string header = body.substr(0, separator + 2);
    const std::string prefix = "Content-Length: ";
    if (header.rfind(prefix, 0) != 0 || header.find("\r\n") == std::string::npos)
        return ::testing::AssertionFailure() << "frame header is \"" << header << "\"";
    const std::string digits = header.substr(prefix.size(), header.find("\r\n") - prefix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return ::testing::AssertionFailure() << "frame length is \"" << digits << "\"";
    const std::size_t length = std::stoul(digits);
    // The body must carry exactly N bytes after the separator, neither more nor fewer.
    if (body.size() - separator - 4 != length)
        return ::testing::AssertionFailure()
               << "frame announces " << length << " bytes and carries " << body.size() - separator - 4;
    // The payload is decrypted with a fresh keystream, as the server encrypted it separately from
    // the header.
    payload = Rc4(body.substr(separator + 4));
    return ::testing::AssertionSuccess();
}

} // namespace servertest

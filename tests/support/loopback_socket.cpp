// Blocking TCP sockets on 127.0.0.1 for the tests' own servers and clients.
#include "tests/support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace testsupport {

namespace {

sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

} // namespace

// Binding to port 0 and reading the chosen port back with getsockname lets tests that run in
// parallel avoid fixed ports. On any failure port is left untouched and an invalid socket is
// returned.
platform::UniqueFd ListenOnLoopback(int backlog, std::uint16_t& port) {
    platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    if (!socket.Valid() || ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.Get(), backlog) != 0 ||
        ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return platform::UniqueFd();
    // ntohs turns the network-order port back into a host number, so the bytes 0x1F 0x90 become
    // 8080.
    port = ntohs(address.sin_port);
    return socket;
}

platform::UniqueFd ConnectToLoopback(std::uint16_t port) {
    platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = LoopbackAddress(port);
    if (!socket.Valid() ||
        ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return platform::UniqueFd();
    return socket;
}

bool SendAll(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE, which
        // would end the test process.
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // A send cut short by a signal is retried. Any other zero or negative count ends with
        // false.
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        // A short send drops only what went out: 10 bytes sent of 25 leaves 15 for the next round.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

} // namespace testsupport

// Who owns the other end of a local TCP connection. The configuration server's pages show the password,
// and every account on the machine can reach the loopback address, so it serves only its own user.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

class SocketOwner {
public:
    virtual ~SocketOwner() = default;

    // The user id that owns the socket at the other end of connectedSocket, a TCP connection between
    // two addresses of this machine. nullopt when that cannot be told: the peer's socket is gone or no
    // process holds it any more, or the system would not say. Any thread.
    virtual std::optional<std::uint32_t> PeerUser(int connectedSocket) const = 0;

    // The user this process acts for: its effective user id.
    virtual std::uint32_t OwnUser() const = 0;
};

} // namespace platform

// The owner of a local TCP connection's other end, from the kernel's socket diagnostics (what `ss -e`
// shows), or from /proc/net/tcp and /proc/net/tcp6 where that netlink family is not available.
#pragma once

#include "platform/socket_owner.h"

namespace platform {

class SockDiagSocketOwner final : public SocketOwner {
public:
    // Where the answer comes from. The client asks netlink first and reads the tables when netlink
    // cannot answer; tests take each alone.
    enum class Source { NetlinkThenProc, Netlink, Proc };

    explicit SockDiagSocketOwner(Source source = Source::NetlinkThenProc) : m_source(source) {}

    // Looks the peer up by the connection's exact addresses and ports. A peer socket that no process
    // holds (closed, or waiting out its time) counts as unknown: the kernel reports no real owner for
    // it, and it cannot be waiting for an answer anyway.
    std::optional<std::uint32_t> PeerUser(int connectedSocket) const override;
    std::uint32_t OwnUser() const override;

private:
    const Source m_source;
};

} // namespace platform

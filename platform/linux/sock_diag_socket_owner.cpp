// The owner of a local TCP connection's other end, by an exact socket-diagnostics lookup of its four
// addresses and ports, or by a scan of the kernel's TCP tables.
#include "platform/linux/sock_diag_socket_owner.h"

#include "platform/unique_fd.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace platform {

namespace {

// The kernel's number for a listening socket, in both tables and diagnostics.
constexpr unsigned kListenState = 10;
// The kernel answers while it handles the request; the wait only guards against one that does not.
constexpr int kNetlinkWaitMs = 1000;
constexpr std::uint32_t kSequence = 1;

using Address = std::array<std::uint32_t, 4>; // network byte order words; IPv4 uses the first

// The connection as its other end sees it: the peer's own address and port first.
struct Endpoints {
    int family = AF_UNSPEC; // AF_INET, also for IPv4 carried by an IPv6 socket, or AF_INET6
    Address peer{};
    Address ours{};
    std::uint16_t peerPort = 0; // network byte order
    std::uint16_t ourPort = 0;  // network byte order
};

struct PeerRecord {
    std::uint32_t uid = 0;
    std::uint32_t inode = 0;
    unsigned state = 0;
};

bool IsMapped(const Address& address) {
    return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xFFFFu);
}

// Reads one side of the socket into family, address and port; false for anything but TCP over IP.
bool ReadAddress(const sockaddr_storage& storage, int& family, Address& address, std::uint16_t& port) {
    if (storage.ss_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &storage, sizeof in);
        family = AF_INET;
        address = {in.sin_addr.s_addr, 0, 0, 0};
        port = in.sin_port;
        return true;
    }
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &storage, sizeof in6);
        family = AF_INET6;
        std::memcpy(address.data(), in6.sin6_addr.s6_addr, sizeof address);
        port = in6.sin6_port;
        return true;
    }
    return false;
}

std::optional<Endpoints> EndpointsOf(int socket) {
    sockaddr_storage ours{};
    sockaddr_storage peer{};
    socklen_t oursLength = sizeof ours;
    socklen_t peerLength = sizeof peer;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return std::nullopt;
    Endpoints endpoints;
    int peerFamily = AF_UNSPEC;
    if (!ReadAddress(ours, endpoints.family, endpoints.ours, endpoints.ourPort) ||
        !ReadAddress(peer, peerFamily, endpoints.peer, endpoints.peerPort) || peerFamily != endpoints.family)
        return std::nullopt;
    // IPv4 carried by an IPv6 socket is an IPv4 connection, whichever family the peer's socket has.
    if (endpoints.family == AF_INET6 && IsMapped(endpoints.ours) && IsMapped(endpoints.peer)) {
        endpoints.family = AF_INET;
        endpoints.ours = {endpoints.ours[3], 0, 0, 0};
        endpoints.peer = {endpoints.peer[3], 0, 0, 0};
    }
    return endpoints;
}

// Whether the family and addresses a record names are those of the connection, a mapped IPv4
// address counting as the IPv4 one.
bool SameConnection(const Endpoints& endpoints, int family, Address peer, Address ours) {
    if (family == AF_INET6 && endpoints.family == AF_INET && IsMapped(peer) && IsMapped(ours)) {
        peer = {peer[3], 0, 0, 0};
        ours = {ours[3], 0, 0, 0};
        family = AF_INET;
    }
    if (family != endpoints.family)
        return false;
    const std::size_t words = family == AF_INET ? 1 : 4;
    return std::equal(peer.begin(), peer.begin() + words, endpoints.peer.begin()) &&
           std::equal(ours.begin(), ours.begin() + words, endpoints.ours.begin());
}

std::optional<PeerRecord> AskNetlink(const Endpoints& endpoints) {
    UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink.Valid())
        return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST; // one exact socket, not a dump
    request.header.nlmsg_seq = kSequence;
    request.body.sdiag_family = static_cast<std::uint8_t>(endpoints.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    // The socket looked up is the peer's: its own end is the source.
    request.body.id.idiag_sport = endpoints.peerPort;
    request.body.id.idiag_dport = endpoints.ourPort;
    std::memcpy(request.body.id.idiag_src, endpoints.peer.data(), sizeof request.body.id.idiag_src);
    std::memcpy(request.body.id.idiag_dst, endpoints.ours.data(), sizeof request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = -1;
    do {
        sent = ::sendto(netlink.Get(), &request, sizeof request, 0,
                        reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request))
        return std::nullopt;

    alignas(nlmsghdr) std::array<char, 8192> buffer;
    ssize_t received = -1;
    for (;;) {
        pollfd ready{netlink.Get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, kNetlinkWaitMs);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return std::nullopt;
        received = ::recv(netlink.Get(), buffer.data(), buffer.size(), 0);
        if (received < 0 && errno == EINTR)
            continue;
        break;
    }
    if (received <= 0)
        return std::nullopt;

    const auto length = static_cast<std::size_t>(received);
    const auto headerLength = static_cast<std::size_t>(NLMSG_HDRLEN);
    for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= length;) {
        nlmsghdr header;
        std::memcpy(&header, buffer.data() + offset, sizeof header);
        if (header.nlmsg_len < headerLength || header.nlmsg_len > length - offset)
            break;
        // An error (ENOENT among them) is no answer: the tables may still know the socket.
        if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE)
            return std::nullopt;
        if (header.nlmsg_seq == kSequence && header.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header.nlmsg_len - headerLength >= sizeof(inet_diag_msg)) {
            inet_diag_msg message;
            std::memcpy(&message, buffer.data() + offset + headerLength, sizeof message);
            Address peer;
            Address ours;
            std::memcpy(peer.data(), message.id.idiag_src, sizeof peer);
            std::memcpy(ours.data(), message.id.idiag_dst, sizeof ours);
            if (message.id.idiag_sport != endpoints.peerPort || message.id.idiag_dport != endpoints.ourPort ||
                !SameConnection(endpoints, message.idiag_family, peer, ours))
                return std::nullopt;
            return PeerRecord{message.idiag_uid, message.idiag_inode, message.idiag_state};
        }
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return std::nullopt;
}

bool ParseHex(std::string_view text, std::uint32_t& value) {
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90" in /proc/net/tcp, 32 hex digits before the colon in tcp6. The kernel prints each
// 32-bit word of the address as it lies in memory, and the port in host order.
bool ParseTableAddress(std::string_view text, std::size_t words, Address& address, std::uint16_t& port) {
    if (text.size() != words * 8 + 5 || text[words * 8] != ':')
        return false;
    address = {};
    for (std::size_t i = 0; i < words; ++i) {
        if (!ParseHex(text.substr(i * 8, 8), address[i]))
            return false;
    }
    std::uint32_t hostPort = 0;
    if (!ParseHex(text.substr(words * 8 + 1), hostPort) || hostPort > 0xFFFF)
        return false;
    port = htons(static_cast<std::uint16_t>(hostPort));
    return true;
}

std::optional<PeerRecord> ScanTable(const char* path, const Endpoints& endpoints, int tableFamily) {
    std::ifstream table(path);
    if (!table)
        return std::nullopt;
    const std::size_t words = tableFamily == AF_INET ? 1 : 4;
    std::string line;
    std::getline(table, line); // the column titles
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        Address peer;
        Address ours;
        std::uint16_t peerPort = 0;
        std::uint16_t ourPort = 0;
        if (!ParseTableAddress(local, words, peer, peerPort) ||
            !ParseTableAddress(remote, words, ours, ourPort) || peerPort != endpoints.peerPort ||
            ourPort != endpoints.ourPort || !SameConnection(endpoints, tableFamily, peer, ours))
            continue;
        PeerRecord record;
        std::uint32_t stateValue = 0;
        const auto [uidEnd, uidError] = std::from_chars(uid.data(), uid.data() + uid.size(), record.uid);
        const auto [inodeEnd, inodeError] =
            std::from_chars(inode.data(), inode.data() + inode.size(), record.inode);
        if (uidError != std::errc() || uidEnd != uid.data() + uid.size() || inodeError != std::errc() ||
            inodeEnd != inode.data() + inode.size() || !ParseHex(state, stateValue))
            return std::nullopt;
        record.state = stateValue;
        return record;
    }
    return std::nullopt;
}

std::optional<PeerRecord> ReadTables(const Endpoints& endpoints) {
    if (endpoints.family == AF_INET6)
        return ScanTable("/proc/net/tcp6", endpoints, AF_INET6);
    // An IPv6 socket that reached an IPv4 address is listed in tcp6 under the mapped address.
    if (std::optional<PeerRecord> record = ScanTable("/proc/net/tcp", endpoints, AF_INET))
        return record;
    return ScanTable("/proc/net/tcp6", endpoints, AF_INET6);
}

} // namespace

std::optional<std::uint32_t> SockDiagSocketOwner::PeerUser(int connectedSocket) const {
    const std::optional<Endpoints> endpoints = EndpointsOf(connectedSocket);
    if (!endpoints)
        return std::nullopt;
    std::optional<PeerRecord> record;
    if (m_source != Source::Proc)
        record = AskNetlink(*endpoints);
    if (!record && m_source != Source::Netlink)
        record = ReadTables(*endpoints);
    if (!record || record->inode == 0 || record->state == kListenState)
        return std::nullopt;
    return record->uid;
}

std::uint32_t SockDiagSocketOwner::OwnUser() const {
    return static_cast<std::uint32_t>(::geteuid());
}

} // namespace platform

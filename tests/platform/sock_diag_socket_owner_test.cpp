// The owner of a local connection's other end, over real loopback connections: IPv4, IPv6 and IPv4
// carried by IPv6 sockets, each through netlink and through the kernel's tables; a peer that is gone;
// and a peer of another user.
#include "platform/linux/sock_diag_socket_owner.h"
#include "platform/unique_fd.h"
#include "tests/support/other_user.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace {

using platform::SockDiagSocketOwner;
using platform::UniqueFd;
using namespace std::chrono_literals;

// Every owner check below runs once for each of these sources, so each lookup path must give the
// same answer.
const SockDiagSocketOwner::Source kSources[] = {SockDiagSocketOwner::Source::Netlink,
                                                SockDiagSocketOwner::Source::Proc,
                                                SockDiagSocketOwner::Source::NetlinkThenProc};

// A label for SCOPED_TRACE; the "?" after the switch only answers a value outside the listed
// enumerators.
const char* SourceName(SockDiagSocketOwner::Source source) {
    switch (source) {
    case SockDiagSocketOwner::Source::Netlink:
        return "netlink";
    case SockDiagSocketOwner::Source::Proc:
        return "/proc/net tables";
    case SockDiagSocketOwner::Source::NetlinkThenProc:
        return "netlink, then the tables";
    }
    return "?";
}

// An address of either family with a port, as bind and connect take it.
struct Endpoint {
    // Large enough for either family; length tells bind and connect how much of it is the real
    // address.
    sockaddr_storage storage{};
    socklen_t length = 0;

    // The port is stored in network byte order; inet_pton returns 1 only for text valid in that
    // family, so a bad row is reported, not silently zeroed.
    Endpoint(int family, const char* text, std::uint16_t port) {
        if (family == AF_INET) {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_port = htons(port);
            EXPECT_EQ(::inet_pton(AF_INET, text, &in.sin_addr), 1) << text;
            std::memcpy(&storage, &in, sizeof in);
            length = sizeof in;
        } else {
            sockaddr_in6 in6{};
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(port);
            EXPECT_EQ(::inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
            std::memcpy(&storage, &in6, sizeof in6);
            length = sizeof in6;
        }
    }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// A listening socket on a system-chosen port; invalid when the address is not available here.
UniqueFd Listen(int family, const char* address, std::uint16_t& port) {
    UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const Endpoint endpoint(family, address, 0);
    // Without clearing IPV6_V6ONLY, the "IPv4 to an IPv6 listener" row could not connect to "::";
    // setsockopt's result is not checked, so a failure would show up as a failed connect.
    if (family == AF_INET6) {
        const int no = 0; // "::" takes IPv4 connections too
        ::setsockopt(listener.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (!listener.Valid() || ::bind(listener.Get(), endpoint.Get(), endpoint.length) != 0 ||
        ::listen(listener.Get(), 8) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return UniqueFd();
    port = ntohs(family == AF_INET ? reinterpret_cast<const sockaddr_in&>(bound).sin_port
                                   : reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
    return listener;
}

// A blocking connect; on loopback it completes against the listener's backlog before accept is
// called.
UniqueFd Connect(int family, const char* address, std::uint16_t port) {
    UniqueFd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const Endpoint endpoint(family, address, port);
    if (!client.Valid() || ::connect(client.Get(), endpoint.Get(), endpoint.length) != 0)
        return UniqueFd();
    return client;
}

// Waits a bounded time for a connection to arrive.
UniqueFd Accept(int listener, std::chrono::milliseconds timeout = 10s) {
    // POLLIN on a listening socket means a connection is queued; a timeout or error (anything but
    // 1) gives an invalid descriptor rather than blocking in accept.
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1)
        return UniqueFd();
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

TEST(SockDiagSocketOwnerTest, FindsTheOwnUserOfEveryKindOfLoopbackConnection) {
    const struct {
        const char* name;
        int listenFamily;
        const char* listenAddress;
        int clientFamily;
        const char* clientAddress;
    } routes[] = {
        {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
        {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
        {"IPv4 from an IPv6 socket", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
        {"IPv4 to an IPv6 listener", AF_INET6, "::", AF_INET, "127.0.0.1"},
    };
    // The last two rows cross families: an IPv6 socket reaching IPv4 through a mapped address, and
    // an IPv4 client reaching an IPv6 wildcard listener.
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        std::uint16_t port = 0;
        const UniqueFd listener = Listen(route.listenFamily, route.listenAddress, port);
        // Only an IPv6 listener may fail quietly; an IPv4 failure still reaches the assertion
        // below.
        if (!listener.Valid() && route.listenFamily == AF_INET6) {
            std::printf("IPv6 loopback not available here; row \"%s\" not run\n", route.name);
            continue;
        }
        ASSERT_TRUE(listener.Valid());
        const UniqueFd client = Connect(route.clientFamily, route.clientAddress, port);
        ASSERT_TRUE(client.Valid());
        const UniqueFd accepted = Accept(listener.Get());
        ASSERT_TRUE(accepted.Valid());
        // The peer is the client socket this same process holds, so every source must report the
        // effective uid of the test.
        for (const auto source : kSources) {
            SCOPED_TRACE(SourceName(source));
            const SockDiagSocketOwner owner(source);
            EXPECT_EQ(owner.PeerUser(accepted.Get()), ::geteuid());
            EXPECT_EQ(owner.OwnUser(), ::geteuid());
        }
    }
}

TEST(SockDiagSocketOwnerTest, APeerNoProcessHoldsOrNoPeerAtAllIsUnknown) {
    std::uint16_t port = 0;
    const UniqueFd listener = Listen(AF_INET, "127.0.0.1", port);
    ASSERT_TRUE(listener.Valid());
    UniqueFd client = Connect(AF_INET, "127.0.0.1", port);
    const UniqueFd accepted = Accept(listener.Get());
    ASSERT_TRUE(accepted.Valid());
    // Closing the client leaves the accepted socket's peer with no owning process, so the expected
    // answer is nullopt, not a uid.
    client.Reset(); // its socket lingers in the kernel, owned by no process
    // Never bound or connected, so it has no peer for any source to find.
    const UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    for (const auto source : kSources) {
        SCOPED_TRACE(SourceName(source));
        const SockDiagSocketOwner owner(source);
        EXPECT_EQ(owner.PeerUser(accepted.Get()), std::nullopt) << "closed peer";
        EXPECT_EQ(owner.PeerUser(listener.Get()), std::nullopt) << "a listening socket has no peer";
        EXPECT_EQ(owner.PeerUser(unconnected.Get()), std::nullopt) << "an unconnected socket has no peer";
    }
}

TEST(SockDiagSocketOwnerTest, FindsAnotherUsersConnection) {
    // An empty reason means the other user can be used; otherwise the test is skipped, not failed.
    if (const std::string reason = testsupport::OtherUserUnavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    std::uint16_t port = 0;
    UniqueFd listener = Listen(AF_INET, "127.0.0.1", port);
    ASSERT_TRUE(listener.Valid());
    // The child connects as the other user and holds the connection until this side closes it.
    testsupport::OtherUserProcess other([port] {
        // The child's exit status is 0 only when RawExchange returns 0, and Wait below checks
        // that.
        const long received = testsupport::RawExchange(port, "", 30000);
        return received == 0 ? 0 : 1;
    });
    UniqueFd accepted = Accept(listener.Get());
    ASSERT_TRUE(accepted.Valid());
    for (const auto source : kSources) {
        SCOPED_TRACE(SourceName(source));
        // The peer's owner must be the other user, not the test's own uid.
        EXPECT_EQ(SockDiagSocketOwner(source).PeerUser(accepted.Get()), testsupport::kNobodyUser);
    }
    // Closing this side first lets the child's exchange end; waiting before this would hold the
    // child until the 30 s limit.
    accepted.Reset();
    EXPECT_EQ(other.Wait(30s), 0);
}

} // namespace

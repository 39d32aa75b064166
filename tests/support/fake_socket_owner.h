// The owner lookup as a test decides it: every connection is the own user's until the test names
// another owner, or none.
#pragma once

#include "platform/socket_owner.h"

#include <cstdint>
#include <mutex>
#include <optional>

namespace testsupport {

class FakeSocketOwner final : public platform::SocketOwner {
public:
    static constexpr std::uint32_t kOwnUser = 1000;
    static constexpr std::uint32_t kOtherUser = 65534;

    std::optional<std::uint32_t> PeerUser(int connectedSocket) const override;
    std::uint32_t OwnUser() const override { return kOwnUser; }

    // The owner of every connection from now on; nullopt: it cannot be told.
    void SetPeerUser(std::optional<std::uint32_t> user);

private:
    mutable std::mutex m_mutex;
    std::optional<std::uint32_t> m_user = kOwnUser;
};

} // namespace testsupport

// The owner lookup as a test decides it.
#include "tests/support/fake_socket_owner.h"

namespace testsupport {

std::optional<std::uint32_t> FakeSocketOwner::PeerUser(int) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_user;
}

void FakeSocketOwner::SetPeerUser(std::optional<std::uint32_t> user) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_user = user;
}

} // namespace testsupport

// The server's own RC4 for request bodies and reply payloads, keyed from the fixed key base.
#include "tools/velmora_server/server_cipher.h"

#include <utility>

namespace velmora_server {

std::array<std::uint8_t, 5> CServerCipher::DeriveKey(std::string_view keyBase) {
    std::array<std::uint8_t, 5> key{};
    for (std::size_t p = 0; p < key.size() && p < keyBase.size(); ++p) {
        const auto c = static_cast<unsigned>(static_cast<unsigned char>(keyBase[p]));
        key[p] = static_cast<std::uint8_t>(p % 2 == 1 ? c + p : c - p);
    }
    return key;
}

void CServerCipher::Reset() {
    const auto key = DeriveKey(kKeyBase);
    for (std::size_t k = 0; k < m_state.size(); ++k)
        m_state[k] = static_cast<std::uint8_t>(k);
    std::uint8_t t = 0;
    for (std::size_t k = 0; k < m_state.size(); ++k) {
        t = static_cast<std::uint8_t>(t + m_state[k] + key[k % key.size()]);
        std::swap(m_state[k], m_state[t]);
    }
    m_i = 0;
    m_j = 0;
}

void CServerCipher::Apply(void* data, std::size_t length) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    for (std::size_t n = 0; n < length; ++n) {
        m_i = static_cast<std::uint8_t>(m_i + 1);
        m_j = static_cast<std::uint8_t>(m_j + m_state[m_i]);
        std::swap(m_state[m_i], m_state[m_j]);
        bytes[n] ^= m_state[static_cast<std::uint8_t>(m_state[m_i] + m_state[m_j])];
    }
}

} // namespace velmora_server

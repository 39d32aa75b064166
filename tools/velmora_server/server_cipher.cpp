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
        m_state[k] = static_cast<std::uint32_t>(k);
    std::uint8_t t = 0;
    for (std::size_t k = 0; k < m_state.size(); ++k) {
        t = static_cast<std::uint8_t>(t + m_state[k] + key[k % key.size()]);
        std::swap(m_state[k], m_state[t]);
    }
    m_i = 0;
    m_j = 0;
}

void CServerCipher::Apply(void* data, std::size_t length) {
    // Indices in locals: the data may alias nothing of ours, but the compiler cannot know that and
    // would reload the members for every byte.
    auto* bytes = static_cast<std::uint8_t*>(data);
    std::uint32_t* state = m_state.data();
    std::uint32_t i = m_i;
    std::size_t j = m_j;
    for (std::size_t n = 0; n < length; ++n) {
        i = (i + 1) & 0xFF;
        const std::uint32_t si = state[i];
        j = (j + si) & 0xFF;
        const std::uint32_t sj = state[j];
        state[i] = sj;
        state[j] = si;
        bytes[n] ^= static_cast<std::uint8_t>(state[(si + sj) & 0xFF]);
    }
    m_i = static_cast<std::uint8_t>(i);
    m_j = static_cast<std::uint8_t>(j);
}

} // namespace velmora_server

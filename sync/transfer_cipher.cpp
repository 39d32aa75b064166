// RC4 keystream for request bodies and reply payloads, keyed afresh from a fixed key base at every
// reset; the server requires it, it is not a secrecy measure.
#include "sync/transfer_cipher.h"

#include <utility>

CTransferCipher::CTransferCipher(std::string keyBase) : m_strKeyBase(std::move(keyBase)) {
    Reset();
}

void CTransferCipher::Reset() {
    // The key is the first five characters of the base, odd positions raised and even positions
    // lowered by their index (modulo 256).
    std::uint8_t key[6] = {};
    std::size_t length = 0;
    while (length < 5 && length < m_strKeyBase.size() && m_strKeyBase[length] != '\0') {
        key[length] = static_cast<std::uint8_t>(m_strKeyBase[length]);
        ++length;
    }
    for (std::size_t p = 0; p < length; ++p)
        key[p] = static_cast<std::uint8_t>(p % 2 ? key[p] + p : key[p] - p);

    m_i = 0;
    m_j = 0;
    for (int k = 0; k < 256; ++k)
        m_S[k] = static_cast<std::uint32_t>(k);
    if (length == 0)
        return;
    std::uint8_t t = 0;
    std::size_t q = 0;
    for (int k = 0; k < 256; ++k) {
        t = static_cast<std::uint8_t>(t + m_S[k] + key[q]);
        std::swap(m_S[k], m_S[t]);
        if (++q == length)
            q = 0;
    }
}

void CTransferCipher::Apply(void* buffer, std::int32_t length) {
    if (length <= 0)
        return;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    // Locals keep the indices in registers; j as a pointer-sized integer spares a widening step
    // before each table access. With the loop unrolled this measured level with OpenSSL's assembly
    // RC4, ahead of gathering eight keystream bytes into one word.
    std::uint32_t i = static_cast<std::uint32_t>(m_i);
    std::uintptr_t j = static_cast<std::uintptr_t>(m_j);
    std::uint32_t* S = m_S.data();
#pragma GCC unroll 8
    for (std::int32_t n = 0; n < length; ++n) {
        i = (i + 1) & 0xFF;
        const std::uint32_t si = S[i];
        j = (j + si) & 0xFF;
        const std::uint32_t sj = S[j];
        S[i] = sj;
        S[j] = si;
        bytes[n] ^= static_cast<std::uint8_t>(S[(si + sj) & 0xFF]);
    }
    m_i = static_cast<std::int32_t>(i);
    m_j = static_cast<std::int32_t>(j);
}

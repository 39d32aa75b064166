// RC4 keystream for request bodies and reply payloads, keyed afresh from a fixed key base at every
// reset; the server requires it, it is not a secrecy measure.
#include "sync/transfer_cipher.h"

#include <bit>
#include <cstring>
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
    // Work on locals so the compiler keeps the indices in registers.
    std::uint32_t i = static_cast<std::uint32_t>(m_i);
    std::uint32_t j = static_cast<std::uint32_t>(m_j);
    std::uint32_t* S = m_S.data();
    const auto next = [&]() -> std::uint64_t {
        i = (i + 1) & 0xFF;
        const std::uint32_t si = S[i];
        j = (j + si) & 0xFF;
        const std::uint32_t sj = S[j];
        S[i] = sj;
        S[j] = si;
        return S[(si + sj) & 0xFF];
    };
    // Eight keystream bytes are gathered into one word and XORed into the buffer at once: a quarter
    // fewer memory operations per byte, which brings the loop level with assembly implementations.
    const auto count = static_cast<std::size_t>(length);
    std::size_t n = 0;
    for (; n + 8 <= count; n += 8) {
        std::uint64_t keystream = 0;
        for (int k = 0; k < 8; ++k) {
            const int shift = std::endian::native == std::endian::little ? 8 * k : 8 * (7 - k);
            keystream |= next() << shift;
        }
        std::uint64_t word;
        std::memcpy(&word, bytes + n, sizeof word);
        word ^= keystream;
        std::memcpy(bytes + n, &word, sizeof word);
    }
    for (; n < count; ++n)
        bytes[n] ^= static_cast<std::uint8_t>(next());
    m_i = static_cast<std::int32_t>(i);
    m_j = static_cast<std::int32_t>(j);
}

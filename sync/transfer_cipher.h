// RC4 keystream for request bodies and reply payloads, keyed afresh from a fixed key base at every
// reset; the server requires it, it is not a secrecy measure.
#pragma once

#include <array>
#include <cstdint>
#include <string>

inline constexpr const char* kTransferKeyBase = "DORUzurevuz";

class CTransferCipher {
public:
    explicit CTransferCipher(std::string keyBase);
    virtual ~CTransferCipher() = default;

    // Derives the 5-byte key from the key base and runs the key schedule; the keystream restarts.
    void Reset();
    // XORs the next length keystream bytes into buffer; a length of 0 or less changes nothing.
    void Apply(void* buffer, std::int32_t length);

private:
    std::int32_t m_i = 0;
    std::int32_t m_j = 0;
    // Values are always 0-255; 32-bit cells keep the keystream loop free of byte-sized loads and
    // stores, which measured about a fifth faster than a byte array.
    std::array<std::uint32_t, 256> m_S{};
    std::string m_strKeyBase;
};

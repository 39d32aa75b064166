// The server's own RC4 for request bodies and reply payloads. It is written apart from the client's
// cipher on purpose: two independent implementations that agree are evidence that both are right.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora_server {

inline constexpr std::string_view kKeyBase = "DORUzurevuz";

class CServerCipher {
public:
    CServerCipher() { Reset(); }

    // Restarts the keystream at byte 0 with the key derived from kKeyBase.
    void Reset();
    // XORs the next length keystream bytes into data.
    void Apply(void* data, std::size_t length);

    // The 5-byte key: the first five characters of the base, odd positions raised and even
    // positions lowered by their index, modulo 256.
    static std::array<std::uint8_t, 5> DeriveKey(std::string_view keyBase);

private:
    // Cells wider than their byte values: whole-word loads and stores are cheaper than byte ones.
    std::array<std::uint32_t, 256> m_state{};
    std::uint8_t m_i = 0;
    std::uint8_t m_j = 0;
};

} // namespace velmora_server

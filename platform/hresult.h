// Status codes of the system's operations: 0 for success, negative for failure; callers test the sign.
#pragma once

#include <cstdint>

using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);

// A failed socket call: 0x80070000 combined with the low 16 bits of the system error code.
constexpr HRESULT HresultFromErrno(int error) {
    return static_cast<HRESULT>(0x80070000u | (static_cast<std::uint32_t>(error) & 0xFFFFu));
}

constexpr bool Failed(HRESULT hr) {
    return hr < 0;
}

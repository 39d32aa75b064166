// The messages the main window handles; the numbers are those of the desktop framework it mirrors.
#pragma once

#include <chrono>

#include <cstdint>

using UINT = unsigned;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;

inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_START_POLLING = WM_USER + 120; // 1144: settings saved, (re)start polling
inline constexpr UINT WM_LOAD_SETTINGS = WM_USER + 121; // 1145: load settings once after start-up

inline constexpr unsigned kPollingTimerId = 1;
// One cycle soon, beside the polling: local files changed, or files left to settle will have.
inline constexpr unsigned kCycleSoonTimerId = 3;
// How long after the last local change the cycle for it starts: by then the files have settled.
inline constexpr std::chrono::milliseconds kAfterLocalChange{2200};

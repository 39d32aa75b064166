// Resource ids: the tray menu table, its commands and the icon groups.
#pragma once

inline constexpr unsigned IDR_TRAYMENU = 130;  // also the tray icon's id
inline constexpr unsigned IDR_MAINFRAME = 132; // idle
inline constexpr unsigned IDI_NEEDS_CREDENTIALS = 133;
inline constexpr unsigned IDI_ERROR = 136;
inline constexpr unsigned IDI_ANIMATION_FIRST = 137;
inline constexpr unsigned IDI_ANIMATION_LAST = 140;

inline constexpr unsigned ID_TRAY_STATUS = 32772;
inline constexpr unsigned ID_TRAY_EXIT = 32774;
inline constexpr unsigned ID_TRAY_PREFERENCES = 32775;
inline constexpr unsigned ID_TRAY_LAUNCH_FOLDER = 32776;
inline constexpr unsigned ID_TRAY_PAUSE = 32777; // its label says Pause or Resume, as the program sets it

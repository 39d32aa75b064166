// The rule behind the reminder pages: each opens at most once per 900 seconds, and the preferences
// form lets the first three open again at once.
#pragma once

#include "sync/sync_host.h"

#include <array>
#include <atomic>
#include <cstdint>

inline constexpr std::int64_t kReminderIntervalSeconds = 900;

// Thread-safe.
class CReminderSchedule {
public:
    // True, and the reminder counts as shown at now, when more than 900 seconds have passed since it
    // was last shown (seconds since 1970; never shown counts as shown at 0).
    bool Due(Reminder reminder, std::int64_t now);
    // Forgets when the account and folder reminders were shown: new settings deserve a new word.
    void ResetForNewSettings();

private:
    static constexpr std::size_t kReminders = 4;
    std::array<std::atomic<std::int64_t>, kReminders> m_lastShown{};
};

// The 900-second rule of the reminder pages.
#include "sync/reminder_schedule.h"

namespace {

std::size_t IndexOf(Reminder reminder) {
    return static_cast<std::size_t>(reminder);
}

} // namespace

bool CReminderSchedule::Due(Reminder reminder, std::int64_t now) {
    std::atomic<std::int64_t>& last = m_lastShown[IndexOf(reminder)];
    std::int64_t shown = last.load();
    // Two cycles never ask at once, but the form may reset meanwhile; a lost race opens nothing twice.
    while (now - shown > kReminderIntervalSeconds) {
        if (last.compare_exchange_weak(shown, now))
            return true;
    }
    return false;
}

void CReminderSchedule::ResetForNewSettings() {
    for (const Reminder reminder :
         {Reminder::OutOfDate, Reminder::InvalidAccount, Reminder::InvalidDirectory})
        m_lastShown[IndexOf(reminder)].store(0);
}

// The browser connections being served, bounded; the longest-idle one gives way when all are taken.
#include "config_server/connection_table.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// Bytes that arrived and were not read yet: a request on its way whose thread has not run yet.
bool HasUnreadBytes(int socket) {
    // A failed ioctl counts as unread bytes, so a connection whose queue cannot be read is kept
    // rather than dropped.
    int unread = 0;
    return ::ioctl(socket, FIONREAD, &unread) != 0 || unread > 0;
}

} // namespace

// The body-waiting limit is a quarter of the capacity but never below one: capacity 64 allows 16
// waiting posts, and capacity 3 allows 1.
CConnectionTable::CConnectionTable(std::size_t capacity, std::chrono::milliseconds minIdle)
    : m_nCapacity(capacity), m_nMaxAwaitingBody(std::max<std::size_t>(1, capacity / 4)), m_minIdle(minIdle) {}

// Scans in slot order, so the first qualifying entry is the earliest admitted. An entry qualifies
// when it is in an allowed state, has waited at least m_minIdle since its since time, and has no
// bytes queued. The caller must hold m_mutex.
CConnectionTable::Entries::iterator CConnectionTable::IdleVictim(std::chrono::steady_clock::time_point now,
                                                                 bool onlyAwaitingBody) {
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        const Entry& entry = it->second;
        const bool waits =
            entry.state == State::AwaitingBody || (!onlyAwaitingBody && entry.state == State::ReadingHeader);
        if (waits && now - entry.since >= m_minIdle && !HasUnreadBytes(entry.socket.Get()))
            return it;
    }
    return m_entries.end();
}

// Does nothing for an entry already Closing, so a Drop followed by the thread's own MarkAnswered
// or Remove frees its slot only once.
void CConnectionTable::Leave(Entry& entry) {
    if (entry.state == State::Closing)
        return;
    if (entry.state == State::AwaitingBody)
        --m_nAwaitingBody;
    entry.state = State::Closing;
    --m_nSlotsTaken;
}

// Shutting down the table's duplicate ends the stream on the shared socket, which the thread's own
// descriptor also sees. The entry stays in the map until that thread calls Remove.
void CConnectionTable::Drop(Entries::iterator victim) {
    ::shutdown(victim->second.socket.Get(), SHUT_RDWR);
    Leave(victim->second);
}

std::optional<std::uint64_t> CConnectionTable::Admit(int socket) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    return AdmitLocked(socket, now);
}

std::optional<std::uint64_t> CConnectionTable::AdmitWithin(int socket, std::chrono::milliseconds patience) {
    // Short steps: a connection becomes old enough to drop without anything waking us.
    constexpr std::chrono::milliseconds kStep{20};
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (std::optional<std::uint64_t> slot = AdmitLocked(socket, now))
            return slot;
        if (now >= deadline)
            return std::nullopt;
        // Sleeps at most one step, or less when a slot change notifies m_changed. With a patience
        // of 500 ms, this means about 25 checks before giving up.
        m_changed.wait_until(lock, std::min(deadline, now + kStep));
    }
}

std::optional<std::uint64_t> CConnectionTable::AdmitLocked(int socket,
                                                           std::chrono::steady_clock::time_point now) {
    // Dropped and closing connections still hold a thread for a moment; never let those pile up.
    if (m_entries.size() >= kThreadsPerSlot * m_nCapacity)
        return std::nullopt;
    // Closing entries no longer count in m_nSlotsTaken but still count in m_entries.size(). With
    // capacity 64, that allows up to 64 live requests and 256 entries in all.
    if (m_nSlotsTaken >= m_nCapacity) {
        const auto victim = IdleVictim(now, false);
        if (victim == m_entries.end())
            return std::nullopt;
        Drop(victim);
    }
    // If the duplicate cannot be made, the connection is refused with nullopt.
    platform::UniqueFd duplicate(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (!duplicate.Valid())
        return std::nullopt;
    // Slot numbers only grow, which keeps map order equal to admission order.
    const std::uint64_t slot = m_nNextSlot++;
    m_entries.emplace(slot, Entry{std::move(duplicate), now});
    ++m_nSlotsTaken;
    return slot;
}

void CConnectionTable::MarkRequestRead(std::uint64_t slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto it = m_entries.find(slot); it != m_entries.end() && it->second.state == State::ReadingHeader)
        it->second.state = State::Serving;
}

bool CConnectionTable::MarkAwaitingBody(std::uint64_t slot) {
    const auto now = std::chrono::steady_clock::now();
    bool admitted = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_entries.find(slot);
        if (it == m_entries.end() || it->second.state != State::Serving)
            return false;
        // When the quota is full, one body-waiting entry that is old enough is dropped. The
        // recheck below then admits this connection if that freed a place; otherwise this
        // connection leaves its slot and its caller closes it without an answer.
        if (m_nAwaitingBody >= m_nMaxAwaitingBody) {
            if (const auto victim = IdleVictim(now, true); victim != m_entries.end())
                Drop(victim);
        }
        if (m_nAwaitingBody < m_nMaxAwaitingBody) {
            it->second.state = State::AwaitingBody;
            it->second.since = now;
            ++m_nAwaitingBody;
            admitted = true;
        } else {
            Leave(it->second);
        }
    }
    // Notified outside the lock, because either outcome can free a slot that AdmitWithin is
    // waiting for.
    m_changed.notify_all();
    return admitted;
}

bool CConnectionTable::MarkBodyRead(std::uint64_t slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(slot);
    // A connection dropped while it waited is Closing here, so false tells the caller to discard
    // the post.
    if (it == m_entries.end() || it->second.state != State::AwaitingBody)
        return false;
    it->second.state = State::Serving;
    --m_nAwaitingBody;
    return true;
}

void CConnectionTable::MarkAnswered(std::uint64_t slot) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (auto it = m_entries.find(slot); it != m_entries.end())
            Leave(it->second);
    }
    m_changed.notify_all();
}

void CConnectionTable::Remove(std::uint64_t slot) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(slot);
        if (it == m_entries.end())
            return;
        Leave(it->second);
        // Erasing the entry closes the table's duplicate; the notify that follows wakes WaitEmpty
        // and AdmitWithin.
        m_entries.erase(it);
    }
    m_changed.notify_all();
}

std::size_t CConnectionTable::Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

bool CConnectionTable::WaitEmpty(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_entries.empty(); });
}

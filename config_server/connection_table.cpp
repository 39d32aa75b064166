// The browser connections being served, bounded; the longest-idle one gives way when all are taken.
#include "config_server/connection_table.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// Bytes that arrived and were not read yet: a request on its way whose thread has not run yet.
bool HasUnreadBytes(int socket) {
    int unread = 0;
    return ::ioctl(socket, FIONREAD, &unread) != 0 || unread > 0;
}

} // namespace

CConnectionTable::CConnectionTable(std::size_t capacity, std::chrono::milliseconds minIdle)
    : m_nCapacity(capacity), m_minIdle(minIdle) {}

std::map<std::uint64_t, CConnectionTable::Entry>::iterator
CConnectionTable::IdleVictim(std::chrono::steady_clock::time_point now) {
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        const Entry& entry = it->second;
        if (entry.state == State::ReadingHeader && now - entry.admitted >= m_minIdle &&
            !HasUnreadBytes(entry.socket.Get()))
            return it;
    }
    return m_entries.end();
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
        m_changed.wait_until(lock, std::min(deadline, now + kStep));
    }
}

std::optional<std::uint64_t> CConnectionTable::AdmitLocked(int socket,
                                                           std::chrono::steady_clock::time_point now) {
    // Dropped and closing connections still hold a thread for a moment; never let those pile up.
    if (m_entries.size() >= kThreadsPerSlot * m_nCapacity)
        return std::nullopt;
    if (m_nSlotsTaken >= m_nCapacity) {
        const auto victim = IdleVictim(now);
        if (victim == m_entries.end())
            return std::nullopt;
        // Wakes the thread from its wait for data; it sees the end of the stream and closes.
        ::shutdown(victim->second.socket.Get(), SHUT_RDWR);
        victim->second.state = State::Closing;
        --m_nSlotsTaken;
    }
    platform::UniqueFd duplicate(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (!duplicate.Valid())
        return std::nullopt;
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

void CConnectionTable::MarkAnswered(std::uint64_t slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto it = m_entries.find(slot); it != m_entries.end() && it->second.state != State::Closing) {
        it->second.state = State::Closing;
        --m_nSlotsTaken;
    }
    m_changed.notify_all();
}

void CConnectionTable::Remove(std::uint64_t slot) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(slot);
        if (it == m_entries.end())
            return;
        if (it->second.state != State::Closing)
            --m_nSlotsTaken;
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

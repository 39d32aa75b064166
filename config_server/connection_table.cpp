// The browser connections being served, bounded; the longest-idle one gives way when all are taken.
#include "config_server/connection_table.h"

#include <fcntl.h>
#include <sys/socket.h>

CConnectionTable::CConnectionTable(std::size_t capacity) : m_nCapacity(capacity) {}

std::optional<std::uint64_t> CConnectionTable::Admit(int socket) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Dropped connections still hold a thread until they notice; never let those pile up either.
    if (m_entries.size() >= 2 * m_nCapacity)
        return std::nullopt;
    if (m_nLive >= m_nCapacity) {
        auto oldest = m_entries.begin();
        while (oldest != m_entries.end() && (oldest->second.dropped || !oldest->second.readingHeader))
            ++oldest;
        if (oldest == m_entries.end())
            return std::nullopt;
        // Wakes the thread from its wait for data; it sees the end of the stream and closes.
        ::shutdown(oldest->second.socket.Get(), SHUT_RDWR);
        oldest->second.dropped = true;
        --m_nLive;
    }
    platform::UniqueFd duplicate(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (!duplicate.Valid())
        return std::nullopt;
    const std::uint64_t slot = m_nNextSlot++;
    m_entries.emplace(slot, Entry{std::move(duplicate)});
    ++m_nLive;
    return slot;
}

void CConnectionTable::MarkRequestRead(std::uint64_t slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto it = m_entries.find(slot); it != m_entries.end())
        it->second.readingHeader = false;
}

void CConnectionTable::Remove(std::uint64_t slot) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(slot);
        if (it == m_entries.end())
            return;
        if (!it->second.dropped)
            --m_nLive;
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

// The browser connections being served, bounded. When every slot is taken, the connection that has sat
// idle longest without sending its request header is dropped to make room, so idle connections cannot
// lock the pages away; a connection with a request on its way or being answered is never dropped.
#pragma once

#include "platform/unique_fd.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

class CConnectionTable {
public:
    // Threads, those of closing and dropped connections included, for each slot. A loaded machine may
    // be slow to let closing threads see the browser's close, and they wait for nothing else.
    static constexpr std::size_t kThreadsPerSlot = 4;

    // capacity: requests served at once. minIdle: how long a connection must have gone without
    // sending anything before it may be dropped (a browser sends its header right after connecting).
    CConnectionTable(std::size_t capacity, std::chrono::milliseconds minIdle);
    CConnectionTable(const CConnectionTable&) = delete;
    CConnectionTable& operator=(const CConnectionTable&) = delete;

    // Accept thread. Registers the socket and returns its slot, or nullopt when no slot can be freed
    // (the caller then closes the socket at once). The table keeps its own duplicate of the socket,
    // so that dropping a connection can never reach a descriptor number that was reused meanwhile.
    std::optional<std::uint64_t> Admit(int socket);
    // Accept thread. Like Admit, but when every slot is taken by connections too fresh to drop, waits
    // up to patience for a slot to free or an idle connection to become old enough to give way, so a
    // request that arrives amid a burst of idle connections is served late rather than refused. The
    // waiting holds further connections in the listening queue.
    std::optional<std::uint64_t> AdmitWithin(int socket, std::chrono::milliseconds patience);
    // Connection thread: the request header is in; the connection is no longer dropped to make room.
    void MarkRequestRead(std::uint64_t slot);
    // Connection thread: the answer is sent; what remains is the close, which takes no slot.
    void MarkAnswered(std::uint64_t slot);
    // Connection thread, as it ends.
    void Remove(std::uint64_t slot);

    // Connections registered and not yet removed, dropped and answered ones included.
    std::size_t Count() const;
    // True when the table became empty within the timeout.
    bool WaitEmpty(std::chrono::milliseconds timeout) const;

private:
    enum class State { ReadingHeader, Serving, Closing };
    struct Entry {
        platform::UniqueFd socket; // a duplicate, used only to look at the connection and shut it down
        std::chrono::steady_clock::time_point admitted;
        State state = State::ReadingHeader;
    };

    std::optional<std::uint64_t> AdmitLocked(int socket, std::chrono::steady_clock::time_point now);
    // The oldest connection that may be dropped, or end().
    std::map<std::uint64_t, Entry>::iterator IdleVictim(std::chrono::steady_clock::time_point now);

    const std::size_t m_nCapacity;
    const std::chrono::milliseconds m_minIdle;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::uint64_t, Entry> m_entries; // slot numbers rise, so the first entry is the oldest
    std::uint64_t m_nNextSlot = 0;
    std::size_t m_nSlotsTaken = 0; // entries reading a header or serving a request
};

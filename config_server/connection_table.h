// The browser connections being served, bounded. When every slot is taken, the connection that has sat
// idle longest, without sending its request header or the body of its post, is dropped to make room, so
// neither idle connections nor posts that hold back their body can lock the pages away; a connection
// with bytes on their way or being answered is never dropped.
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
    // Connection thread: a post's header is in and its body is still on its way. While it waits, the
    // connection gives way to a new one as an idle one does. At most a quarter of the slots wait for a
    // body at once: beyond that, the one that has waited longest gives way if it has waited long enough,
    // else this one is refused. False when refused: close without an answer.
    bool MarkAwaitingBody(std::uint64_t slot);
    // Connection thread: the body is in. False when the connection gave way while it waited; nothing of
    // its request may then take effect.
    bool MarkBodyRead(std::uint64_t slot);
    // Connection thread: the answer is sent; what remains is the close, which takes no slot.
    void MarkAnswered(std::uint64_t slot);
    // Connection thread, as it ends.
    void Remove(std::uint64_t slot);

    // Connections registered and not yet removed, dropped and answered ones included.
    std::size_t Count() const;
    // True when the table became empty within the timeout.
    bool WaitEmpty(std::chrono::milliseconds timeout) const;

private:
    enum class State { ReadingHeader, Serving, AwaitingBody, Closing };
    struct Entry {
        platform::UniqueFd socket; // a duplicate, used only to look at the connection and shut it down
        // When it began to wait: admitted, or for a body, when its header was read.
        std::chrono::steady_clock::time_point since;
        State state = State::ReadingHeader;
    };
    using Entries = std::map<std::uint64_t, Entry>;

    std::optional<std::uint64_t> AdmitLocked(int socket, std::chrono::steady_clock::time_point now);
    // The oldest connection in one of the states that may be dropped, or end().
    Entries::iterator IdleVictim(std::chrono::steady_clock::time_point now, bool onlyAwaitingBody);
    // Wakes the connection's thread from its wait for data; it sees the end of the stream and closes.
    void Drop(Entries::iterator victim);
    // The entry stops taking a slot; its thread still ends on its own.
    void Leave(Entry& entry);

    const std::size_t m_nCapacity;
    const std::size_t m_nMaxAwaitingBody;
    const std::chrono::milliseconds m_minIdle;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Entries m_entries; // slot numbers rise, so the first entry is the oldest
    std::uint64_t m_nNextSlot = 0;
    std::size_t m_nSlotsTaken = 0;   // entries reading a header, awaiting a body or serving a request
    std::size_t m_nAwaitingBody = 0; // entries awaiting a body
};

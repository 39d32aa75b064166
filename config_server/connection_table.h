// The browser connections being served, bounded. When every slot is taken, the connection that has
// waited longest for its request header is dropped to make room, so idle connections cannot lock the
// pages away; connections already answering a complete request are never dropped.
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
    explicit CConnectionTable(std::size_t capacity);
    CConnectionTable(const CConnectionTable&) = delete;
    CConnectionTable& operator=(const CConnectionTable&) = delete;

    // Accept thread. Registers the socket and returns its slot, or nullopt when no slot can be freed
    // (the caller then closes the socket at once). The table keeps its own duplicate of the socket,
    // so that dropping a connection can never reach a descriptor number that was reused meanwhile.
    std::optional<std::uint64_t> Admit(int socket);
    // Connection thread: the request header is in, the connection is no longer dropped to make room.
    void MarkRequestRead(std::uint64_t slot);
    // Connection thread, as it ends.
    void Remove(std::uint64_t slot);

    // Connections registered and not yet removed, dropped ones included until their thread ends.
    std::size_t Count() const;
    // True when the table became empty within the timeout.
    bool WaitEmpty(std::chrono::milliseconds timeout) const;

private:
    struct Entry {
        platform::UniqueFd socket; // a duplicate, used only to shut the connection down
        bool readingHeader = true;
        bool dropped = false;
    };

    const std::size_t m_nCapacity;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::uint64_t, Entry> m_entries; // slot numbers rise, so the first entry is the oldest
    std::uint64_t m_nNextSlot = 0;
    std::size_t m_nLive = 0; // entries not dropped
};

// A set of distinct keys (views into a caller's text), each with a mark, in one flat open-addressing
// table: no allocation per key and one probe of a compact array per lookup, which keeps hundreds of
// thousands of lookups cheap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class CKeyTable {
public:
    using KeyId = std::uint32_t;

    explicit CKeyTable(std::size_t expectedKeys);

    static std::uint64_t Hash(std::string_view key);

    // Adds the key unless present; equal keys get the same id. The view must outlive the table.
    KeyId Insert(std::string_view key);
    // Starts loading the slot where a key of this hash would be, so that a lookup issued a little
    // later does not wait for memory.
    void Prefetch(std::uint64_t hash) const { __builtin_prefetch(&m_slots[hash & m_mask]); }
    // Whether the key (whose Hash is given) is in the table.
    bool Contains(std::string_view key, std::uint64_t hash) const { return m_slots[Find(key, hash)] != 0; }
    // Marks the key (whose Hash is given) if it is in the table; false when it is not. A key is
    // counted once however often it is marked.
    bool Mark(std::string_view key, std::uint64_t hash);
    bool Marked(KeyId id) const { return m_marked[id] != 0; }
    std::size_t Size() const { return m_keys.size(); }
    std::size_t MarkedCount() const { return m_nMarked; }

private:
    // Each slot holds the key's id plus one in its low half and the high half of its hash above it, so
    // most mismatches are settled without touching the key's text; 0 is an empty slot.
    std::size_t Find(std::string_view key, std::uint64_t hash) const; // the slot, or an empty slot
    void Grow();

    std::vector<std::uint64_t> m_slots;
    std::size_t m_mask = 0;
    std::vector<std::string_view> m_keys;
    std::vector<std::uint8_t> m_marked;
    std::size_t m_nMarked = 0;
};

// A set of distinct keys with a mark each, in one flat open-addressing table.
#include "sync/key_table.h"

#include <bit>
#include <functional>
#include <stdexcept>

// The slot count is a power of two, so m_mask picks a slot from the hash's low bits; e.g.
// expectedKeys 100 gives bit_ceil(200) = 256 slots and mask 255, while 0 or 5 keys still get 16.
CKeyTable::CKeyTable(std::size_t expectedKeys) {
    // At most half full, so probe runs stay short.
    m_slots.assign(std::bit_ceil(std::max<std::size_t>(16, expectedKeys * 2)), 0);
    m_mask = m_slots.size() - 1;
    m_keys.reserve(expectedKeys);
    m_marked.reserve(expectedKeys);
}

std::uint64_t CKeyTable::Hash(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

std::size_t CKeyTable::Find(std::string_view key, std::uint64_t hash) const {
    // Only the hash's high 32 bits are stored in a slot, so the key text is compared only when
    // they agree.
    const std::uint64_t tag = hash & 0xFFFFFFFF00000000ull;
    // Linear probing that wraps at the table's end; it always stops because Insert keeps at most
    // half the slots filled.
    for (std::size_t slot = hash & m_mask;; slot = (slot + 1) & m_mask) {
        const std::uint64_t entry = m_slots[slot];
        if (entry == 0)
            return slot;
        if ((entry & 0xFFFFFFFF00000000ull) == tag && m_keys[(entry & 0xFFFFFFFFu) - 1] == key)
            return slot;
    }
}

void CKeyTable::Grow() {
    // Slots keep only the high half of the hash, so each key is hashed again to find its slot in
    // the doubled table; entries and ids move unchanged.
    std::vector<std::uint64_t> old(m_slots.size() * 2, 0);
    old.swap(m_slots);
    m_mask = m_slots.size() - 1;
    for (const std::uint64_t entry : old) {
        if (entry == 0)
            continue;
        std::size_t slot = Hash(m_keys[(entry & 0xFFFFFFFFu) - 1]) & m_mask;
        while (m_slots[slot] != 0)
            slot = (slot + 1) & m_mask;
        m_slots[slot] = entry;
    }
}

CKeyTable::KeyId CKeyTable::Insert(std::string_view key) {
    const std::uint64_t hash = Hash(key);
    const std::size_t slot = Find(key, hash);
    if (m_slots[slot] != 0)
        return static_cast<KeyId>((m_slots[slot] & 0xFFFFFFFFu) - 1);
    // The low half of a slot must hold the id plus one, so the key count is capped below 2^32 - 1.
    if (m_keys.size() >= 0xFFFFFFFEu)
        throw std::length_error("too many keys");
    m_keys.push_back(key);
    m_marked.push_back(0);
    // The low half is the new key's id plus one, which keeps 0 free for an empty slot.
    m_slots[slot] = (hash & 0xFFFFFFFF00000000ull) | m_keys.size();
    const auto id = static_cast<KeyId>(m_keys.size() - 1);
    if (m_keys.size() * 2 > m_slots.size())
        Grow();
    return id;
}

bool CKeyTable::Mark(std::string_view key, std::uint64_t hash) {
    const std::size_t slot = Find(key, hash);
    const std::uint64_t entry = m_slots[slot];
    if (entry == 0)
        return false;
    std::uint8_t& marked = m_marked[(entry & 0xFFFFFFFFu) - 1];
    if (!marked) {
        marked = 1;
        ++m_nMarked;
    }
    return true;
}

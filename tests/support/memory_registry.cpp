// An in-memory settings key with the same query contract as the settings file.
#include "tests/support/memory_registry.h"

#include <cstring>

namespace testsupport {

// Each Open starts a fresh session: the last error is cleared and values staged by an earlier
// session that never closed are thrown away. Without create, a key that does not exist fails and
// sets no last error.
bool MemoryRegistry::Open(bool create) {
    std::lock_guard lock(m_lock);
    m_strLastError.clear();
    if (m_bFailOpen) {
        m_strLastError = "Settings store told to fail";
        return false;
    }
    if (!m_bExists && !create)
        return false;
    m_bExists = true;
    m_bOpen = true;
    m_staged.clear();
    return true;
}

// Uses a two-call size protocol. With no buffer, or a size too small, size is set to the length
// plus the terminating null and MoreData is returned. For "abc", size 3 gives MoreData and size 4
// gives Ok.
MemoryRegistry::QueryResult MemoryRegistry::Query(const std::string& name, char* buffer,
                                                  std::uint32_t& size) const {
    std::lock_guard lock(m_lock);
    if (!m_bOpen)
        return QueryResult::Error;
    // Staged values win over committed ones, so a value Set in this session reads back before
    // Close.
    auto it = m_staged.find(name);
    if (it == m_staged.end()) {
        it = m_committed.find(name);
        if (it == m_committed.end())
            return QueryResult::NotFound;
    }
    const auto needed = static_cast<std::uint32_t>(it->second.size() + 1);
    if (!buffer || needed > size) {
        size = needed;
        return QueryResult::MoreData;
    }
    std::memcpy(buffer, it->second.c_str(), needed);
    size = needed;
    return QueryResult::Ok;
}

bool MemoryRegistry::Set(const std::string& name, const char* data, std::uint32_t size) {
    std::lock_guard lock(m_lock);
    // A null data with size 0 is accepted and stores an empty string; null data with a nonzero
    // size is refused.
    if (!m_bOpen || m_bFailSet || name == m_strFailSetOf || (!data && size > 0))
        return false;
    // strnlen stops at the first null within size, so the terminator and anything after it are
    // dropped: "ab\0cd" with size 5 stores "ab".
    m_staged[name] = data ? std::string(data, ::strnlen(data, size)) : std::string();
    return true;
}

// A Close on an open key is counted even when it fails. A Close with nothing open returns false
// and is not counted.
bool MemoryRegistry::Close() {
    std::lock_guard lock(m_lock);
    if (!m_bOpen)
        return false;
    m_bOpen = false;
    m_strLastError.clear();
    ++m_nCloses;
    // A simulated failure discards every write of the session and leaves m_committed as it was.
    if (m_bFailClose) {
        m_strLastError = "Settings store told to fail";
        m_staged.clear();
        return false;
    }
    // Staged names replace their committed values; names not staged keep their old values.
    for (auto& [name, value] : m_staged)
        m_committed[name] = std::move(value);
    m_staged.clear();
    return true;
}

std::string MemoryRegistry::LastError() const {
    std::lock_guard lock(m_lock);
    return m_strLastError;
}

// Writes straight to committed storage, outside any session. A value staged under the same name
// still shadows it in Query, and Close then overwrites it.
void MemoryRegistry::Store(const std::string& name, const std::string& value) {
    std::lock_guard lock(m_lock);
    m_bExists = true;
    m_committed[name] = value;
}

// Reads only committed values; staged ones stay out of sight here until Close.
std::optional<std::string> MemoryRegistry::Stored(const std::string& name) const {
    std::lock_guard lock(m_lock);
    const auto it = m_committed.find(name);
    if (it == m_committed.end())
        return std::nullopt;
    return it->second;
}

bool MemoryRegistry::Exists() const {
    std::lock_guard lock(m_lock);
    return m_bExists;
}

// Also ends an open session, so later Query calls return Error and Set calls fail until Open is
// called again.
void MemoryRegistry::Clear() {
    std::lock_guard lock(m_lock);
    m_bExists = false;
    m_bOpen = false;
    m_committed.clear();
    m_staged.clear();
}

bool MemoryRegistry::IsOpen() const {
    std::lock_guard lock(m_lock);
    return m_bOpen;
}

int MemoryRegistry::CloseCount() const {
    std::lock_guard lock(m_lock);
    return m_nCloses;
}

// Each failure flag applies to every later call until the test sets it back to false.
void MemoryRegistry::FailOpen(bool fail) {
    std::lock_guard lock(m_lock);
    m_bFailOpen = fail;
}

void MemoryRegistry::FailSet(bool fail) {
    std::lock_guard lock(m_lock);
    m_bFailSet = fail;
}

void MemoryRegistry::FailSetOf(const std::string& name) {
    std::lock_guard lock(m_lock);
    m_strFailSetOf = name;
}

void MemoryRegistry::FailClose(bool fail) {
    std::lock_guard lock(m_lock);
    m_bFailClose = fail;
}

} // namespace testsupport

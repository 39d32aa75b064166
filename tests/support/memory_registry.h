// An in-memory settings key with the same query contract as the settings file, which tests can tell
// to fail opening, setting or saving.
#pragma once

#include "platform/registry.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace testsupport {

class MemoryRegistry final : public platform::Registry {
public:
    bool Open(bool create) override;
    QueryResult Query(const std::string& name, char* buffer, std::uint32_t& size) const override;
    bool Set(const std::string& name, const char* data, std::uint32_t size) override;
    // Commits the staged values all at once; when told to fail, drops them and keeps the old ones.
    bool Close() override;
    // "Settings store told to fail" after a failure the test asked for.
    std::string LastError() const override;

    // Puts a stored value in place (and so makes the key exist), as an earlier run would have left it.
    void Store(const std::string& name, const std::string& value);
    // The committed value, as the next run would read it.
    std::optional<std::string> Stored(const std::string& name) const;
    bool Exists() const;
    // Forgets the key and every value, as if the settings file were removed.
    void Clear();
    bool IsOpen() const;
    int CloseCount() const;

    void FailOpen(bool fail);
    void FailSet(bool fail);
    // Fails only the Set of this value name, as a write that breaks half-way through a save.
    void FailSetOf(const std::string& name);
    void FailClose(bool fail);

private:
    mutable std::mutex m_lock;
    bool m_bExists = false;
    bool m_bOpen = false;
    bool m_bFailOpen = false;
    bool m_bFailSet = false;
    std::string m_strFailSetOf;
    bool m_bFailClose = false;
    int m_nCloses = 0;
    std::string m_strLastError;
    std::map<std::string, std::string> m_committed;
    std::map<std::string, std::string> m_staged;
};

} // namespace testsupport

// An environment of variables that a test sets, with a desktop folder it chooses.
#include "tests/support/fake_environment.h"

namespace testsupport {

// Every accessor and setter takes m_lock, so a test may change variables on one thread while the
// code under test reads them on another. An unset name gives nullopt, not an empty string.
std::optional<std::string> FakeEnvironment::Get(const std::string& name) const {
    std::lock_guard lock(m_lock);
    const auto it = m_variables.find(name);
    if (it == m_variables.end())
        return std::nullopt;
    return it->second;
}

// Returns what SetDesktopDirectory last stored, and nullopt until it is called.
std::optional<std::string> FakeEnvironment::DesktopDirectory() const {
    std::lock_guard lock(m_lock);
    return m_desktop;
}

void FakeEnvironment::Set(const std::string& name, const std::string& value) {
    std::lock_guard lock(m_lock);
    // Overwrites any earlier value, so setting a name twice keeps only the second value.
    m_variables[name] = value;
}

void FakeEnvironment::Unset(const std::string& name) {
    std::lock_guard lock(m_lock);
    m_variables.erase(name);
}

void FakeEnvironment::SetDesktopDirectory(std::optional<std::string> folder) {
    std::lock_guard lock(m_lock);
    m_desktop = std::move(folder);
}

} // namespace testsupport

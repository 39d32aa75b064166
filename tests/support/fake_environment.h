// An environment of variables that a test sets, with a desktop folder it chooses.
#pragma once

#include "platform/environment.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace testsupport {

class FakeEnvironment final : public platform::Environment {
public:
    FakeEnvironment() = default;
    explicit FakeEnvironment(std::map<std::string, std::string> variables)
        : m_variables(std::move(variables)) {}

    std::optional<std::string> Get(const std::string& name) const override;
    std::optional<std::string> DesktopDirectory() const override;

    void Set(const std::string& name, const std::string& value);
    void Unset(const std::string& name);
    // Nullopt stands for a user without a home folder.
    void SetDesktopDirectory(std::optional<std::string> folder);

private:
    mutable std::mutex m_lock;
    std::map<std::string, std::string> m_variables;
    std::optional<std::string> m_desktop;
};

} // namespace testsupport

// The process environment and the user's desktop folder, as the client reads them on a Linux
// desktop.
#pragma once

#include "platform/environment.h"

#include <map>
#include <optional>
#include <string>

namespace platform {

class ProcessEnvironment final : public Environment {
public:
    using Variables = std::map<std::string, std::string>;

    // Reads the live process environment.
    ProcessEnvironment() = default;
    // Reads only the given variables, as if they were the whole environment.
    explicit ProcessEnvironment(Variables variables) : m_variables(std::move(variables)) {}

    std::optional<std::string> Get(const std::string& name) const override;
    // XDG_DESKTOP_DIR from the configuration folder's user-dirs.dirs, which names the desktop in
    // the user's language ("Schreibtisch", "Bureau"); else the home folder's "Desktop".
    std::optional<std::string> DesktopDirectory() const override;

    // The desktop named by the text of a user-dirs.dirs file: "$HOME/..." or an absolute path, the
    // last valid XDG_DESKTOP_DIR line winning; nullopt when it names none.
    static std::optional<std::string> ParseDesktopEntry(const std::string& text, const std::string& home);

private:
    std::optional<Variables> m_variables;
};

} // namespace platform

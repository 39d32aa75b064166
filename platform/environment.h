// The process environment and the user's folders.
#pragma once

#include <optional>
#include <string>

namespace platform {

class Environment {
public:
    virtual ~Environment() = default;
    virtual std::optional<std::string> Get(const std::string& name) const = 0;
    // The user's desktop folder: XDG_DESKTOP_DIR from user-dirs.dirs, else $HOME/Desktop; nullopt
    // when the home folder cannot be found.
    virtual std::optional<std::string> DesktopDirectory() const = 0;
};

} // namespace platform

// Where the user's own folders are: the home folder and the configuration folder, as the XDG base
// directory rules place them.
#pragma once

#include <optional>
#include <string>

namespace platform {

class Environment;

// The account's home folder from the password database; nullopt when it has none.
std::optional<std::string> AccountHomeFolder();

// $HOME when it is an absolute path, else the account's home folder.
std::optional<std::string> HomeFolder(const Environment& environment);

// $XDG_CONFIG_HOME when it is an absolute path, else the home folder's ".config"; nullopt when
// neither is known. The settings live in its "velmora" folder.
std::optional<std::string> ConfigFolder(const Environment& environment);

} // namespace platform

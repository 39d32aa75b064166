// Where the user's own folders are: the home folder and the configuration folder.
#include "platform/linux/user_folders.h"

#include "platform/environment.h"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// Gives back the variable only when it is set, non-empty and begins with '/'. Trailing slashes are
// trimmed but a lone "/" is kept, so "/home/ann//" becomes "/home/ann".
std::optional<std::string> AbsoluteVariable(const Environment& environment, const char* name) {
    auto value = environment.Get(name);
    // A relative value would resolve against whatever the working directory happens to be.
    if (!value || value->empty() || value->front() != '/')
        return std::nullopt;
    while (value->size() > 1 && value->back() == '/')
        value->pop_back();
    return value;
}

} // namespace

std::optional<std::string> AccountHomeFolder() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit, and then the search starts from 4096
    // bytes.
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 4096;
    for (;;) {
        std::vector<char> buffer(size);
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. The buffer doubles from 4096 up to 1 MiB, and an
        // ERANGE at that size falls through to the failure below.
        if (rc == ERANGE && size < (1u << 20)) {
            size *= 2;
            continue;
        }
        // A missing or relative home folder is refused, for the same reason a relative $HOME is.
        if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/')
            return std::nullopt;
        return std::string(found->pw_dir);
    }
}

std::optional<std::string> HomeFolder(const Environment& environment) {
    if (auto home = AbsoluteVariable(environment, "HOME"))
        return home;
    return AccountHomeFolder();
}

std::optional<std::string> ConfigFolder(const Environment& environment) {
    if (auto config = AbsoluteVariable(environment, "XDG_CONFIG_HOME"))
        return config;
    auto home = HomeFolder(environment);
    if (!home)
        return std::nullopt;
    // A home of "/" gives "/.config" rather than "//.config".
    return (*home == "/" ? std::string() : *home) + "/.config";
}

} // namespace platform

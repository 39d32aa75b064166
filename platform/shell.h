// Hands an address or a folder to the user's browser or file manager, without waiting.
#pragma once

#include <string>

namespace platform {

class Shell {
public:
    virtual ~Shell() = default;
    // Thread-safe. True when the opener was started; its outcome is not waited for.
    virtual bool Open(const std::string& target) = 0;
};

} // namespace platform

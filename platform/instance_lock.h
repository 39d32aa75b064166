// The per-user single-instance guard: held for the life of the process, released by the kernel when
// the holder dies, so a killed instance never blocks the next one.
#pragma once

#include <string>

namespace platform {

class InstanceLock {
public:
    enum class Result { Acquired, Busy, Error };

    virtual ~InstanceLock() = default;
    // Tries once, without waiting. On Error, *error says why (for a line on standard error).
    virtual Result TryAcquire(std::string* error) = 0;
};

} // namespace platform

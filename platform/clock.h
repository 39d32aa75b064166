// Wall-clock seconds since 1970 UTC; tests set it to check the 900-second reminders.
#pragma once

#include <cstdint>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t Now() const = 0;
};

} // namespace platform

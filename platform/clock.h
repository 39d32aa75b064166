// Wall-clock seconds since 1970 UTC; tests set it to check the 900-second reminders.
#pragma once

#include <cstdint>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t Now() const = 0;
    // The same clock in nanoseconds, for comparing with file times.
    virtual std::int64_t NowNanoseconds() const { return Now() * 1'000'000'000; }
};

} // namespace platform

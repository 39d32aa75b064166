// The real wall clock.
#include "platform/linux/system_clock.h"

#include <chrono>

namespace platform {

std::int64_t SystemClock::Now() const {
    using namespace std::chrono;
    // Whole seconds since the system clock's epoch, truncated by duration_cast.
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::NowNanoseconds() const {
    using namespace std::chrono;
    // The same clock as Now, in nanoseconds.
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace platform

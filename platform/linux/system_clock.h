// The real wall clock.
#pragma once

#include "platform/clock.h"

namespace platform {

class SystemClock final : public Clock {
public:
    std::int64_t Now() const override;
    std::int64_t NowNanoseconds() const override;
};

} // namespace platform

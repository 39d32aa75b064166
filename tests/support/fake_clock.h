// A wall clock that tests set and advance by hand, for the reminder intervals.
#pragma once

#include "platform/clock.h"

#include <atomic>
#include <cstdint>

namespace testsupport {

class FakeClock final : public platform::Clock {
public:
    // Any thread.
    explicit FakeClock(std::int64_t start = 1'700'000'000) : m_now(start) {}
    std::int64_t Now() const override { return m_now.load(); }
    void Set(std::int64_t seconds) { m_now.store(seconds); }
    void Advance(std::int64_t seconds) { m_now.fetch_add(seconds); }

private:
    std::atomic<std::int64_t> m_now;
};

} // namespace testsupport

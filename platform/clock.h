#pragma once
#include <cstdint>

namespace platform {

// Monotonic uptime and wall-clock time. Every uptime-millisecond value in the sidecar
// (key guard, Fn window, watchdog timer, rate limits) is read through this, so one virtual
// clock can drive them all in tests.
class Clock {
public:
    virtual ~Clock() = default;
    // Dispatch uptime in nanoseconds (mach_absolute_time-like; starts near 0 at boot).
    virtual int64_t uptimeNanoseconds() = 0;
    // Seconds since 1970-01-01 UTC, fraction kept.
    virtual double secondsSince1970() = 0;
};

}  // namespace platform

#include "platform/posix/posix_backends.h"

namespace platform::posix {
namespace {
int64_t nanoseconds(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }
}  // namespace

int64_t PosixClock::uptimeNanoseconds() {
    timespec ts{};
    clock_gettime(uptimeClock_, &ts);
    return nanoseconds(ts);
}

double PosixClock::secondsSince1970() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace platform::posix

#include <time.h>

#include "platform/linux/linux_backends.h"

namespace platform::linuxos {
namespace {
class HostClock final : public Clock {
public:
    // CLOCK_MONOTONIC counts from boot and does not jump with the wall clock, like dispatch uptime.
    int64_t uptimeNanoseconds() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    double secondsSince1970() override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
};
}  // namespace

Clock& clock() {
    static HostClock& instance = *new HostClock();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::linuxos

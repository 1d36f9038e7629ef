// macOS only: the uptime clock; no policy.
#include "platform/mac/mac_backends.h"
#include "platform/posix/posix_backends.h"

namespace platform::macos {

// CLOCK_UPTIME_RAW is mach_absolute_time in nanoseconds: it starts at boot, does not count
// sleep and never jumps with the wall clock, as the dispatch clock's uptime.
Clock& clock() {
    static posix::PosixClock& instance = *new posix::PosixClock(CLOCK_UPTIME_RAW);  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::macos

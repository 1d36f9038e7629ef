#include "platform/linux/linux_backends.h"
#include "platform/posix/posix_backends.h"

namespace platform::linuxos {

// CLOCK_MONOTONIC counts from boot and does not jump with the wall clock, like dispatch uptime.
Clock& clock() {
    static posix::PosixClock& instance = *new posix::PosixClock(CLOCK_MONOTONIC);  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::linuxos

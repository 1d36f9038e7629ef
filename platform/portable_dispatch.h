#pragma once
#include "platform/dispatch.h"

namespace platform::dispatch {

// The portable dispatch, on any OS: threads and condition variables of its own, timers read
// platform::clock() (a thread waiting in real time, or fired by hand under a virtual clock),
// and every task counted so waitUntilIdle() can tell when all work has finished. The Linux
// backend and the simulated desktop install it; the controls at the end of dispatch.h act on
// it. One per process; it lives until the process ends.
Dispatch& portableDispatch();

}  // namespace platform::dispatch

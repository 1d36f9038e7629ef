#include <signal.h>

#include "platform/linux/linux_backends.h"
#include "platform/portable_dispatch.h"
#include "platform/posix/posix_backends.h"

namespace platform {

Services nativeServices() {
    // A host that closes its end of our standard output must turn the next write into an
    // EPIPE error, not a silent kill in the middle of a lockdown.
    signal(SIGPIPE, SIG_IGN);

    Services services;
    services.clock = &linuxos::clock();
    services.accessibility = &linuxos::accessibility();
    services.process = &linuxos::process();
    services.files = &posix::files();
    services.environment = &posix::environment();
    services.host = &linuxos::hostIdentity();
    services.sysctl = &linuxos::sysctl();
    services.ioRegistry = &linuxos::ioRegistry();
    services.launcher = &posix::launcher();
    services.eventTaps = &linuxos::eventTaps();
    services.windows = &linuxos::windows();
    services.workspace = &linuxos::workspace();
    services.codeSigning = &linuxos::codeSigning();
    services.displays = &linuxos::displays();
    services.parentWatch = &linuxos::parentWatch();
    services.pasteboard = &linuxos::pasteboard();
    services.dispatch = &dispatch::portableDispatch();
    services.crypto = &linuxos::crypto();
    return services;
}

}  // namespace platform

// macOS only: the native backend as one set of services; no policy.
#include <signal.h>

#include "platform/mac/mac_backends.h"
#include "platform/posix/posix_backends.h"

namespace platform {

Services nativeServices() {
    // A host that closes its end of our standard output must turn the next write into an
    // EPIPE error, not a silent kill in the middle of a lockdown.
    signal(SIGPIPE, SIG_IGN);

    Services services;
    services.clock = &macos::clock();
    services.accessibility = &macos::accessibility();
    services.process = &macos::process();
    services.files = &posix::files();
    services.environment = &posix::environment();
    services.host = &macos::hostIdentity();
    services.sysctl = &macos::sysctl();
    services.ioRegistry = &macos::ioRegistry();
    services.launcher = &posix::launcher();
    services.eventTaps = &macos::eventTaps();
    services.windows = &macos::windows();
    services.workspace = &macos::workspace();
    services.codeSigning = &macos::codeSigning();
    services.displays = &macos::displays();
    services.parentWatch = &macos::parentWatch();
    services.pasteboard = &macos::pasteboard();
    services.dispatch = &macos::dispatch();
    services.crypto = &macos::crypto();
    return services;
}

}  // namespace platform

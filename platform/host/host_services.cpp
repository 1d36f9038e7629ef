#include <signal.h>

#include "platform/host/host_backends.h"

namespace platform {

Services hostServices() {
    // A host that closes its end of our standard output must turn the next write into an
    // EPIPE error, not a silent kill in the middle of a lockdown.
    signal(SIGPIPE, SIG_IGN);

    Services services;
    services.clock = &host::clock();
    services.accessibility = &host::accessibility();
    services.process = &host::process();
    services.files = &host::files();
    services.environment = &host::environment();
    services.host = &host::hostIdentity();
    services.sysctl = &host::sysctl();
    services.ioRegistry = &host::ioRegistry();
    services.launcher = &host::launcher();
    services.eventTaps = &host::eventTaps();
    services.windows = &host::windows();
    services.workspace = &host::workspace();
    services.codeSigning = &host::codeSigning();
    services.displays = &host::displays();
    return services;
}

}  // namespace platform

#pragma once
#include "platform/services.h"

// The Linux host backend, one object per service, each defined in its own file.
// platform::nativeServices() (linux_services.cpp) assembles them.
namespace platform::linuxos {

Clock& clock();                    // host_clock.cpp: CLOCK_MONOTONIC, CLOCK_REALTIME
Accessibility& accessibility();    // host_accessibility.cpp: Linux has no such permission
ProcessServices& process();        // host_process.cpp: /proc, getpid, kill, isatty, prctl
FileSystem& files();               // host_files.cpp
Environment& environment();        // host_environment.cpp: getenv
HostIdentity& hostIdentity();      // host_identity.cpp: gethostname, passwd entry
Sysctl& sysctl();                  // host_sysctl.cpp: hw.model etc. from DMI and /proc/cpuinfo
IoRegistry& ioRegistry();          // host_io_registry.cpp: ioreg when present, else DMI text
ProcessLauncher& launcher();       // host_launcher.cpp: posix_spawn with pipes
EventTaps& eventTaps();            // host_event_taps.cpp: no session event tap on Linux
WindowList& windows();             // host_windows.cpp: no window list without a display server
Workspace& workspace();            // host_workspace.cpp: no running-application list
CodeSigning& codeSigning();        // host_code_signing.cpp: no guest code
Displays& displays();              // host_displays.cpp: /sys/class/drm connectors

}  // namespace platform::linuxos

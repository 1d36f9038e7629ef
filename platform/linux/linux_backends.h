#pragma once
#include "platform/services.h"

// The Linux host backend, one object per service, each defined in its own file.
// platform::nativeServices() (linux_services.cpp) assembles them with the POSIX services
// (files, environment, launcher) of platform/posix/.
namespace platform::linuxos {

Clock& clock();                    // linux_clock.cpp: CLOCK_MONOTONIC, CLOCK_REALTIME
Accessibility& accessibility();    // linux_accessibility.cpp: Linux has no such permission
ProcessServices& process();        // linux_process.cpp: /proc, getpid, kill, isatty, prctl
HostIdentity& hostIdentity();      // linux_identity.cpp: gethostname, passwd entry
Sysctl& sysctl();                  // linux_sysctl.cpp: hw.model etc. from DMI and /proc/cpuinfo
IoRegistry& ioRegistry();          // linux_io_registry.cpp: ioreg when present, else DMI text
EventTaps& eventTaps();            // linux_event_taps.cpp: no session event tap on Linux
WindowList& windows();             // linux_windows.cpp: no window list without a display server
Workspace& workspace();            // linux_workspace.cpp: no running-application list
CodeSigning& codeSigning();        // linux_code_signing.cpp: no guest code
Displays& displays();              // linux_displays.cpp: /sys/class/drm connectors
Crypto& crypto();                  // linux_crypto.cpp: OpenSSL libcrypto
ParentWatch& parentWatch();        // linux_parent_watch.cpp: prctl(PR_SET_PDEATHSIG), getppid
Pasteboard& pasteboard();          // linux_pasteboard.cpp: no pasteboard without a display server session

}  // namespace platform::linuxos

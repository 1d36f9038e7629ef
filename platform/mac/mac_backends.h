#pragma once
// macOS only: the Apple backend's services, one object per service; no policy.
#include "platform/services.h"

// Each service is defined in its own file; platform::nativeServices() (mac_services.cpp)
// assembles them with the POSIX services of platform/posix/ (files, environment, launcher).
namespace platform::macos {

Clock& clock();                  // mac_clock.cpp: CLOCK_UPTIME_RAW, CLOCK_REALTIME
Accessibility& accessibility();  // mac_accessibility.cpp: AXIsProcessTrusted(WithOptions)
ProcessServices& process();      // mac_process.cpp: _NSGetExecutablePath, proc_pidpath, proc_pidinfo, sysctl, kill
HostIdentity& hostIdentity();    // mac_identity.mm: SCDynamicStoreCopyComputerName, gethostname, NSUserName
Sysctl& sysctl();                // mac_sysctl.cpp: sysctlbyname
IoRegistry& ioRegistry();        // mac_io_registry.cpp: I/O Kit, no subprocess
EventTaps& eventTaps();          // mac_event_taps.mm: CGEventTapCreate, main run loop
WindowList& windows();           // mac_windows.cpp: CGWindowListCopyWindowInfo
Workspace& workspace();          // mac_workspace.mm: NSWorkspace, NSRunningApplication
CodeSigning& codeSigning();      // mac_code_signing.cpp: SecCode, SecRequirement
Displays& displays();            // mac_displays.cpp: Quartz display services
Crypto& crypto();                // mac_crypto.cpp: CommonCrypto, SecRandomCopyBytes, timingsafe_bcmp, memset_s
Dispatch& dispatch();            // mac_dispatch.mm: GCD queues and timers, the main CFRunLoop
ParentWatch& parentWatch();      // mac_parent_watch.cpp: kqueue EVFILT_PROC NOTE_EXIT, getppid
Pasteboard& pasteboard();        // mac_pasteboard.mm: NSPasteboard generalPasteboard, clearContents

}  // namespace platform::macos

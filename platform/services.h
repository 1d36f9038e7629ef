#pragma once
#include <cstdint>

#include "platform/accessibility.h"
#include "platform/clock.h"
#include "platform/code_signing.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/displays.h"
#include "platform/environment.h"
#include "platform/event_tap.h"
#include "platform/files.h"
#include "platform/host_identity.h"
#include "platform/io_registry.h"
#include "platform/launcher.h"
#include "platform/parent_watch.h"
#include "platform/pasteboard.h"
#include "platform/process.h"
#include "platform/sysctl.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

namespace platform {

// The installed backend: one object per macOS service. All pointers are non-null once
// installed; the objects live until the process ends.
struct Services {
    Clock* clock = nullptr;
    Accessibility* accessibility = nullptr;
    ProcessServices* process = nullptr;
    FileSystem* files = nullptr;
    Environment* environment = nullptr;
    HostIdentity* host = nullptr;
    Sysctl* sysctl = nullptr;
    IoRegistry* ioRegistry = nullptr;
    ProcessLauncher* launcher = nullptr;
    EventTaps* eventTaps = nullptr;
    WindowList* windows = nullptr;
    Workspace* workspace = nullptr;
    CodeSigning* codeSigning = nullptr;
    Displays* displays = nullptr;
    Dispatch* dispatch = nullptr;
    Crypto* crypto = nullptr;
    ParentWatch* parentWatch = nullptr;
    Pasteboard* pasteboard = nullptr;
};

// Installs a backend. Called before any other thread exists (start-up, test fixtures).
void install(const Services& services);
const Services& services();

// The backend of the OS this build targets (process-wide singletons), chosen by the build.
Services nativeServices();

inline Clock& clock() { return *services().clock; }
inline Accessibility& accessibility() { return *services().accessibility; }
inline ProcessServices& process() { return *services().process; }
inline FileSystem& files() { return *services().files; }
inline Environment& environment() { return *services().environment; }
inline HostIdentity& hostIdentity() { return *services().host; }
inline Sysctl& sysctl() { return *services().sysctl; }
inline IoRegistry& ioRegistry() { return *services().ioRegistry; }
inline ProcessLauncher& launcher() { return *services().launcher; }
inline EventTaps& eventTaps() { return *services().eventTaps; }
inline WindowList& windows() { return *services().windows; }
inline Workspace& workspace() { return *services().workspace; }
inline CodeSigning& codeSigning() { return *services().codeSigning; }
inline Displays& displays() { return *services().displays; }
inline Crypto& crypto() { return *services().crypto; }
inline ParentWatch& parentWatch() { return *services().parentWatch; }
inline Pasteboard& pasteboard() { return *services().pasteboard; }

// Uptime milliseconds: the clock's uptime nanoseconds divided by 1,000,000, truncated.
inline int64_t uptimeMilliseconds() { return clock().uptimeNanoseconds() / 1'000'000; }

}  // namespace platform

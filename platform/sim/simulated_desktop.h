#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/services.h"
#include "platform/sim/simulated_event.h"

// A simulated macOS desktop: every macOS-only service of platform::Services answered from
// one in-memory model that tests (in process) and the control channel (in the binary) set
// up and drive. Files, environment and program launching stay the host's, unless a test
// layers its own environment, working directory or file faults over them.
//
// Everything the sidecar does to the desktop (taps, hide, activate, terminate, signals,
// permission prompts) is appended to an ordered action log. Signals never reach real
// processes.
//
// What the sidecar asks of applications and processes (hide, activate, terminate, force
// terminate, signals) is answered and logged at once; by default the change it makes to the
// desktop waits until the work that asked has finished (EffectTiming), as on a Mac.
//
// Threading: every member may be called from any thread except the driving calls
// (advanceClock, setUptime, deliver*), which wait for the dispatch queues to go idle and
// must therefore not run on the main thread or on a dispatch queue. The main run loop must
// be running for tap callbacks to run.
namespace platform::sim {

struct ApplicationSpec {
    int32_t pid = 0;
    std::optional<std::string> localizedName;
    std::optional<std::string> executablePath;
    std::optional<std::string> bundlePath;
    std::optional<std::string> bundleIdentifier;
    bool active = false;
    int activationPolicy = 0;  // 0 regular, 1 accessory, 2 prohibited
    bool hidden = false;
    bool acceptsHide = true;
    bool acceptsTerminate = true;
    bool acceptsForceTerminate = true;
    // An accepted hide takes the application's windows off the window list (a well-behaved
    // application); otherwise they stay on screen (an overlay that keeps showing itself).
    bool hideRemovesWindows = false;
};

struct ProcessSpec {
    int32_t pid = 0;
    std::optional<std::string> executablePath;  // nullopt: proc_pidpath fails
    std::optional<uint32_t> effectiveUid;       // nullopt: the kinfo_proc query fails
    bool signalsDelivered = true;               // kill() succeeds
};

struct CodeSigningSpec {
    int32_t pid = 0;
    bool guestCode = true;                          // SecCodeCopyGuestWithAttributes succeeds
    std::optional<std::string> signingIdentifier;   // nullopt: no identifier in the info
    bool satisfiesAnchorApple = false;              // valid against "anchor apple"
    // The team of the leaf certificate (its subject OU); nullopt: no team (Apple's own code,
    // ad hoc or unsigned). Satisfies `anchor apple generic and certificate leaf[subject.OU] =
    // "<team>"` for exactly this team.
    std::optional<std::string> teamIdentifier;
};

// One application started in one step: its application entry, its process entry, its code
// and its windows (SimulatedDesktop::launchApplication).
struct LaunchSpec {
    ApplicationSpec application;
    std::optional<uint32_t> effectiveUid;  // nullopt: the sidecar's own user
    std::optional<std::string> signingIdentifier;
    std::optional<std::string> teamIdentifier;
    bool anchorApple = false;
    // Window descriptions (objects); one without kCGWindowOwnerPID gets the application's pid.
    std::vector<nlohmann::json> windows;
    std::size_t windowIndex = 0;  // where the first goes (0: frontmost), the others behind it in order
};

struct DisplaySpec {
    uint32_t id = 0;
    bool online = true;
    bool active = true;
    bool builtin = false;
    bool inMirrorSet = false;
    uint32_t mirrors = 0;
    Rect bounds;
};

struct HostIdentitySpec {
    std::optional<std::string> computerName = std::string("Korven Test Mac");
    std::string hostName = "korven-test-mac.local";
    std::string userName = "student";
};

// Who the sidecar itself is. A field left unset is the real process's, so a desktop that
// sets nothing behaves like the host here.
struct OwnProcessSpec {
    std::optional<int32_t> pid;
    std::optional<int32_t> parentPid;
    std::optional<std::string> executablePath;        // _NSGetExecutablePath; "": cannot be read
    std::optional<std::string> parentExecutablePath;  // proc_pidpath of the parent
    std::optional<uint32_t> realUserId;
    std::optional<bool> stdinIsTerminal;
    std::optional<bool> stdoutIsTerminal;
    std::optional<Answer> streamsHeldByParent;  // standardStreamsHeldBy(parent pid)
    std::optional<Answer> beingTraced;          // isBeingTraced
    std::optional<std::string> workingDirectory;  // relative paths are resolved against it
};

enum class FileAccess { open, readWhole };

// When the sidecar's requests to applications and processes change the desktop.
enum class EffectTiming {
    // Once the work that made them has finished (each timer firing of a clock move, a key
    // event's work) or on settle(): the tick that asked still sees the desktop as it was.
    deferred,
    // At once, while the work that made them is still reading the desktop.
    immediate,
};
const char* effectTimingName(EffectTiming timing);  // "deferred", "immediate"
std::optional<EffectTiming> effectTimingNamed(const std::string& name);

// One thing the sidecar did to the desktop (or the system did to its taps). `kind` is one of:
// tap_created, tap_refused, tap_enabled, tap_disabled, tap_invalidated, tap_timed_out,
// source_added, source_removed, hide, activate, terminate, force_terminate, signal,
// prompt_requested, pasteboard_cleared.
struct Action {
    std::string kind;
    std::optional<int32_t> pid;
    nlohmann::json detail = nlohmann::json::object();  // further fields (tap, accepted, options, ...)

    // {"action": kind, "pid": pid (when set), ...detail}
    nlohmann::json toJson() const;
};

// timedOut: no callback answered within the tap timeout; the event went on unfiltered and the
// system switched the taps off.
enum class Delivery { passed, dropped, noTap, timedOut };
const char* deliveryName(Delivery d);  // "passed", "dropped", "no_tap", "timed_out"

// How long the window server waits for a tap's callback before it lets the event pass and
// switches the tap off (real time). Apple documents no figure; generous, so that a loaded test
// machine never trips it by accident.
inline constexpr int64_t kDefaultTapTimeoutMs = 5000;

struct TapStatus {
    uint64_t id = 0;
    bool valid = true;
    bool enabled = false;
    bool attached = false;  // its run-loop source is on the main run loop
    bool released = false;  // the sidecar dropped its last reference
    uint64_t eventsOfInterest = 0;
};

class SimulatedDesktop {
public:
    SimulatedDesktop();
    ~SimulatedDesktop();
    SimulatedDesktop(const SimulatedDesktop&) = delete;
    SimulatedDesktop& operator=(const SimulatedDesktop&) = delete;

    // The services of this desktop (host pieces for files, environment and launcher), with the
    // portable dispatch on every OS: the virtual clock fires its timers.
    // The desktop must outlive every use of them.
    Services services();
    // Manual timer firing, then platform::install(services()): the virtual clock drives every
    // timer. Call before any other thread uses the platform.
    void install();
    // Puts back a backend saved before install(): installed while timers are still manual (so
    // the timer thread never reads a desktop about to be destroyed), then real-time firing.
    static void restore(const Services& previous);

    // --- the desktop ---------------------------------------------------------------------
    void setAccessibilityTrusted(bool trusted);
    // CGPreflightPostEventAccess, CGPreflightListenEventAccess (both granted by default).
    void setPostEventAccess(bool granted);
    void setListenEventAccess(bool granted);
    // IsSecureEventInputEnabled (off by default). The taps still get every key: the simulated
    // desktop does not model what secure input hides, only what the query answers.
    void setSecureEventInput(bool enabled);
    void setTapCreationRefused(bool refused);
    // The tap timeout (kDefaultTapTimeoutMs until set); 0 or less: the system waits for ever.
    void setTapTimeout(int64_t milliseconds);
    // When false, CGEventTapEnable(tap, true) leaves the tap disabled.
    void setTapEnableHonoured(bool honoured);
    // When true, CFMachPortCreateRunLoopSource gives no source for a tap.
    void setRunLoopSourceCreationFails(bool fails);

    // Deferred by default. Switching to immediate applies what waits first.
    void setEffectTiming(EffectTiming timing);
    EffectTiming effectTiming() const;
    // Applies the deferred effects, in the order they were asked for. The driving calls do it
    // once the work they caused has finished; call it after driving the sidecar by other
    // means (a task a test hands to the main queue) once the queues are idle.
    void settle();

    void setWindowList(std::optional<nlohmann::json> windows);  // nullopt: the call gives nothing
    // Puts a window description at `index` (0: frontmost; past the end: backmost). False when
    // the current list is not a list; "nothing" becomes a list of this one window.
    bool insertWindow(nlohmann::json window, std::size_t index);
    // Removes the descriptions whose owner pid is the number `pid`.
    void removeWindowsOf(int32_t pid);

    void setApplications(std::vector<ApplicationSpec> apps);
    void putApplication(const ApplicationSpec& app);  // adds, or replaces the one with its pid
    void removeApplication(int32_t pid);
    std::optional<ApplicationSpec> application(int32_t pid) const;
    std::vector<ApplicationSpec> applications() const;

    void setProcesses(std::vector<ProcessSpec> processes);
    void putProcess(const ProcessSpec& process);
    void removeProcess(int32_t pid);
    std::vector<ProcessSpec> processes() const;

    void setCodeSigning(std::vector<CodeSigningSpec> entries);
    void putCodeSigning(const CodeSigningSpec& entry);
    void removeCodeSigning(int32_t pid);
    void setRequirementCompilationFails(bool fails);

    // Puts the application, a process entry (its executable path; the sidecar's user unless
    // given), its code (guest code with the identifiers given) and its windows on the desktop
    // at once. Refused (nothing changes) when an application or process of that pid is there
    // already, or when there are windows to add and the current window list is not a list.
    // Returns the reason, or nullopt.
    std::optional<std::string> launchApplication(const LaunchSpec& launch);

    // The general pasteboard's text (nullopt: empty). Setting it is another application
    // copying: the change count goes up.
    void setPasteboardText(std::optional<std::string> text);
    std::optional<std::string> pasteboardText() const;
    int64_t pasteboardChangeCount() const;
    void setPasteboardChangeCount(int64_t count);

    void setDisplays(std::vector<DisplaySpec> displays);

    void setSysctlText(const std::string& name, const std::string& value);
    void setSysctlInt(const std::string& name, int32_t value);
    void removeSysctl(const std::string& name);
    void clearSysctl();

    // The value exactly as sysctlbyname hands it out (no NUL added, any length).
    void setSysctlBytes(const std::string& name, const std::string& bytes);

    void setIoRegistryText(std::optional<std::string> text);  // nullopt: the tool cannot run
    void setHostIdentity(HostIdentitySpec identity);

    // --- the sidecar's own process ---------------------------------------------------------
    void setOwnProcess(OwnProcessSpec spec);
    OwnProcessSpec ownProcess() const;

    // --- environment (the host's until changed) --------------------------------------------
    // Exactly these variables; the host's environment is hidden.
    void setEnvironment(std::map<std::string, std::string> variables);
    // One variable over whatever the environment is now; nullopt unsets it.
    void setEnvironmentVariable(const std::string& name, std::optional<std::string> value);
    // Back to the host's environment, unchanged.
    void useHostEnvironment();

    // --- files (the host's, with faults a test may add) ------------------------------------
    // Called before each open and each whole-file read, on the calling thread and without
    // the desktop's lock held (it may drive the desktop). nullptr: none.
    void setFileObserver(std::function<void(FileAccess, const std::string& path)> observer);
    // False: file attributes come without a modification time.
    void setModificationTimesReported(bool reported);
    // Files opened from now on fail their reads once this many bytes were delivered.
    void setReadFailureAfter(std::optional<uint64_t> bytes);

    // Takes a process off the desktop entirely: application, windows, process entry, code.
    void removeProcessEverywhere(int32_t pid);

    // --- clock -----------------------------------------------------------------------------
    int64_t uptimeNanoseconds() const;
    // Wall time from now on: `seconds` now, advancing with the uptime. Until set, the wall
    // clock is the host's real one.
    void setWallClock(double secondsSince1970);
    // Moves the uptime forward in one jump; every timer due by then fires once (a repeating
    // timer that missed several deadlines too, as with dispatch timers), at the new time, and
    // this returns when all work that caused has finished. A timer a handler schedules within
    // the jump fires on the next move. False (and nothing happens) when the target lies in the
    // past.
    bool setUptime(int64_t nanoseconds);
    void advanceClock(int64_t milliseconds);

    // --- stimuli ---------------------------------------------------------------------------
    // Hands the event to every live tap (valid, enabled, source attached) on the main run
    // loop, as the window server would, and returns once the callback and everything it
    // caused have finished.
    Delivery deliverKeyEvent(const SimulatedEvent& event);
    Delivery deliverKeyEvent(uint32_t type, SimulatedEvent event);
    // The system switches the live taps off and tells their callbacks with `type`
    // (cg::kEventTapDisabledByTimeout or cg::kEventTapDisabledByUserInput).
    Delivery deliverTapDisabled(uint32_t type);
    // The system switches the live taps off without telling their callbacks (as it may when a
    // permission is withdrawn). Returns how many it switched off.
    int switchTapsOff();

    // --- observation -----------------------------------------------------------------------
    std::vector<Action> actions() const;
    std::vector<Action> takeActions();  // returns and clears
    void clearActions();
    std::vector<TapStatus> taps() const;
    // How often each read-only query was made (e.g. "copyGuestWithPid", "windowList").
    std::map<std::string, uint64_t> queryCounts() const;
    // The whole desktop as the scenario format writes it.
    nlohmann::json snapshot() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
    struct Adapters;
    std::unique_ptr<Adapters> adapters_;
};

}  // namespace platform::sim

/*
 * Simulates a whole desktop in memory behind the platform's service interfaces, so the sidecar's
 * code runs against set-up applications, windows, event taps and a clock that moves on request.
 * State lives in one Core guarded by one non-recursive mutex; adapters and the handles they give
 * out share it, so code holding the lock must not call a service that takes it. What is not
 * simulated falls through to the host's services. Requests are logged as actions, and their
 * effects wait in a queue until a settle, a clock move or an event delivery, unless timing is
 * immediate. Key events run through the tap callbacks on the main thread while the caller waits.
 */
#include "platform/sim/simulated_desktop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/portable_dispatch.h"

namespace platform::sim {

using nlohmann::json;

namespace {

// The host backend's pieces that the simulation keeps (own pid, files, environment, ...).
const Services& hostPieces() {
    // A function-local static is built once, on first use and under the language's own lock, so
    // threads may race here. The references handed out below stay valid for the rest of the run.
    static const Services pieces = nativeServices();
    return pieces;
}
ProcessServices& hostProcess() { return *hostPieces().process; }
FileSystem& hostFiles() { return *hostPieces().files; }

// errSecCSReqFailed: the code does not satisfy the requirement.
constexpr int kRequirementFailed = -67050;

// The team named by exactly `anchor apple generic and certificate leaf[subject.OU] = "<team>"`
// (a team identifier: 10 characters A-Z, 0-9), else nullopt.
std::optional<std::string> teamOfRequirement(const std::string& text) {
    // The match is literal: the fixed prefix, ten characters, a closing quote. A text ending in =
    // "ABCDE12345" gives ABCDE12345, while a second blank or a further clause gives nullopt.
    static const std::string prefix = "anchor apple generic and certificate leaf[subject.OU] = \"";
    constexpr std::size_t kTeamLength = 10;
    // The exact length is tested first, so back() has a character to look at and the substr below
    // is sure to take a full ten.
    if (text.size() != prefix.size() + kTeamLength + 1 || text.compare(0, prefix.size(), prefix) != 0 ||
        text.back() != '"')
        return std::nullopt;
    std::string team = text.substr(prefix.size(), kTeamLength);
    // Lower case is refused as well: abcde12345 has the right length but gives nullopt.
    for (const char c : team)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
    return team;
}

// One tap as the desktop sees it. Records stay in Core::taps after the tap is invalidated or its
// handle is gone; the flags tell its state, and handles find their record by id.
struct TapRecord {
    uint64_t id = 0;
    EventTapCallback callback = nullptr;
    EventTapSpec spec;
    // Cleared by invalidate() and not set again, so an invalidated tap stays dead whatever
    // enable() is told.
    bool valid = true;
    bool enabled = true;  // CGEventTapCreate hands out an enabled tap
    // True between adding the tap's run loop source and removing it. A tap that is enabled but not
    // attached gets no events.
    bool attached = false;
    // Set when the sidecar drops its handle. The callback may no longer be wanted then, so every
    // delivery path skips the record.
    bool released = false;
};

// A running application with its launch number. A handle stores pid and number together and acts
// while both still match.
struct AppRecord {
    ApplicationSpec spec;
    uint64_t instance = 0;  // tells a relaunch under a reused pid from the original
};

// A null rectangle becomes JSON null, which keeps it apart from a real one at 0,0 with no size.
json rectToJson(const Rect& r) {
    if (r.isNull) return nullptr;
    return json{{"X", r.x}, {"Y", r.y}, {"Width", r.width}, {"Height", r.height}};
}

// Tells whether a window entry belongs to a pid. Entries are free-form JSON, so anything but an
// object with a numeric owner counts as no match. Comparing as double lets 501 and 501.0 both
// match, and a double holds each int32 exactly.
bool ownerPidIs(const json& window, int32_t pid) {
    if (!window.is_object()) return false;
    auto it = window.find(windowkey::kOwnerPID);
    if (it == window.end() || !it->is_number()) return false;
    return it->get<double>() == static_cast<double>(pid);
}

// The sidecar's parent watch (one per process): whichever of the simulated and the real
// parent goes first ends it, once, on a thread of its own.
std::atomic<void (*)()> g_onParentGone{nullptr};
// The exchange takes the callback and leaves null in one step, so of two threads arriving together
// one calls it and the other finds nothing.
void parentGoneOnce() {
    if (void (*onGone)() = g_onParentGone.exchange(nullptr)) onGone();
}
// Called from removeEverywhere with the Core's mutex held. Running the callback here would
// deadlock as soon as it asked a simulated service, hence the separate thread.
void parentGone() {
    try {
        std::thread(parentGoneOnce).detach();
    } catch (const std::system_error&) {
        // No thread to end the session on: the real parent's watch still stands.
    }
}

}  // namespace

// The state behind all adapters and handles. It is held by shared_ptr, so a tap or application
// handle that outlives the desktop object still has a Core to lock and read. The mutex guards
// every field below it.
struct SimulatedDesktop::Core {
    mutable std::mutex mutex;

    bool trusted = true;
    bool postEventAccess = true;
    bool listenEventAccess = true;
    bool secureEventInput = false;
    bool refuseTaps = false;
    int64_t tapTimeoutMs = kDefaultTapTimeoutMs;
    bool enableHonoured = true;
    bool runLoopSourceFails = false;
    EffectTiming effectTiming = EffectTiming::deferred;
    std::vector<std::function<void(Core&)>> pendingEffects;  // in the order they were asked for
    // Nullopt means that no window list can be had, which differs from an empty list. The value
    // may also be JSON other than a list, so code that edits it checks is_array first.
    std::optional<json> windows = json::array();
    std::vector<AppRecord> apps;
    // Counts up and is not reset, even when the application list is replaced, so a launch number
    // is not used twice.
    uint64_t nextInstance = 1;
    std::map<int32_t, ProcessSpec> processes;
    std::map<int32_t, CodeSigningSpec> guests;
    bool requirementFails = false;
    std::vector<DisplaySpec> displays;
    struct SysctlValue {
        // For text this includes the closing NUL; for an integer it is the four bytes in the
        // machine's own order.
        std::string bytes;  // as sysctlbyname hands them out
        bool text = false;
        bool raw = false;  // neither text nor a 32-bit integer: set byte for byte
    };
    std::map<std::string, SysctlValue> sysctl;
    std::optional<std::string> ioRegistry;
    HostIdentitySpec host;
    OwnProcessSpec own;
    std::optional<std::string> pasteboardText;  // nullopt: empty
    int64_t pasteboardChangeCount = 0;
    std::optional<int32_t> watchedParent;  // the parent the sidecar watches (ParentWatch)

    // The environment: `envLayer` over the host's (or over nothing once it is hidden).
    bool hostEnvironmentHidden = false;
    // A name with a value sets the variable; a name with nullopt hides the host's variable of that
    // name. Dropping the entry instead would let the host's value show through.
    std::map<std::string, std::optional<std::string>> envLayer;

    // Held by shared pointer so that a caller can copy it under the lock and run it after
    // unlocking, even if another observer is set meanwhile.
    std::shared_ptr<const std::function<void(FileAccess, const std::string&)>> fileObserver;
    bool modificationTimesReported = true;
    // Bytes a reader delivers before it fails. Nullopt means no fault, and 0 makes the first read
    // fail.
    std::optional<uint64_t> readFailureAfter;

    // The simulated uptime. It moves in setUptime alone, and not backwards.
    int64_t uptimeNs = 0;
    // The wall time set by a test, paired with the uptime at that moment in the next field. While
    // it is empty the host's wall clock is used.
    std::optional<double> wallBase;
    int64_t wallBaseUptimeNs = 0;

    // Kept in creation order, which is also the order of event delivery. A push_back may move the
    // records, so a TapRecord pointer is good just while the lock is held and nothing is added.
    std::vector<TapRecord> taps;
    uint64_t nextTap = 1;

    // What the sidecar asked for, in order, including requests that were refused. Plain queries go
    // to the counters below instead.
    std::vector<Action> log;
    std::map<std::string, uint64_t> counts;

    // Sets up a usable default machine: one built-in display, a few sysctl values and a registry
    // text. No lock is needed, as nobody else holds the Core yet.
    Core() {
        DisplaySpec builtin;
        builtin.id = 1;
        builtin.builtin = true;
        builtin.bounds = Rect{0, 0, 1512, 982, false};
        displays.push_back(builtin);
        setSysctlText("hw.model", "MacBookPro18,3");
        setSysctlText("machdep.cpu.brand_string", "Apple M1 Pro");
        setSysctlInt("kern.hv_vmm_present", 0);
        ioRegistry =
            "+-o MacBookPro18,3  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, "
            "active, busy 0 (0 ms), retain 42>\n"
            "    {\n"
            "      \"IOPlatformSerialNumber\" = \"C02SIMUL0001\"\n"
            "      \"IOPlatformUUID\" = \"5C1F2A3B-7D4E-4F60-8A9B-0C1D2E3F4A5B\"\n"
            "      \"manufacturer\" = <\"Apple Inc.\">\n"
            "      \"model\" = <\"MacBookPro18,3\">\n"
            "    }\n";
    }

    // --- helpers; the mutex is held by the caller ---
    void setSysctlText(const std::string& name, const std::string& value) {
        // The model name of 14 characters is thus stored as 15 bytes. The snapshot cuts the last
        // byte off again and relies on it being there.
        sysctl[name] = SysctlValue{value + '\0', true};  // the kernel hands out text with its NUL
    }
    void setSysctlInt(const std::string& name, int32_t value) {
        // Copies the value's memory as it is, so a reader gets four bytes to copy back into an
        // int32_t and not digits.
        sysctl[name] = SysctlValue{std::string(reinterpret_cast<const char*>(&value), sizeof value), false};
    }
    void record(std::string kind, std::optional<int32_t> pid, json detail = json::object()) {
        log.push_back(Action{std::move(kind), pid, std::move(detail)});
    }
    // A name not seen before starts at zero in the map, so the first call leaves it at 1.
    void count(const char* query) { ++counts[query]; }

    // The pointer leads into the apps vector. Adding or removing an application may invalidate it,
    // so it must not be kept past such a change or past the lock.
    AppRecord* findApp(int32_t pid) {
        for (auto& a : apps)
            if (a.spec.pid == pid) return &a;
        return nullptr;
    }
    // The application of that pid, unless it has gone or was relaunched under the same pid.
    AppRecord* findLive(int32_t pid, uint64_t instance) {
        // Pid 500 launched as number 3, ended, and launched again as number 4 is found by
        // findApp(500), but findLive(500, 3) gives null. An old handle therefore can't act on the
        // new application.
        AppRecord* a = findApp(pid);
        return a != nullptr && a->instance == instance ? a : nullptr;
    }
    // A change the sidecar's request makes to the desktop: now, or once its work is done.
    void effect(std::function<void(Core&)> change) {
        // In immediate mode the change runs inside the caller with the mutex held, so it must not
        // lock again, and record pointers the caller fetched before may be stale afterwards.
        if (effectTiming == EffectTiming::immediate) {
            change(*this);
        } else {
            // The change runs later, perhaps after its target has gone, so it must capture values
            // such as pid and instance, not record pointers.
            pendingEffects.push_back(std::move(change));
        }
    }
    void applyPendingEffects() {
        // The queue is swapped out before running, so a change that queues another neither
        // disturbs this loop nor runs in it; the new one waits for the next call. The caller holds
        // the mutex throughout.
        std::vector<std::function<void(Core&)>> batch;
        batch.swap(pendingEffects);
        for (auto& change : batch) change(*this);
    }
    TapRecord* findTap(uint64_t id) {
        for (auto& t : taps)
            if (t.id == id) return &t;
        return nullptr;
    }
    void removeWindowsOf(int32_t pid) {
        // With no list, or a value that is not a list, there are no entries to sort out, and the
        // value stays as it was set.
        if (!windows || !windows->is_array()) return;
        // The remaining windows are collected in their old order, since the position in the list
        // carries meaning for insertWindow and launchApplication.
        json kept = json::array();
        for (auto& w : *windows)
            if (!ownerPidIs(w, pid)) kept.push_back(w);
        *windows = std::move(kept);
    }
    // Takes a pid off the whole desktop: application, windows, process entry and code signing.
    // Parts the pid doesn't have are passed over, so it also works for a bare process.
    void removeEverywhere(int32_t pid) {
        apps.erase(std::remove_if(apps.begin(), apps.end(), [&](const AppRecord& a) { return a.spec.pid == pid; }),
                   apps.end());
        removeWindowsOf(pid);
        processes.erase(pid);
        guests.erase(pid);
        // An empty optional equals no pid, so nothing happens without a watch. The watch is
        // cleared before the notice goes out, so ending the same pid twice reports it once.
        if (watchedParent == pid) {
            watchedParent.reset();
            parentGone();
        }
    }
    void putApp(const ApplicationSpec& spec) {
        // An application already listed under this pid is updated in place and keeps its instance,
        // so handles the sidecar holds stay live. A new launch number is given just when the pid
        // was absent.
        if (AppRecord* a = findApp(spec.pid)) {
            a->spec = spec;
        } else {
            apps.push_back(AppRecord{spec, nextInstance++});
        }
    }
    int64_t now() const { return uptimeNs; }
};

// ---------------------------------------------------------------------------------------
// Service objects handed to the sidecar.

namespace {

using Core = SimulatedDesktop::Core;

// Uptime comes from the simulation alone, while wall time is the host's until a test sets it.
class SimClock final : public Clock {
public:
    explicit SimClock(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    int64_t uptimeNanoseconds() override {
        std::lock_guard<std::mutex> l(core_->mutex);
        return core_->uptimeNs;
    }
    double secondsSince1970() override {
        {
            // The inner block lets go of the mutex before the host's clock is asked.
            std::lock_guard<std::mutex> l(core_->mutex);
            // Wall time moves with the simulated uptime. Set to 1000 at an uptime of 2 s, it reads
            // 1003.5 once the uptime is 5.5 s.
            if (core_->wallBase)
                return *core_->wallBase + static_cast<double>(core_->uptimeNs - core_->wallBaseUptimeNs) / 1e9;
        }
        return hostPieces().clock->secondsSince1970();
    }

private:
    std::shared_ptr<Core> core_;
};

// Answers the permission questions from the flags in the Core. The prompting variant is logged as
// an action because a user would see it; it grants nothing and returns the flag as it stands.
class SimAccessibility final : public Accessibility {
public:
    explicit SimAccessibility(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    bool isProcessTrusted() override {
        std::lock_guard<std::mutex> l(core_->mutex);
        core_->count("isProcessTrusted");
        return core_->trusted;
    }
    bool isProcessTrustedWithPrompt() override {
        std::lock_guard<std::mutex> l(core_->mutex);
        core_->record("prompt_requested", std::nullopt, json{{"trusted", core_->trusted}});
        return core_->trusted;
    }
    bool canPostEvents() override {
        std::lock_guard<std::mutex> l(core_->mutex);
        core_->count("preflightPostEventAccess");
        return core_->postEventAccess;
    }
    bool canListenToEvents() override {
        std::lock_guard<std::mutex> l(core_->mutex);
        core_->count("preflightListenEventAccess");
        return core_->listenEventAccess;
    }
    bool isSecureEventInputEnabled() override {
        std::lock_guard<std::mutex> l(core_->mutex);
        core_->count("isSecureEventInputEnabled");
        return core_->secureEventInput;
    }

private:
    std::shared_ptr<Core> core_;
};

// Answers about a process from the first source that knows it: the process entries, then the
// applications, then our own pid and parent as set by OwnProcessSpec or the host. Other pids count
// as not existing, so real processes on the host don't leak into the simulation.
class SimProcess final : public ProcessServices {
public:
    explicit SimProcess(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    // The argument of value_or is evaluated in any case, so the host is asked here even when a
    // simulated pid is set; its answer is then dropped.
    int32_t currentPid() override { return own().pid.value_or(hostProcess().currentPid()); }
    int32_t parentPid() override { return own().parentPid.value_or(hostProcess().parentPid()); }
    uint32_t realUserId() override { return own().realUserId.value_or(hostProcess().realUserId()); }
    std::optional<std::string> ownExecutablePath() override {
        const OwnProcessSpec spec = own();
        // SIZE_MAX switches the length limit off, so just an empty path is turned into nullopt.
        if (spec.executablePath) return fitting(spec.executablePath, SIZE_MAX);
        return hostProcess().ownExecutablePath();
    }
    std::optional<std::string> executablePathOfPid(int32_t pid, std::size_t bufferSize) override {
        {
            std::lock_guard<std::mutex> l(core_->mutex);
            core_->count("executablePathOfPid");
            auto it = core_->processes.find(pid);
            // A process entry settles the answer. If it has no path the result is nullopt, even
            // when an application with the same pid has one.
            if (it != core_->processes.end()) return fitting(it->second.executablePath, bufferSize);
            if (AppRecord* a = core_->findApp(pid)) return fitting(a->spec.executablePath, bufferSize);
        }
        // Zero and negative numbers name no single process, so they are turned away before the
        // host could see them.
        if (pid <= 0) return std::nullopt;
        const OwnProcessSpec spec = own();
        // The copy was taken and the lock released before this point, as currentPid() and
        // parentPid() lock for themselves.
        if (pid == currentPid()) {
            if (spec.executablePath) return fitting(spec.executablePath, bufferSize);
            // With a made-up own pid the host is asked for our own path and not about the number,
            // which might belong to some other real process.
            if (spec.pid) return fitting(hostProcess().ownExecutablePath(), bufferSize);
            return hostProcess().executablePathOfPid(pid, bufferSize);
        }
        if (pid == parentPid()) {
            if (spec.parentExecutablePath) return fitting(spec.parentExecutablePath, bufferSize);
            if (spec.parentPid) return std::nullopt;  // a made-up parent nobody gave a path
            return hostProcess().executablePathOfPid(pid, bufferSize);
        }
        return std::nullopt;
    }
    // The simulated desktop has no exec and no start times: a process entry is known by its
    // path, an application by its launch (a relaunch under the same pid is another) and path.
    std::optional<ProcessIncarnation> incarnationOfPid(int32_t pid) override {
        {
            std::lock_guard<std::mutex> l(core_->mutex);
            core_->count("incarnationOfPid");
            auto it = core_->processes.find(pid);
            // Two calls give equal results while the path stays the same, so replacing the entry
            // with another path reads as a different process.
            if (it != core_->processes.end()) return ProcessIncarnation{0, 0, it->second.executablePath.value_or("")};
            if (AppRecord* a = core_->findApp(pid))
                return ProcessIncarnation{static_cast<int64_t>(a->instance), 0, a->spec.executablePath.value_or("")};
        }
        if (pid <= 0) return std::nullopt;
        const OwnProcessSpec spec = own();
        // The host is asked just for pids that are truly ours or our parent's. A made-up one
        // yields nullopt, since the same number on the host would be a stranger.
        if ((pid == currentPid() && !spec.pid) || (pid == parentPid() && !spec.parentPid))
            return hostProcess().incarnationOfPid(pid);
        return std::nullopt;
    }
    std::optional<uint32_t> effectiveUserIdOfPid(int32_t pid) override {
        // The finding is carried out of the locked block because realUserId() takes the mutex
        // itself.
        bool simulatedApp = false;
        {
            std::lock_guard<std::mutex> l(core_->mutex);
            core_->count("effectiveUserIdOfPid");
            auto it = core_->processes.find(pid);
            if (it != core_->processes.end()) return it->second.effectiveUid;
            simulatedApp = core_->findApp(pid) != nullptr;
        }
        if (simulatedApp) return realUserId();  // an application without a process entry runs as our user
        // Neither simulated nor one of our own real neighbours: no such process.
        if (pid <= 0) return std::nullopt;
        const OwnProcessSpec spec = own();
        if (pid == currentPid())
            return spec.pid ? std::optional<uint32_t>(realUserId()) : hostProcess().effectiveUserIdOfPid(pid);
        if (pid == parentPid())
            return spec.parentPid ? std::optional<uint32_t>(realUserId()) : hostProcess().effectiveUserIdOfPid(pid);
        return std::nullopt;
    }
    // Decides whether the signal arrives, queues the death for SIGKILL and logs the attempt. Other
    // signals are logged with no effect on the desktop. A pid that is neither a process entry nor
    // an application gives -1, and no real process is signalled.
    int sendSignal(int32_t pid, int signal) override {
        std::lock_guard<std::mutex> l(core_->mutex);
        bool delivered = false;
        auto it = core_->processes.find(pid);
        if (it != core_->processes.end()) {
            // The entry's flag decides, even when an application shares the pid, so a test can
            // have a running application whose process refuses signals.
            delivered = it->second.signalsDelivered;
        } else {
            delivered = core_->findApp(pid) != nullptr;
        }
        // With deferred timing the process is still there when this call returns 0. The sidecar
        // sees it vanish after the next settle, as with a real process that takes time to die.
        if (delivered && signal == SIGKILL) core_->effect([pid](Core& c) { c.removeEverywhere(pid); });
        core_->record("signal", pid, json{{"signal", signal}, {"delivered", delivered}});
        return delivered ? 0 : -1;
    }
    bool isTerminal(int fd) override {
        const OwnProcessSpec spec = own();
        // Just descriptors 0 and 1 can be simulated. Descriptor 2 and higher get the host's
        // answer.
        if (fd == 0 && spec.stdinIsTerminal) return *spec.stdinIsTerminal;
        if (fd == 1 && spec.stdoutIsTerminal) return *spec.stdoutIsTerminal;
        return hostProcess().isTerminal(fd);
    }
    Answer standardStreamsHeldBy(int32_t pid) override {
        const OwnProcessSpec spec = own();
        if (pid == parentPid()) {
            // An answer set by the test comes before the rule for made-up parents, so a simulated
            // parent can still be said to hold the streams.
            if (spec.streamsHeldByParent) return *spec.streamsHeldByParent;
            if (spec.parentPid) return Answer::unknown;  // a made-up parent holds nothing real
        }
        return hostProcess().standardStreamsHeldBy(pid);
    }
    Answer isBeingTraced() override { return own().beingTraced.value_or(hostProcess().isBeingTraced()); }
    void denyDebuggerAttachment() override { hostProcess().denyDebuggerAttachment(); }
    // Our own parent as simulated; a made-up parent has no known parent of its own.
    std::optional<int32_t> parentPidOfPid(int32_t pid) override {
        const OwnProcessSpec spec = own();
        // Our own pid is tested first, so the simulated parent is reported even where the host
        // knows a different one.
        if (pid == currentPid()) return parentPid();
        if (spec.parentPid && pid == *spec.parentPid) return std::nullopt;
        return hostProcess().parentPidOfPid(pid);
    }
    Answer inInitialUserNamespace() override { return hostProcess().inInitialUserNamespace(); }
    Answer attachableBySameUser() override { return hostProcess().attachableBySameUser(); }
    // Really ends the process: the simulation has nothing to stand in for an exit.
    void exitProcess(int status) override { hostProcess().exitProcess(status); }

private:
    OwnProcessSpec own() const {
        // Returns a copy so that callers can go on to other methods that lock. Two calls may see
        // different settings if a test changes them in between.
        std::lock_guard<std::mutex> l(core_->mutex);
        return core_->own;
    }
    static std::optional<std::string> fitting(const std::optional<std::string>& path, std::size_t bufferSize) {
        // A path must be shorter than the buffer, which leaves room for a closing NUL: 10
        // characters fit a buffer of 11 but not one of 10. A missing or empty path gives nullopt
        // too.
        if (!path || path->empty() || path->size() >= bufferSize) return std::nullopt;
        return path;
    }
    std::shared_ptr<Core> core_;
};

// Looks a variable up in the layer first and falls back to the host unless it is hidden. Both
// methods let go of the lock before they ask the host.
class SimEnvironment final : public Environment {
public:
    explicit SimEnvironment(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    std::optional<std::string> get(const std::string& name) override {
        {
            std::lock_guard<std::mutex> l(core_->mutex);
            auto it = core_->envLayer.find(name);
            // An entry holding nullopt is returned as it is, which makes the variable unset even
            // though the host has it.
            if (it != core_->envLayer.end()) return it->second;
            if (core_->hostEnvironmentHidden) return std::nullopt;
        }
        return hostPieces().environment->get(name);
    }
    // The layer's set variables over the host's names (none once the host's are hidden).
    std::vector<std::string> names() override {
        std::map<std::string, bool> set;
        bool hidden = false;
        {
            std::lock_guard<std::mutex> l(core_->mutex);
            // Removed names are kept with false for now, so that the host's variable of the same
            // name can be recognised and left out below.
            for (const auto& [name, value] : core_->envLayer) set[name] = value.has_value();
            hidden = core_->hostEnvironmentHidden;
        }
        if (!hidden) {
            // The emplace leaves an existing key alone, so the layer wins. With A removed and B
            // set in the layer, and A and C on the host, the result is B and C.
            for (const std::string& name : hostPieces().environment->names()) set.emplace(name, true);
        }
        std::vector<std::string> found;
        for (const auto& [name, present] : set) {
            if (present) found.push_back(name);
        }
        return found;
    }

private:
    std::shared_ptr<Core> core_;
};

// The host's files seen from the simulated working directory, with the faults a test set.
class SimFiles final : public FileSystem {
public:
    explicit SimFiles(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    // Like the two path lookups below, this goes to the host with the path made absolute and is
    // not reported to the file observer.
    bool exists(const std::string& path) override { return hostFiles().exists(absolute(path)); }
    std::optional<std::string> realPath(const std::string& path) override {
        return hostFiles().realPath(absolute(path));
    }
    std::string resolveSymlinks(const std::string& path) override {
        return hostFiles().resolveSymlinks(absolute(path));
    }
    std::optional<std::string> currentDirectory() override {
        {
            std::lock_guard<std::mutex> l(core_->mutex);
            if (core_->own.workingDirectory) return core_->own.workingDirectory;
        }
        return hostFiles().currentDirectory();
    }
    std::optional<FileAttributes> attributes(const std::string& path) override {
        // The host is asked before the lock is taken: absolute() locks for itself, and disk access
        // would hold up the other services.
        std::optional<FileAttributes> a = hostFiles().attributes(absolute(path));
        std::lock_guard<std::mutex> l(core_->mutex);
        if (a && !core_->modificationTimesReported) a->modificationTime.reset();
        return a;
    }
    std::unique_ptr<FileReader> openForReading(const std::string& path) override {
        // The observer gets the path as the sidecar wrote it, before the working directory is
        // added, and is told even if the open then fails.
        observe(FileAccess::open, path);
        return open(path);
    }
    // Reads through the private open(), so faults apply here as well but the observer sees a
    // single readWhole and no extra open.
    std::optional<std::string> readWholeFile(const std::string& path) override {
        observe(FileAccess::readWhole, path);
        std::unique_ptr<FileReader> reader = open(path);
        if (!reader) return std::nullopt;
        return readToEnd(*reader);
    }

private:
    // The host's reader with the faults a test set: a read error once `limit` bytes were
    // delivered, attributes without a modification time.
    class FaultyReader final : public FileReader {
    public:
        FaultyReader(std::unique_ptr<FileReader> inner, std::optional<uint64_t> limit, bool timesReported)
            : inner_(std::move(inner)), limit_(limit), timesReported_(timesReported) {}
        long read(unsigned char* buffer, std::size_t capacity) override {
            // Without a limit the wrapper is there just for the modification time, and reads pass
            // straight through.
            if (!limit_) return inner_->read(buffer, capacity);
            // Once the limit is reached each further read fails. A file exactly as long as the
            // limit therefore ends in an error and not in a normal end of file; a shorter one ends
            // normally.
            if (delivered_ >= *limit_) return -1;
            // Cuts the request so that the limit is hit to the byte: with a limit of 10, 6
            // delivered and room for 8, at most 4 are read, and the next call fails.
            const auto room = static_cast<std::size_t>(std::min<uint64_t>(capacity, *limit_ - delivered_));
            const long n = inner_->read(buffer, room);
            // Zero or a negative result adds nothing, so an end or an error of the host's reader
            // is passed on without moving the count.
            if (n > 0) delivered_ += static_cast<uint64_t>(n);
            return n;
        }
        std::optional<FileAttributes> attributes() override {
            std::optional<FileAttributes> a = inner_->attributes();
            if (a && !timesReported_) a->modificationTime.reset();
            return a;
        }

    private:
        std::unique_ptr<FileReader> inner_;
        std::optional<uint64_t> limit_;
        bool timesReported_;
        uint64_t delivered_ = 0;
    };

    // Joins a relative path to the simulated working directory: a.txt in /work becomes
    // /work/a.txt, and in / it becomes /a.txt. Dots are left for the host to resolve.
    std::string absolute(const std::string& path) const {
        // An empty path is kept empty. Joined, it would name the working directory itself and seem
        // to exist.
        if (path.empty() || path.front() == '/') return path;
        std::lock_guard<std::mutex> l(core_->mutex);
        // Without a simulated directory the host resolves relative paths against the real one.
        if (!core_->own.workingDirectory) return path;
        std::string out = *core_->own.workingDirectory;
        if (out.empty() || out.back() != '/') out.push_back('/');
        return out + path;
    }
    void observe(FileAccess access, const std::string& path) {
        std::shared_ptr<const std::function<void(FileAccess, const std::string&)>> observer;
        {
            std::lock_guard<std::mutex> l(core_->mutex);
            // The copy keeps the observer alive, and calling it after the unlock lets it use the
            // desktop, for example to change a setting in the middle of a read.
            observer = core_->fileObserver;
        }
        if (observer) (*observer)(access, path);
    }
    std::unique_ptr<FileReader> open(const std::string& path) {
        std::optional<uint64_t> failAfter;
        bool timesReported = true;
        {
            // The faults are fixed when the file is opened. Changing them later affects the next
            // open, not readers already handed out.
            std::lock_guard<std::mutex> l(core_->mutex);
            failAfter = core_->readFailureAfter;
            timesReported = core_->modificationTimesReported;
        }
        std::unique_ptr<FileReader> reader = hostFiles().openForReading(absolute(path));
        // Without faults the host's own reader is returned, with no wrapper in the way. A failed
        // open stays null.
        if (!reader || (!failAfter && timesReported)) return reader;
        return std::make_unique<FaultyReader>(std::move(reader), failAfter, timesReported);
    }
    std::shared_ptr<Core> core_;
};

// Reports the names in the HostIdentitySpec as they are. Unlike the own-process values, these
// don't fall back to the host's.
class SimHostIdentity final : public HostIdentity {
public:
    explicit SimHostIdentity(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    std::optional<std::string> computerName() override {
        std::lock_guard<std::mutex> l(core_->mutex);
        return core_->host.computerName;
    }
    std::string hostName() override {
        std::lock_guard<std::mutex> l(core_->mutex);
        return core_->host.hostName;
    }
    std::string userName() override {
        std::lock_guard<std::mutex> l(core_->mutex);
        return core_->host.userName;
    }

private:
    std::shared_ptr<Core> core_;
};

// Hands out the stored bytes without interpreting them, so the caller has to deal with the NUL of
// a text or the width of an integer. A name that was not set gives nullopt.
class SimSysctl final : public Sysctl {
public:
    explicit SimSysctl(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    std::optional<std::string> valueByName(const std::string& name) override {
        std::lock_guard<std::mutex> l(core_->mutex);
        core_->count("sysctl");
        auto it = core_->sysctl.find(name);
        if (it == core_->sysctl.end()) return std::nullopt;
        return it->second.bytes;
    }

private:
    std::shared_ptr<Core> core_;
};

class SimIoRegistry final : public IoRegistry {
public:
    explicit SimIoRegistry(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    std::optional<std::string> platformExpertDeviceText() override {
        std::lock_guard<std::mutex> l(core_->mutex);
        core_->count("ioRegistry");
        return core_->ioRegistry;
    }

private:
    std::shared_ptr<Core> core_;
};

// --- event taps ---

class SimEventTap final : public EventTap {
public:
    SimEventTap(std::shared_ptr<Core> c, uint64_t id) : core_(std::move(c)), id_(id) {}
    // Marks the record and leaves it in place, so taps() can still show it. The destructor takes
    // the mutex, so the last reference to a handle must not be dropped by code that holds it.
    ~SimEventTap() override {
        std::lock_guard<std::mutex> l(core_->mutex);
        if (TapRecord* t = core_->findTap(id_)) t->released = true;
    }
    void enable(bool enabled) override {
        std::lock_guard<std::mutex> l(core_->mutex);
        TapRecord* t = core_->findTap(id_);
        if (t == nullptr) return;
        // When enabling is not honoured, enable(true) leaves the tap off, even if it was on
        // before. The caller finds out through isEnabled().
        if (t->valid) t->enabled = enabled && core_->enableHonoured;
        // Logged even if the state did not change, so a test can count attempts to revive a tap.
        core_->record(enabled ? "tap_enabled" : "tap_disabled", std::nullopt, json{{"tap", id_}});
    }
    bool isEnabled() override {
        std::lock_guard<std::mutex> l(core_->mutex);
        TapRecord* t = core_->findTap(id_);
        return t != nullptr && t->valid && t->enabled;
    }
    // Switches the tap off for good. A second call changes nothing more but is logged again.
    void invalidate() override {
        std::lock_guard<std::mutex> l(core_->mutex);
        TapRecord* t = core_->findTap(id_);
        if (t == nullptr) return;
        t->valid = false;
        t->enabled = false;
        core_->record("tap_invalidated", std::nullopt, json{{"tap", id_}});
    }
    uint64_t id() const { return id_; }

private:
    std::shared_ptr<Core> core_;
    uint64_t id_;
};

// Holds the tap's id and no pointer to it, so a source may outlive the tap; attach then looks the
// record up afresh.
class SimRunLoopSource final : public RunLoopSource {
public:
    explicit SimRunLoopSource(uint64_t tapId) : tapId(tapId) {}
    const uint64_t tapId;
};

class SimEventTaps final : public EventTaps {
public:
    explicit SimEventTaps(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    std::shared_ptr<EventTap> createTap(const EventTapSpec& spec, EventTapCallback callback) override {
        std::lock_guard<std::mutex> l(core_->mutex);
        // Put together before the decision, so that a refusal is logged with the same fields as a
        // creation.
        json detail{{"location", spec.location},
                    {"placement", spec.placement},
                    {"options", spec.options},
                    {"eventsOfInterest", spec.eventsOfInterest}};
        // A tap without a callback is refused like one the test forbids. No id is used up in
        // either case.
        if (core_->refuseTaps || callback == nullptr) {
            core_->record("tap_refused", std::nullopt, std::move(detail));
            return nullptr;
        }
        TapRecord rec;
        rec.id = core_->nextTap++;
        rec.callback = callback;
        rec.spec = spec;
        core_->taps.push_back(rec);
        detail["tap"] = rec.id;
        core_->record("tap_created", std::nullopt, std::move(detail));
        // The handle is made while the lock is held, which works because its constructor doesn't
        // lock.
        return std::make_shared<SimEventTap>(core_, rec.id);
    }
    std::shared_ptr<RunLoopSource> createRunLoopSource(EventTap& tap) override {
        // The cast also accepts no tap of another implementation: such a tap has no id here, and
        // the result is null.
        auto* sim = dynamic_cast<SimEventTap*>(&tap);
        if (sim == nullptr) return nullptr;
        {
            std::lock_guard<std::mutex> l(core_->mutex);
            if (core_->runLoopSourceFails) return nullptr;
        }
        return std::make_shared<SimRunLoopSource>(sim->id());
    }
    void addSourceToMainRunLoop(RunLoopSource& source) override { attach(source, true); }
    void removeSourceFromMainRunLoop(RunLoopSource& source) override { attach(source, false); }

private:
    // Adding and removing differ just in the flag written. The flag is what delivery looks at, so
    // events flow to a tap from this point on, provided it is valid and enabled.
    void attach(RunLoopSource& source, bool on) {
        auto* sim = dynamic_cast<SimRunLoopSource*>(&source);
        if (sim == nullptr) return;
        std::lock_guard<std::mutex> l(core_->mutex);
        if (TapRecord* t = core_->findTap(sim->tapId)) t->attached = on;
        core_->record(on ? "source_added" : "source_removed", std::nullopt, json{{"tap", sim->tapId}});
    }
    std::shared_ptr<Core> core_;
};

// Returns a copy of the list as it stands, so the sidecar keeps the old view until it asks again.
// Nullopt passes on that no list could be had.
class SimWindowList final : public WindowList {
public:
    explicit SimWindowList(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    std::optional<json> copyOnScreenWindowInfo() override {
        std::lock_guard<std::mutex> l(core_->mutex);
        core_->count("windowList");
        return core_->windows;
    }

private:
    std::shared_ptr<Core> core_;
};

// --- workspace ---

class SimRunningApplication final : public RunningApplication {
public:
    // Made by SimWorkspace with the mutex held, so it just copies. The instance taken here ties
    // the handle to this one launch.
    SimRunningApplication(std::shared_ptr<Core> c, const AppRecord& rec)
        : core_(std::move(c)), snapshot_(rec.spec), instance_(rec.instance) {}

    // The properties are the application's when the handle was made.
    int32_t processIdentifier() const override { return snapshot_.pid; }
    std::optional<std::string> localizedName() const override { return snapshot_.localizedName; }
    std::optional<std::string> executablePath() const override { return snapshot_.executablePath; }
    std::optional<std::string> bundlePath() const override { return snapshot_.bundlePath; }
    std::optional<std::string> bundleIdentifier() const override { return snapshot_.bundleIdentifier; }
    bool isActive() const override { return snapshot_.active; }
    int activationPolicy() const override { return snapshot_.activationPolicy; }

    bool hide() override {
        std::lock_guard<std::mutex> l(core_->mutex);
        // The record is looked up again by pid and instance. A handle whose application has ended
        // or been relaunched gets null and the request is not accepted.
        AppRecord* a = live();
        const bool accepted = a != nullptr && a->spec.acceptsHide;
        if (accepted) {
            // Captures numbers and no pointers, so the change still works after this handle is
            // destroyed.
            core_->effect([pid = snapshot_.pid, instance = instance_](Core& c) {
                // Between the request and its effect the application may have ended, for instance
                // through an earlier change in the same batch, so it is looked up once more.
                AppRecord* app = c.findLive(pid, instance);
                if (app == nullptr) return;
                app->spec.hidden = true;
                app->spec.active = false;
                if (app->spec.hideRemovesWindows) c.removeWindowsOf(pid);
            });
        }
        // Says whether the request was accepted, not whether the hiding has happened: under
        // deferred timing the application is still visible now.
        core_->record("hide", snapshot_.pid, json{{"accepted", accepted}});
        return accepted;
    }
    bool activate(unsigned options) override {
        std::lock_guard<std::mutex> l(core_->mutex);
        const bool accepted = live() != nullptr;
        if (accepted) {
            core_->effect([pid = snapshot_.pid, instance = instance_](Core& c) {
                AppRecord* app = c.findLive(pid, instance);
                if (app == nullptr) return;
                // Clears the flag on all applications before setting it on one, so activating
                // leaves a single active application.
                for (auto& other : c.apps) other.spec.active = false;
                app->spec.active = true;
                app->spec.hidden = false;
            });
        }
        core_->record("activate", snapshot_.pid, json{{"options", options}, {"accepted", accepted}});
        return accepted;
    }
    // Both ways of ending share end(); the pointer to member picks which of the application's two
    // consent flags applies. An application can so refuse terminate and still yield to
    // forceTerminate.
    bool terminate() override { return end("terminate", &ApplicationSpec::acceptsTerminate); }
    bool forceTerminate() override { return end("force_terminate", &ApplicationSpec::acceptsForceTerminate); }

private:
    // The application this handle names, while it still runs (not relaunched under its pid).
    AppRecord* live() const { return core_->findLive(snapshot_.pid, instance_); }
    bool end(const char* kind, bool ApplicationSpec::*accepts) {
        std::lock_guard<std::mutex> l(core_->mutex);
        AppRecord* a = live();
        const bool accepted = a != nullptr && a->spec.*accepts;
        if (accepted) {
            core_->effect([pid = snapshot_.pid, instance = instance_](Core& c) {
                // The check by instance keeps a delayed end from hitting a new launch under the
                // same pid. Two accepted requests in one batch are harmless, as the second finds
                // nothing.
                if (c.findLive(pid, instance) != nullptr) c.removeEverywhere(pid);
            });
        }
        core_->record(kind, snapshot_.pid, json{{"accepted", accepted}});
        return accepted;
    }

    std::shared_ptr<Core> core_;
    ApplicationSpec snapshot_;
    uint64_t instance_;
};

// Makes a fresh handle with current properties on each call. To see the outcome of hide or
// activate, ask here again: an older handle keeps the values it was made with.
class SimWorkspace final : public Workspace {
public:
    explicit SimWorkspace(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    std::vector<std::shared_ptr<RunningApplication>> runningApplications() override {
        std::lock_guard<std::mutex> l(core_->mutex);
        core_->count("runningApplications");
        std::vector<std::shared_ptr<RunningApplication>> out;
        out.reserve(core_->apps.size());
        for (const auto& a : core_->apps) out.push_back(std::make_shared<SimRunningApplication>(core_, a));
        return out;
    }
    std::shared_ptr<RunningApplication> applicationWithPid(int32_t pid) override {
        std::lock_guard<std::mutex> l(core_->mutex);
        core_->count("applicationWithPid");
        const AppRecord* a = core_->findApp(pid);
        if (a == nullptr) return nullptr;
        return std::make_shared<SimRunningApplication>(core_, *a);
    }

private:
    std::shared_ptr<Core> core_;
};

// --- code signing ---

class SimGuestCode final : public GuestCode {
public:
    explicit SimGuestCode(CodeSigningSpec s) : spec(std::move(s)) {}
    // A constant copy of the entry as it was at the lookup. It needs no lock, and later changes to
    // the code signing entries don't reach it.
    const CodeSigningSpec spec;
};

// Keeps the text alone. Whether it is understood shows at checkValidity, so creating a requirement
// with odd text succeeds.
class SimRequirement final : public CodeRequirement {
public:
    explicit SimRequirement(std::string t) : text(std::move(t)) {}
    const std::string text;
};

class SimCodeSigning final : public CodeSigning {
public:
    explicit SimCodeSigning(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    std::shared_ptr<GuestCode> copyGuestWithPid(int32_t pid) override {
        std::lock_guard<std::mutex> l(core_->mutex);
        core_->count("copyGuestWithPid");
        auto it = core_->guests.find(pid);
        // An entry with guestCode off acts like a missing one. This lets a test keep the pid
        // listed while its lookup fails.
        if (it == core_->guests.end() || !it->second.guestCode) return nullptr;
        return std::make_shared<SimGuestCode>(it->second);
    }
    std::optional<std::string> signingIdentifier(GuestCode& code) override {
        count("signingIdentifier");
        auto* sim = dynamic_cast<SimGuestCode*>(&code);
        if (sim == nullptr) return std::nullopt;
        return sim->spec.signingIdentifier;
    }
    std::shared_ptr<CodeRequirement> createRequirement(const std::string& text) override {
        std::lock_guard<std::mutex> l(core_->mutex);
        core_->count("createRequirement");
        if (core_->requirementFails) return nullptr;
        return std::make_shared<SimRequirement>(text);
    }
    int checkValidity(GuestCode& code, CodeRequirement& requirement) override {
        // Counted through the private helper, which locks and unlocks at once; the rest reads just
        // constant copies.
        count("checkValidity");
        auto* sim = dynamic_cast<SimGuestCode*>(&code);
        auto* req = dynamic_cast<SimRequirement*>(&requirement);
        if (sim == nullptr || req == nullptr) return kRequirementFailed;
        // The only requirements the simulated Security framework understands.
        if (req->text == "anchor apple") return sim->spec.satisfiesAnchorApple ? 0 : kRequirementFailed;
        const std::optional<std::string> team = teamOfRequirement(req->text);
        // The first test matters: a text that was not understood gives an empty team, and an empty
        // optional equals the empty team of an unsigned application. Without it, such code would
        // pass any unknown requirement.
        if (team && sim->spec.teamIdentifier == team) return 0;
        return kRequirementFailed;
    }

private:
    void count(const char* what) {
        std::lock_guard<std::mutex> l(core_->mutex);
        core_->count(what);
    }
    std::shared_ptr<Core> core_;
};

// Lists and describes the displays. The two list calls are counted, while questions about a single
// display are not.
class SimDisplays final : public Displays {
public:
    explicit SimDisplays(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    std::vector<uint32_t> onlineDisplays(uint32_t capacity) override {
        return list(capacity, &DisplaySpec::online, "onlineDisplays");
    }
    std::vector<uint32_t> activeDisplays(uint32_t capacity) override {
        return list(capacity, &DisplaySpec::active, "activeDisplays");
    }
    bool isBuiltin(uint32_t display) override { return find(display).builtin; }
    bool isInMirrorSet(uint32_t display) override { return find(display).inMirrorSet; }
    uint32_t mirrorsDisplay(uint32_t display) override { return find(display).mirrors; }
    Rect bounds(uint32_t display) override { return find(display).bounds; }

private:
    // The pointer to member picks the flag to filter by, and the order is that of setDisplays.
    std::vector<uint32_t> list(uint32_t capacity, bool DisplaySpec::*which, const char* what) {
        std::lock_guard<std::mutex> l(core_->mutex);
        core_->count(what);
        std::vector<uint32_t> out;
        for (const auto& d : core_->displays) {
            // Tested before adding, so a capacity of 0 gives an empty list. Just matching displays
            // use up room: with the first one offline and a capacity of 1, the second is returned.
            if (out.size() >= capacity) break;
            if (d.*which) out.push_back(d.id);
        }
        return out;
    }
    // An unknown display answers like Quartz does for a stale id: nothing set, zero bounds.
    DisplaySpec find(uint32_t display) {
        // Returns a copy, as a reference would outlive the lock and could dangle after
        // setDisplays.
        std::lock_guard<std::mutex> l(core_->mutex);
        for (const auto& d : core_->displays)
            if (d.id == display) return d;
        DisplaySpec none;
        none.online = none.active = false;
        return none;
    }
    std::shared_ptr<Core> core_;
};

}  // namespace

// ---------------------------------------------------------------------------------------

namespace {

// The simulated parent (OwnProcessSpec::parentPid, else the real one) ends when the desktop
// loses that pid (end_process, or a SIGKILL the sidecar sends it); the real parent is watched
// too, since the simulated desktop still lives in a real process.
class SimParentWatch final : public ParentWatch {
public:
    explicit SimParentWatch(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    bool watchParent(int32_t parentPid, void (*onGone)()) override {
        // Stored before the pid is published below. In the other order, a removal in between would
        // clear the watch, find no callback and lose the notice.
        g_onParentGone.store(onGone);
        {
            std::lock_guard<std::mutex> l(core_->mutex);
            core_->watchedParent = parentPid;
        }
        // The host watches the real parent whatever pid was asked for. Both routes end in
        // parentGoneOnce, so the callback runs once even if both parents go. The result is the
        // host's alone.
        return hostPieces().parentWatch->watchParent(hostProcess().parentPid(), parentGoneOnce);
    }

private:
    std::shared_ptr<Core> core_;
};

class SimPasteboard final : public Pasteboard {
public:
    explicit SimPasteboard(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    bool clearContents() override {
        std::lock_guard<std::mutex> l(core_->mutex);
        // Clearing raises the change count even if the pasteboard was empty already, and the new
        // count goes into the log.
        core_->pasteboardText.reset();
        ++core_->pasteboardChangeCount;
        core_->record("pasteboard_cleared", std::nullopt, json{{"changeCount", core_->pasteboardChangeCount}});
        return true;
    }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace

// Owns one adapter for each simulated service. Their addresses stay the same for the life of the
// desktop, which the plain pointers in Services depend on.
struct SimulatedDesktop::Adapters {
    explicit Adapters(const std::shared_ptr<Core>& c)
        : clock(c), accessibility(c), process(c), environment(c), files(c), host(c), sysctl(c), ioRegistry(c),
          eventTaps(c), windows(c), workspace(c), codeSigning(c), displays(c), parentWatch(c),
          pasteboard(c) {}
    SimClock clock;
    SimAccessibility accessibility;
    SimProcess process;
    SimEnvironment environment;
    SimFiles files;
    SimHostIdentity host;
    SimSysctl sysctl;
    SimIoRegistry ioRegistry;
    SimEventTaps eventTaps;
    SimWindowList windows;
    SimWorkspace workspace;
    SimCodeSigning codeSigning;
    SimDisplays displays;
    SimParentWatch parentWatch;
    SimPasteboard pasteboard;
};

// The kind and pid are written last, so a detail with a key of the same name is overwritten. A
// detail that is not an object is left out.
json Action::toJson() const {
    json out = detail.is_object() ? detail : json::object();
    out["action"] = kind;
    if (pid) out["pid"] = *pid;
    return out;
}

const char* effectTimingName(EffectTiming timing) {
    return timing == EffectTiming::immediate ? "immediate" : "deferred";
}

// The inverse of effectTimingName. Names are compared exactly, so Immediate with a capital gives
// nullopt.
std::optional<EffectTiming> effectTimingNamed(const std::string& name) {
    if (name == "deferred") return EffectTiming::deferred;
    if (name == "immediate") return EffectTiming::immediate;
    return std::nullopt;
}

const char* deliveryName(Delivery d) {
    switch (d) {
        case Delivery::passed: return "passed";
        case Delivery::dropped: return "dropped";
        case Delivery::noTap: return "no_tap";
        case Delivery::timedOut: return "timed_out";
    }
    // Reached just for a value outside the enumeration, such as a cast integer.
    return "no_tap";
}

SimulatedDesktop::SimulatedDesktop()
    : core_(std::make_shared<Core>()), adapters_(std::make_unique<Adapters>(core_)) {}

SimulatedDesktop::~SimulatedDesktop() = default;

// Collects pointers to the adapters, so the result must not be used once this desktop is
// destroyed. The launcher, the crypto and the watch on the real parent remain the host's.
Services SimulatedDesktop::services() {
    Services s;
    s.clock = &adapters_->clock;
    s.accessibility = &adapters_->accessibility;
    s.process = &adapters_->process;
    s.files = &adapters_->files;
    s.environment = &adapters_->environment;
    s.host = &adapters_->host;
    s.sysctl = &adapters_->sysctl;
    s.ioRegistry = &adapters_->ioRegistry;
    // Programs started through this are real processes of the host and don't appear among the
    // simulated ones.
    s.launcher = hostPieces().launcher;
    s.eventTaps = &adapters_->eventTaps;
    s.windows = &adapters_->windows;
    s.workspace = &adapters_->workspace;
    s.codeSigning = &adapters_->codeSigning;
    s.displays = &adapters_->displays;
    s.dispatch = &dispatch::portableDispatch();
    s.crypto = hostPieces().crypto;  // not simulated: the native backend's
    s.parentWatch = &adapters_->parentWatch;
    s.pasteboard = &adapters_->pasteboard;
    return s;
}

void SimulatedDesktop::install() {
    // Manual firing first: the automatic timer thread then no longer reads the installed
    // clock, so swapping the services under it is safe.
    dispatch::setManualTimerFiring(true);
    platform::install(services());
}

void SimulatedDesktop::restore(const Services& previous) {
    // The order mirrors install(): the earlier services go back first, so the timer thread, when
    // it runs again, reads their clock and not the simulated one. The caller must have kept what
    // was installed before.
    platform::install(previous);
    dispatch::setManualTimerFiring(false);
}

// --- the desktop -------------------------------------------------------------------------

#define SIM_LOCKED std::lock_guard<std::mutex> lock_(core_->mutex)

void SimulatedDesktop::setAccessibilityTrusted(bool trusted) { SIM_LOCKED; core_->trusted = trusted; }
void SimulatedDesktop::setPostEventAccess(bool granted) { SIM_LOCKED; core_->postEventAccess = granted; }
void SimulatedDesktop::setListenEventAccess(bool granted) { SIM_LOCKED; core_->listenEventAccess = granted; }
void SimulatedDesktop::setSecureEventInput(bool enabled) { SIM_LOCKED; core_->secureEventInput = enabled; }
// Affects later createTap calls; taps that exist already go on working.
void SimulatedDesktop::setTapCreationRefused(bool refused) { SIM_LOCKED; core_->refuseTaps = refused; }
// Zero or less switches the timeout off, and a delivery then waits for the callbacks as long as
// they take.
void SimulatedDesktop::setTapTimeout(int64_t milliseconds) { SIM_LOCKED; core_->tapTimeoutMs = milliseconds; }
void SimulatedDesktop::setTapEnableHonoured(bool honoured) { SIM_LOCKED; core_->enableHonoured = honoured; }
void SimulatedDesktop::setRunLoopSourceCreationFails(bool fails) { SIM_LOCKED; core_->runLoopSourceFails = fails; }

void SimulatedDesktop::setEffectTiming(EffectTiming timing) {
    SIM_LOCKED;
    // What is still queued runs before the mode changes, so older changes don't land after newer
    // ones that now take effect at once.
    if (timing == EffectTiming::immediate) core_->applyPendingEffects();
    core_->effectTiming = timing;
}
EffectTiming SimulatedDesktop::effectTiming() const { SIM_LOCKED; return core_->effectTiming; }
void SimulatedDesktop::settle() { SIM_LOCKED; core_->applyPendingEffects(); }

void SimulatedDesktop::setWindowList(std::optional<json> windows) {
    SIM_LOCKED;
    core_->windows = std::move(windows);
}

// Puts a window at a position in the list. A missing list is created first; if the value is not a
// list, nothing changes and the result is false.
bool SimulatedDesktop::insertWindow(json window, std::size_t index) {
    SIM_LOCKED;
    if (!core_->windows) core_->windows = json::array();
    json& list = *core_->windows;
    if (!list.is_array()) return false;
    // A position past the end is cut to the end: index 5 in a list of 2 appends.
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(index, list.size())), std::move(window));
    return true;
}

void SimulatedDesktop::removeWindowsOf(int32_t pid) { SIM_LOCKED; core_->removeWindowsOf(pid); }

void SimulatedDesktop::setApplications(std::vector<ApplicationSpec> apps) {
    SIM_LOCKED;
    // The list is emptied first, so each application gets a new instance, even under an unchanged
    // pid, and handles made earlier stop working. putApplication keeps them alive. If a pid occurs
    // twice, the later entry replaces the earlier one in its place.
    core_->apps.clear();
    for (const auto& a : apps) core_->putApp(a);
}
void SimulatedDesktop::putApplication(const ApplicationSpec& app) { SIM_LOCKED; core_->putApp(app); }
// Takes away the application alone. Its windows, process entry and code signing stay, so a test
// can build a half-dead application; removeProcessEverywhere clears the lot.
void SimulatedDesktop::removeApplication(int32_t pid) {
    SIM_LOCKED;
    auto& apps = core_->apps;
    apps.erase(std::remove_if(apps.begin(), apps.end(), [&](const AppRecord& a) { return a.spec.pid == pid; }),
               apps.end());
}
std::optional<ApplicationSpec> SimulatedDesktop::application(int32_t pid) const {
    SIM_LOCKED;
    const AppRecord* a = core_->findApp(pid);
    if (a == nullptr) return std::nullopt;
    return a->spec;
}
std::vector<ApplicationSpec> SimulatedDesktop::applications() const {
    SIM_LOCKED;
    std::vector<ApplicationSpec> out;
    for (const auto& a : core_->apps) out.push_back(a.spec);
    return out;
}

void SimulatedDesktop::setProcesses(std::vector<ProcessSpec> processes) {
    SIM_LOCKED;
    core_->processes.clear();
    // Keyed by pid, so the last entry for a pid wins, and processes() lists them by rising pid and
    // not in the order given.
    for (const auto& p : processes) core_->processes[p.pid] = p;
}
void SimulatedDesktop::putProcess(const ProcessSpec& process) { SIM_LOCKED; core_->processes[process.pid] = process; }
void SimulatedDesktop::removeProcess(int32_t pid) { SIM_LOCKED; core_->processes.erase(pid); }
std::vector<ProcessSpec> SimulatedDesktop::processes() const {
    SIM_LOCKED;
    std::vector<ProcessSpec> out;
    for (const auto& [pid, p] : core_->processes) out.push_back(p);
    return out;
}

void SimulatedDesktop::setCodeSigning(std::vector<CodeSigningSpec> entries) {
    SIM_LOCKED;
    core_->guests.clear();
    for (const auto& e : entries) core_->guests[e.pid] = e;
}
void SimulatedDesktop::putCodeSigning(const CodeSigningSpec& entry) { SIM_LOCKED; core_->guests[entry.pid] = entry; }
void SimulatedDesktop::removeCodeSigning(int32_t pid) { SIM_LOCKED; core_->guests.erase(pid); }
void SimulatedDesktop::setRequirementCompilationFails(bool fails) { SIM_LOCKED; core_->requirementFails = fails; }

// Adds an application together with its process, code signing and windows. Both checks come before
// the first change, so an error leaves the desktop untouched.
std::optional<std::string> SimulatedDesktop::launchApplication(const LaunchSpec& launch) {
    const int32_t pid = launch.application.pid;
    // Read before the lock: the user comes from the process service, which takes it.
    const uint32_t uid = launch.effectiveUid.value_or(adapters_->process.realUserId());
    SIM_LOCKED;
    // A bare process entry blocks the pid as well; it would otherwise be overwritten below.
    if (core_->findApp(pid) != nullptr || core_->processes.count(pid) != 0)
        return "pid " + std::to_string(pid) + " is running already";
    // Matters just when there are windows to add. A missing list is no obstacle, as one is created
    // further down.
    if (!launch.windows.empty() && core_->windows && !core_->windows->is_array())
        return "the current window list is not a list; replace it with set first";

    // The pid was found free, so this appends a record with a new instance, and handles of an
    // earlier application with that pid stay dead.
    core_->putApp(launch.application);
    ProcessSpec process;
    process.pid = pid;
    process.executablePath = launch.application.executablePath;
    // Written out in full, so a later change of our own simulated user doesn't alter who runs this
    // application.
    process.effectiveUid = uid;
    core_->processes[pid] = process;
    CodeSigningSpec code;
    code.pid = pid;
    code.signingIdentifier = launch.signingIdentifier;
    code.teamIdentifier = launch.teamIdentifier;
    code.satisfiesAnchorApple = launch.anchorApple;
    core_->guests[pid] = code;
    if (launch.windows.empty()) return std::nullopt;

    if (!core_->windows) core_->windows = json::array();
    json& list = *core_->windows;
    auto at = list.begin() + static_cast<std::ptrdiff_t>(std::min(launch.windowIndex, list.size()));
    for (json window : launch.windows) {
        // Only a missing owner is filled in. A window that names another owner keeps it, and so
        // stays when this application is removed.
        if (window.is_object() && !window.contains(windowkey::kOwnerPID)) window[windowkey::kOwnerPID] = pid;
        // An insert invalidates the old position, so the returned one is used, one step on to keep
        // the given order: X and Y put at index 1 of A, B give A, X, Y, B.
        at = list.insert(at, std::move(window)) + 1;
    }
    return std::nullopt;
}

void SimulatedDesktop::setPasteboardText(std::optional<std::string> text) {
    SIM_LOCKED;
    core_->pasteboardText = std::move(text);
    // Setting the same text again, or nullopt, counts as a change too. Unlike a clear by the
    // sidecar, this is not logged, because the log holds the sidecar's doings.
    ++core_->pasteboardChangeCount;
}
std::optional<std::string> SimulatedDesktop::pasteboardText() const { SIM_LOCKED; return core_->pasteboardText; }
int64_t SimulatedDesktop::pasteboardChangeCount() const { SIM_LOCKED; return core_->pasteboardChangeCount; }
void SimulatedDesktop::setPasteboardChangeCount(int64_t count) { SIM_LOCKED; core_->pasteboardChangeCount = count; }

void SimulatedDesktop::setDisplays(std::vector<DisplaySpec> displays) {
    SIM_LOCKED;
    core_->displays = std::move(displays);
}

void SimulatedDesktop::setSysctlText(const std::string& name, const std::string& value) {
    SIM_LOCKED;
    core_->setSysctlText(name, value);
}
void SimulatedDesktop::setSysctlInt(const std::string& name, int32_t value) {
    SIM_LOCKED;
    core_->setSysctlInt(name, value);
}
void SimulatedDesktop::removeSysctl(const std::string& name) { SIM_LOCKED; core_->sysctl.erase(name); }
void SimulatedDesktop::clearSysctl() { SIM_LOCKED; core_->sysctl.clear(); }

void SimulatedDesktop::setSysctlBytes(const std::string& name, const std::string& bytes) {
    SIM_LOCKED;
    // The bytes are stored with no NUL added. The raw mark makes the snapshot show them in hex, as
    // they may be neither text nor four bytes long.
    core_->sysctl[name] = Core::SysctlValue{bytes, false, true};
}

void SimulatedDesktop::setIoRegistryText(std::optional<std::string> text) {
    SIM_LOCKED;
    core_->ioRegistry = std::move(text);
}
void SimulatedDesktop::setHostIdentity(HostIdentitySpec identity) {
    SIM_LOCKED;
    core_->host = std::move(identity);
}

// Acts at once, whatever the effect timing, and may set off the parent watch if the pid is the one
// being watched.
void SimulatedDesktop::removeProcessEverywhere(int32_t pid) { SIM_LOCKED; core_->removeEverywhere(pid); }

// --- own process, environment, files -----------------------------------------------------

void SimulatedDesktop::setOwnProcess(OwnProcessSpec spec) {
    SIM_LOCKED;
    // Replaces the whole record. Fields left empty in the new one go back to the host's values,
    // even if they were set before.
    core_->own = std::move(spec);
}
OwnProcessSpec SimulatedDesktop::ownProcess() const { SIM_LOCKED; return core_->own; }

// Shows exactly these variables: the host's are hidden and the earlier layer is dropped.
// setEnvironmentVariable in contrast changes one name and leaves the rest.
void SimulatedDesktop::setEnvironment(std::map<std::string, std::string> variables) {
    SIM_LOCKED;
    core_->hostEnvironmentHidden = true;
    core_->envLayer.clear();
    for (auto& [name, value] : variables) core_->envLayer[name] = std::move(value);
}
void SimulatedDesktop::setEnvironmentVariable(const std::string& name, std::optional<std::string> value) {
    SIM_LOCKED;
    // A nullopt is stored and not erased; it is what hides a host variable of that name.
    core_->envLayer[name] = std::move(value);
}
void SimulatedDesktop::useHostEnvironment() {
    SIM_LOCKED;
    core_->hostEnvironmentHidden = false;
    core_->envLayer.clear();
}

void SimulatedDesktop::setFileObserver(std::function<void(FileAccess, const std::string& path)> observer) {
    SIM_LOCKED;
    // An empty function is stored as no observer at all, so observe() needs to test just the
    // pointer before calling.
    if (observer) {
        core_->fileObserver =
            std::make_shared<const std::function<void(FileAccess, const std::string&)>>(std::move(observer));
    } else {
        core_->fileObserver.reset();
    }
}
void SimulatedDesktop::setModificationTimesReported(bool reported) {
    SIM_LOCKED;
    core_->modificationTimesReported = reported;
}
void SimulatedDesktop::setReadFailureAfter(std::optional<uint64_t> bytes) {
    SIM_LOCKED;
    core_->readFailureAfter = bytes;
}

// --- clock -------------------------------------------------------------------------------

int64_t SimulatedDesktop::uptimeNanoseconds() const { SIM_LOCKED; return core_->uptimeNs; }

void SimulatedDesktop::setWallClock(double secondsSince1970) {
    SIM_LOCKED;
    core_->wallBase = secondsSince1970;
    // Remembering the uptime makes the set time hold for this very moment. From here on the wall
    // clock moves just when the uptime does.
    core_->wallBaseUptimeNs = core_->uptimeNs;
}

// Moves the clock forward, fires what is due and waits until the work is done, so on return the
// desktop shows the outcome.
bool SimulatedDesktop::setUptime(int64_t target) {
    {
        SIM_LOCKED;
        // Going back is refused without any change. The same time is allowed and still fires
        // timers that are due now. The lock ends with this block because timer handlers read the
        // clock, which locks.
        if (target < core_->uptimeNs) return false;
        core_->uptimeNs = target;
    }
    // One jump: a repeating timer whose deadlines the jump passed fires once, at the new time,
    // as a dispatch timer that missed its deadlines does. Stepping through every missed
    // deadline would make a long jump cost one firing per interval.
    dispatch::fireDueTimers(target);
    // The handlers may queue more work. Settling before that work is done would miss the changes
    // it asks for.
    dispatch::waitUntilIdle();
    settle();
    return true;
}

void SimulatedDesktop::advanceClock(int64_t milliseconds) {
    // Negative steps are ignored. Otherwise 250 ms becomes 250,000,000 ns on top of the current
    // uptime.
    if (milliseconds < 0) return;
    setUptime(uptimeNanoseconds() + milliseconds * 1'000'000);
}

#undef SIM_LOCKED

// --- stimuli -----------------------------------------------------------------------------

namespace {

// Runs `event` through the taps named by `tapIds` on the main run loop; a tap that died in
// the meantime (or is not live, unless `noticeOnly`) is skipped.
//
// As the window server does, an event waits for the callbacks at most the tap timeout (real
// time: it is about the main thread answering, not about the desktop's clock). When a callback
// has not answered by then, the event goes on unfiltered, the taps it was meant for are
// switched off, and once the main thread is free again their callbacks get the timeout notice.
Delivery runOnMain(const std::shared_ptr<Core>& core, std::vector<uint64_t> tapIds, SimulatedEvent event,
                   bool noticeOnly) {
    // Shared by the waiting caller and the block on the main thread. The block still has to unlock
    // the mutex after it reports done, when the caller may already be returning, so neither may
    // own this alone.
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool timedOut = false;
        Delivery result = Delivery::noTap;
    };
    auto shared = std::make_shared<Shared>();
    int64_t timeoutMs = 0;
    {
        std::lock_guard<std::mutex> l(core->mutex);
        timeoutMs = core->tapTimeoutMs;
    }
    // The block has its own copy of the event and passes it by pointer, so a change made by one
    // callback is seen by the next tap, while the caller's event stays as it was.
    dispatch::asyncMain([core, shared, ids = tapIds, event, noticeOnly]() mutable {
        Delivery result = Delivery::noTap;
        // Each tap is looked up when its turn comes, so one that an earlier callback invalidated
        // or switched off is passed over.
        for (uint64_t id : ids) {
            EventTapCallback cb = nullptr;
            {
                // The lock covers the lookup alone. The callback runs without it, since it may ask
                // the simulated services, which lock.
                std::lock_guard<std::mutex> l(core->mutex);
                TapRecord* t = core->findTap(id);
                if (t != nullptr && !t->released && t->valid && t->attached && (noticeOnly || t->enabled))
                    cb = t->callback;
            }
            if (cb == nullptr) continue;
            // The result stays noTap until some callback really runs, so a list of taps that are
            // all switched off ends as noTap and not as passed.
            result = Delivery::passed;
            // A null answer swallows the event and the remaining taps don't see it. If the second
            // of three taps returns null, the first two have run and the result is dropped.
            if (cb(event.type, &event) == nullptr) {
                result = Delivery::dropped;
                break;
            }
        }
        bool timedOut = false;
        {
            std::lock_guard<std::mutex> l(shared->m);
            timedOut = shared->timedOut;
            // After a timeout the caller has already settled on timedOut, and a late answer must
            // not overwrite it.
            if (!timedOut) shared->result = result;
            shared->done = true;
            shared->cv.notify_all();
        }
        if (!timedOut) return;
        SimulatedEvent notice;
        notice.type = cg::kEventTapDisabledByTimeout;
        notice.sourceStateId = 0;
        // The enabled flag is not tested here, as the timeout has just switched these taps off.
        // The callback can switch its tap on again in answer to the notice.
        for (uint64_t id : ids) {
            EventTapCallback cb = nullptr;
            {
                std::lock_guard<std::mutex> l(core->mutex);
                TapRecord* t = core->findTap(id);
                if (t != nullptr && !t->released && t->valid && t->attached) cb = t->callback;
            }
            if (cb != nullptr) cb(notice.type, &notice);
        }
    });
    {
        std::unique_lock<std::mutex> l(shared->m);
        // Notices and a timeout of zero or less count as answered at once; the wait without limit
        // below then does the waiting. A wait that ends because done is set gives true as well.
        const bool answered = noticeOnly || timeoutMs <= 0 ||
                              shared->cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return shared->done; });
        if (!answered) {
            // Set under the same mutex under which the block sets done, so one of the two is seen
            // first by both sides and they agree on whether the event timed out.
            shared->timedOut = true;
            shared->result = Delivery::timedOut;
            // This is the one place that holds both mutexes, the shared one first. The block takes
            // them one after the other, so the two can't lock each other out.
            std::lock_guard<std::mutex> c(core->mutex);
            for (uint64_t id : tapIds) {
                TapRecord* t = core->findTap(id);
                // A tap that was off already is skipped, so the log names just the taps this
                // timeout switched off.
                if (t == nullptr || !t->enabled) continue;
                t->enabled = false;
                core->record("tap_timed_out", std::nullopt, json{{"tap", id}});
            }
        }
        // Even after a timeout the call returns only once the callbacks have finished. The main
        // thread must be free to get there, so this must not be called on it.
        shared->cv.wait(l, [&] { return shared->done; });
    }
    // The callback may have queued work (the key_blocked report): wait for all of it.
    dispatch::waitUntilIdle();
    {
        std::lock_guard<std::mutex> l(core->mutex);
        // Deferred changes asked for by the callbacks or by work they queued are in place before
        // the delivery returns, so a test can look at the desktop right away.
        core->applyPendingEffects();
    }
    std::lock_guard<std::mutex> l(shared->m);
    return shared->result;
}

}  // namespace

// Offers the event to the taps in creation order. Here just released and invalid ones are left
// out; whether a tap is attached and enabled is tested on the main thread when its turn comes.
Delivery SimulatedDesktop::deliverKeyEvent(const SimulatedEvent& event) {
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> l(core_->mutex);
        for (const auto& t : core_->taps)
            if (!t.released && t.valid) ids.push_back(t.id);
    }
    if (ids.empty()) return Delivery::noTap;
    return runOnMain(core_, std::move(ids), event, false);
}

Delivery SimulatedDesktop::deliverKeyEvent(uint32_t type, SimulatedEvent event) {
    // The type given separately wins over the one in the event, which is a copy and may be
    // changed.
    event.type = type;
    return deliverKeyEvent(event);
}

Delivery SimulatedDesktop::deliverTapDisabled(uint32_t type) {
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> l(core_->mutex);
        for (auto& t : core_->taps) {
            // Just taps that were working are told. If none was, there is nobody to notify and the
            // result is noTap.
            if (t.released || !t.valid || !t.attached || !t.enabled) continue;
            t.enabled = false;  // the system switches the tap off, then tells its owner
            ids.push_back(t.id);
        }
    }
    if (ids.empty()) return Delivery::noTap;
    SimulatedEvent notice;
    notice.type = type;
    notice.sourceStateId = 0;
    // The last argument lets the notice reach taps that were switched off a moment ago and also
    // exempts it from the timeout.
    return runOnMain(core_, std::move(ids), notice, true);
}

// Switches taps off silently: no notice and no log entry, so the sidecar can find out just by
// asking isEnabled(). Returns how many changed, so a second call in a row gives 0. Attachment
// plays no part.
int SimulatedDesktop::switchTapsOff() {
    std::lock_guard<std::mutex> l(core_->mutex);
    int count = 0;
    for (auto& t : core_->taps) {
        if (t.released || !t.valid || !t.enabled) continue;
        t.enabled = false;
        ++count;
    }
    return count;
}

// --- observation -------------------------------------------------------------------------

std::vector<Action> SimulatedDesktop::actions() const {
    std::lock_guard<std::mutex> l(core_->mutex);
    return core_->log;
}

std::vector<Action> SimulatedDesktop::takeActions() {
    std::lock_guard<std::mutex> l(core_->mutex);
    std::vector<Action> out;
    // The swap hands over and empties the log under one lock. With actions() followed by
    // clearActions(), an action logged in between would be lost.
    out.swap(core_->log);
    return out;
}

void SimulatedDesktop::clearActions() {
    std::lock_guard<std::mutex> l(core_->mutex);
    core_->log.clear();
}

// Lists released and invalidated taps too, so a test can check that the sidecar cleaned up.
std::vector<TapStatus> SimulatedDesktop::taps() const {
    std::lock_guard<std::mutex> l(core_->mutex);
    std::vector<TapStatus> out;
    for (const auto& t : core_->taps)
        out.push_back(TapStatus{t.id, t.valid, t.enabled, t.attached, t.released, t.spec.eventsOfInterest});
    return out;
}

std::map<std::string, uint64_t> SimulatedDesktop::queryCounts() const {
    std::lock_guard<std::mutex> l(core_->mutex);
    return core_->counts;
}

// Describes the whole desktop as JSON under a single lock, so the sections fit together. It reads
// the Core directly, because asking the adapters would lock the mutex a second time.
json SimulatedDesktop::snapshot() const {
    std::lock_guard<std::mutex> l(core_->mutex);
    const Core& c = *core_;
    auto opt = [](const std::optional<std::string>& s) -> json { return s ? json(*s) : json(nullptr); };
    json out = json::object();
    out["accessibility"] = {{"trusted", c.trusted},
                            {"postEventAccess", c.postEventAccess},
                            {"listenEventAccess", c.listenEventAccess},
                            {"secureEventInput", c.secureEventInput}};
    out["eventTaps"] = {{"refuseCreation", c.refuseTaps},
                        {"enableHonoured", c.enableHonoured},
                        {"runLoopSourceFails", c.runLoopSourceFails},
                        {"timeoutMs", c.tapTimeoutMs}};
    out["effects"] = {{"timing", effectTimingName(c.effectTiming)}};
    // Who the sidecar is, as it sees itself (read only: a description ignores it).
    out["sidecar"] = {{"pid", c.own.pid.value_or(hostProcess().currentPid())},
                      {"parentPid", c.own.parentPid.value_or(hostProcess().parentPid())}};
    // Whole milliseconds, rounded down: 1,999,999 ns shows as 1.
    json clock{{"uptimeMs", c.uptimeNs / 1'000'000}};
    // The key is left out while the host's wall clock is in use, so its presence tells that the
    // time is simulated.
    if (c.wallBase)
        clock["wallClock"] = *c.wallBase + static_cast<double>(c.uptimeNs - c.wallBaseUptimeNs) / 1e9;
    out["clock"] = clock;
    // Null stands for a list that can't be had, and an empty list for a desktop without windows.
    out["windows"] = c.windows ? *c.windows : json(nullptr);
    json apps = json::array();
    for (const auto& r : c.apps) {
        const ApplicationSpec& a = r.spec;
        apps.push_back({{"pid", a.pid},
                        {"localizedName", opt(a.localizedName)},
                        {"executablePath", opt(a.executablePath)},
                        {"bundlePath", opt(a.bundlePath)},
                        {"bundleIdentifier", opt(a.bundleIdentifier)},
                        {"active", a.active},
                        {"activationPolicy", a.activationPolicy},
                        {"hidden", a.hidden},
                        {"acceptsHide", a.acceptsHide},
                        {"acceptsTerminate", a.acceptsTerminate},
                        {"acceptsForceTerminate", a.acceptsForceTerminate},
                        {"hideRemovesWindows", a.hideRemovesWindows}});
    }
    out["applications"] = apps;
    json procs = json::array();
    for (const auto& [pid, p] : c.processes) {
        procs.push_back({{"pid", pid},
                         {"executablePath", opt(p.executablePath)},
                         {"effectiveUid", p.effectiveUid ? json(*p.effectiveUid) : json(nullptr)},
                         {"signalsDelivered", p.signalsDelivered}});
    }
    out["processes"] = procs;
    json guests = json::array();
    for (const auto& [pid, g] : c.guests) {
        guests.push_back({{"pid", pid},
                          {"guestCode", g.guestCode},
                          {"signingIdentifier", opt(g.signingIdentifier)},
                          {"teamIdentifier", opt(g.teamIdentifier)},
                          {"anchorApple", g.satisfiesAnchorApple}});
    }
    out["codeSigning"] = {{"requirementCompilationFails", c.requirementFails}, {"guests", guests}};
    json displays = json::array();
    for (const auto& d : c.displays) {
        displays.push_back({{"id", d.id},
                            {"online", d.online},
                            {"active", d.active},
                            {"builtin", d.builtin},
                            {"inMirrorSet", d.inMirrorSet},
                            {"mirrors", d.mirrors},
                            {"bounds", rectToJson(d.bounds)}});
    }
    out["displays"] = displays;
    json sysctl = json::object();
    for (const auto& [name, value] : c.sysctl) {
        // Tested first, because raw entries have the text flag off and would otherwise be read as
        // an integer.
        if (value.raw) {
            static const char digits[] = "0123456789abcdef";
            std::string hex;
            for (unsigned char b : value.bytes) {
                // High half first, so each byte gives two digits: 10 becomes 0a and 255 becomes
                // ff.
                hex.push_back(digits[b >> 4]);
                hex.push_back(digits[b & 15]);
            }
            sysctl[name] = json{{"bytes", hex}};  // only the in-process API sets these
        } else if (value.text) {
            // Drops the NUL that setSysctlText added. Even an empty text has that one byte, so the
            // length doesn't go below zero.
            sysctl[name] = value.bytes.substr(0, value.bytes.size() - 1);
        } else {
            int32_t v = 0;
            // Undoes setSysctlInt by copying the bytes back. The count is cut to the bytes there
            // are, so the copy stays inside both buffers.
            std::copy_n(value.bytes.data(), std::min(sizeof v, value.bytes.size()), reinterpret_cast<char*>(&v));
            sysctl[name] = v;
        }
    }
    out["sysctl"] = sysctl;
    out["ioRegistry"] = opt(c.ioRegistry);
    out["host"] = {{"computerName", opt(c.host.computerName)},
                   {"hostName", c.host.hostName},
                   {"userName", c.host.userName}};
    out["pasteboard"] = {{"text", opt(c.pasteboardText)}, {"changeCount", c.pasteboardChangeCount}};
    return out;
}

}  // namespace platform::sim

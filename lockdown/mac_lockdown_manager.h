#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lockdown/exam_policy.h"
#include "platform/code_signing.h"
#include "platform/dispatch.h"
#include "platform/event_tap.h"
#include "platform/workspace.h"
#include "watchdog/code_sign_info.h"
#include "watchdog/overlay_finding.h"
#include "watchdog/signature_inspection.h"

// What the key guard is given for one key down or key up.
struct KeySourceInput {
    uint32_t type = 0;  // 10 key down, 11 key up
    int64_t keyCode = 0;
    uint64_t flags = 0;
    int64_t sourcePid = 0;
    int64_t sourceUserData = 0;
    int64_t sourceStateId = 0;
    const platform::EventRef* event = nullptr;  // read for its text only when needed
    int64_t nowMs = 0;
    bool ipcMode = false;
    int32_t ownPid = 0;
};

enum class KeySourceVerdict { toRules, drop, dropAndReport };

// The state of a lockdown: host pid, flags, key-filter bookkeeping, the event tap and the
// anti-overlay watchdog. One shared instance lives for the whole process.
class MacLockdownManager : public std::enable_shared_from_this<MacLockdownManager> {
public:
    static MacLockdownManager& shared();
    // The shared instance when something has made it, else nullptr; never creates it.
    static MacLockdownManager* sharedIfCreated();
    // A separate instance for in-process tests; the program itself only uses shared().
    static std::shared_ptr<MacLockdownManager> makeForTesting();
    ~MacLockdownManager();

    struct StartResult {
        bool trusted = false;
        bool hookActive = false;
        bool watchdogActive = false;
        bool postEventAccess = false;    // CGPreflightPostEventAccess
        bool listenEventAccess = false;  // CGPreflightListenEventAccess (reported only)
        bool secureEventInput = false;   // IsSecureEventInputEnabled
        std::string sessionId;           // the session the started lockdown belongs to
        std::optional<bool> clipboardCleared;  // when the policy asked for it
    };

    // --- lockdown (lockdown/mac_lockdown_manager.cpp) ---
    static bool checkAccessibility(bool prompt);
    // A null policy is the default one. A start while a lockdown runs goes on with the same
    // session when the policy is the same, else begins a new one.
    StartResult startLockdown(std::optional<int32_t> targetElectronPid,
                              std::shared_ptr<const lockdown::ExamPolicy> policy = nullptr);
    void stopLockdown();

    int32_t electronPid();
    void setElectronPid(int32_t pid);
    bool isLockdownActive();
    void setLockdownActive(bool active);
    // Which lockdown is active: a number no earlier lockdown of this manager had, 0 when none
    // is. Work a watchdog tick hands on carries it and does nothing once that lockdown is over.
    uint64_t activeLockdown();
    bool isActiveLockdown(uint64_t lockdown);
    // The policy of the running (or last) lockdown; the default one before any start.
    std::shared_ptr<const lockdown::ExamPolicy> policy();
    bool isHookPaused();
    void setHookPaused(bool paused);

    // --- keyboard filter (lockdown/key_filter.cpp) and key guard (lockdown/synthetic_key_guard.cpp) ---
    platform::EventRef* handleCGEvent(uint32_t type, platform::EventRef* event);
    static void emitKeyBlocked(const std::string& key, const std::string& description);
    static bool isGenuinePhysicalKeyboardEvent(int64_t sourcePid, int64_t sourceStateId,
                                               int64_t sourceUserData,
                                               bool allowCombinedSessionForUnitProbe);
    KeySourceVerdict classifyKeySource(const KeySourceInput& input);

    // --- health of a running lockdown (lockdown/lockdown_health.cpp) ---
    // Watchdog queue, every tick: reads the permissions and secure event input, and has the
    // main thread look at the tap; reports each change once.
    void checkLockdownHealth(uint64_t lockdown);

    // --- watchdog (watchdog/*.cpp) ---
    void startWatchdogTimer();
    void stopWatchdogTimer();
    void runAntiOverlayWatchdogTick();
    CachedCodeSignInfo inspectProcessSignature(int32_t pid,
                                               const std::shared_ptr<platform::RunningApplication>& runningApp,
                                               int32_t currentElectronPid);
    void respondToOverlay(const OverlayFinding& finding);
    // Watchdog queue: terminates the prohibited applications among `apps`, more forcefully
    // on later ticks when they stay (watchdog/prohibited_apps.cpp).
    void enforceProhibitedApps(uint64_t lockdown, const lockdown::ExamPolicy& policy,
                               const std::vector<std::shared_ptr<platform::RunningApplication>>& apps,
                               int32_t hostPid, int32_t ownPid);
    // Watchdog queue: whether a window owner or application is one the policy lets float over
    // the exam (its permitted applications; the assistive tools are spared by signature).
    bool isPermittedApplication(const lockdown::ExamPolicy& policy, int32_t pid,
                                const std::shared_ptr<platform::RunningApplication>& app,
                                const std::string& knownExecutablePath);
    // Watchdog queue: SecCodeCheckValidity against the team's requirement, kept per process
    // incarnation.
    bool isSignedByTeam(int32_t pid, const std::string& teamId);
    void reportOverlay(const OverlayFinding& finding, bool hidden, bool escalated, bool terminated);

    const std::shared_ptr<platform::dispatch::SerialQueue>& watchdogQueueForTesting() const { return watchdogQueue; }

private:
    MacLockdownManager();
    // What installEventTapIfNeeded did; the caller reports it once off the main thread.
    // `failed`: a new tap cannot filter keys (reported); `stayedOff`: the tap from before
    // would not enable again (the reply says so).
    enum class TapInstall { installed, alreadyInstalled, failed, stayedOff, notTried };
    TapInstall installEventTapIfNeeded();  // main thread
    void removeEventTap();                 // main thread

    // Health (lockdown/lockdown_health.cpp).
    void probeEventTap(uint64_t lockdown);  // main thread
    // The system switched the tap off and told its callback (main thread); `back` is whether
    // the callback's re-enable took.
    void noteTapDisabledBySystem(uint32_t notice, bool back);
    // Watchdog queue: one protection's state as just read; reports it when it changed.
    void recordHealth(uint64_t lockdown, int protection, bool degraded, const char* reason);

    // Fields, in declaration order.
    std::mutex stateLock;                                      // 1: guards 2-7 and _lockdownNumber
    int32_t _electronPid = 0;                                  // 2
    bool _isLockdownActive = false;                            // 3
    bool _isHookPaused = false;                                // 4
    int64_t _lastPhysicalKeyTimeMs = 0;                        // 5
    int64_t _injectedKeyDownsSincePhysical = 0;                // 6
    int64_t _lastFnKeyDownMs = 0;                              // 7
    uint64_t _lockdownNumber = 0;                              // counts the starts from inactive
    std::shared_ptr<platform::EventTap> eventTap;              // 8: main thread only
    std::shared_ptr<platform::RunLoopSource> runLoopSource;    // 9: main thread only
    std::shared_ptr<platform::dispatch::SerialQueue> watchdogQueue;  // 10
    std::shared_ptr<platform::dispatch::TimerSource> watchdogTimer;  // 11: watchdog queue only
    std::map<int32_t, int64_t> lastOverlayReportByPid;         // 12
    std::map<int32_t, int64_t> overlayStrikeCountByPid;        // 13
    int64_t displayCheckTickCounter = 0;                       // 14
    int64_t lastDisplayViolationSentMs = 0;                    // 15
    std::map<int32_t, CachedCodeSignInfo> codeSignCache;       // 16
    std::shared_ptr<platform::CodeRequirement> cachedAppleAnchorReq;  // 17
    std::optional<std::string> cachedElectronBundlePrefix;     // 18
    const std::set<std::string> allowedAppleSystemSigningIds;  // 19
    uint64_t healthLockdown = 0;                               // 20: watchdog queue only
    unsigned degradedProtections = 0;                          // 21: watchdog queue only, one bit each
    std::shared_ptr<const lockdown::ExamPolicy> _policy;       // 22: under stateLock
    std::string _sessionId;                                    // 23: under stateLock
    // The policy the watchdog's caches were made under: a new one empties them.
    std::shared_ptr<const lockdown::ExamPolicy> tickPolicy;    // 24: watchdog queue only
    struct ProhibitedStrikes {
        int64_t strikes = 0;
        bool forced = false;
        bool reportedFailure = false;
    };
    std::map<int32_t, ProhibitedStrikes> prohibitedStrikesByPid;  // 25: watchdog queue only
    struct TeamVerdicts {
        std::optional<platform::ProcessIncarnation> incarnation;
        std::map<std::string, bool> verdicts;
    };
    std::map<int32_t, TeamVerdicts> teamVerdictsByPid;         // 26: watchdog queue only

    // Tests reach private state through these (each defined once, in the test tree only).
    friend struct LockdownTestAccess;
    friend struct WatchdogTestAccess;
};

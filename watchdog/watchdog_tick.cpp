#include <set>
#include <vector>

#include "inspect/display_inspector.h"
#include "common/path_text.h"
#include "ipc/environment_classification.h"
#include "ipc/ipc_output.h"
#include "lockdown/mac_lockdown_manager.h"
#include "platform/services.h"
#include "watchdog/overlay_rules.h"
#include "watchdog/watchdog_timer.h"

namespace {

// Screen-capture tools die on every tick they run, on the main queue like every other action
// on running applications, unless the lockdown that saw them is over by then. Pids of 0 or
// below are never signalled: kill would hit a group.
void killScreenCaptureTool(const std::weak_ptr<MacLockdownManager>& weak, uint64_t lockdown,
                           const std::shared_ptr<platform::RunningApplication>& app) {
    platform::dispatch::asyncMain([weak, lockdown, app] {
        std::shared_ptr<MacLockdownManager> manager = weak.lock();
        if (!manager || !manager->isActiveLockdown(lockdown)) return;
        app->forceTerminate();
        int32_t pid = app->processIdentifier();
        if (pid > 0) platform::process().sendSignal(pid, overlayrules::kKillSignal);
    });
}

}  // namespace

// Runs on watchdogQueue, from the timer.
void MacLockdownManager::runAntiOverlayWatchdogTick() {
    namespace rules = overlayrules;
    uint64_t lockdown = 0;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        if (!_isLockdownActive) return;
        lockdown = _lockdownNumber;
    }
    checkLockdownHealth(lockdown);
    if (AsarAttestation::isTestNoOverlayKill()) return;

    int32_t hostPid;
    std::shared_ptr<const lockdown::ExamPolicy> policy;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        hostPid = _electronPid;
        policy = _policy ? _policy : lockdown::defaultExamPolicy();
    }
    const int32_t ownPid = platform::process().currentPid();
    // Verdicts made under another policy (its assistive tools, its teams) do not carry over.
    if (policy != tickPolicy) {
        tickPolicy = policy;
        codeSignCache.clear();
        prohibitedStrikesByPid.clear();
        teamVerdictsByPid.clear();
    }

    // One list of running applications serves the tick; prohibited ones are ended whether or
    // not the host shows a window.
    std::optional<std::vector<std::shared_ptr<platform::RunningApplication>>> running;
    const auto runningApps = [&]() -> const std::vector<std::shared_ptr<platform::RunningApplication>>& {
        if (!running) running = platform::workspace().runningApplications();
        return *running;
    };
    if (!policy->prohibitedApps.empty()) enforceProhibitedApps(lockdown, *policy, runningApps(), hostPid, ownPid);

    // One window list serves the whole tick, the display check included, with only the keys
    // they read.
    const std::optional<json::Value> windowList =
        platform::windows().copyOnScreenWindowKeys(platform::windowkey::kTickKeys);

    if (displayCheckTickCounter % rules::kDisplayCheckEveryTicks == 0) {
        json::Value report = MacDisplayInspector::checkWith(windowList);
        if (rules::isDisplayViolation(report)) {
            int64_t now = platform::uptimeMilliseconds();
            if (rules::displayViolationDue(now, lastDisplayViolationSentMs)) {
                lastDisplayViolationSentMs = now;
                // The display check takes a while; a stop meanwhile silences its report.
                if (isActiveLockdown(lockdown)) IpcOutput::send(rules::displayViolationEvent(report));
            }
        }
    }
    ++displayCheckTickCounter;

    if (!windowList || !rules::isListOfDescriptions(*windowList)) return;
    const json::Value& windows = *windowList;

    // First pass: who is on screen, and where the host's frontmost window is.
    std::set<int32_t> visiblePids;
    std::optional<std::size_t> hostWindowIndex;
    platform::Rect hostWindowRect = platform::Rect::null();
    std::vector<rules::WindowFacts> facts;
    facts.reserve(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        facts.push_back(rules::readWindowFacts(windows[i]));
        const rules::WindowFacts& w = facts.back();
        if (!w.ownerPid) continue;
        visiblePids.insert(*w.ownerPid);
        if (!hostWindowIndex && *w.ownerPid == hostPid) {
            hostWindowIndex = i;
            hostWindowRect = w.bounds;
        }
    }
    // The watchdog acts only while the host shows a window.
    if (!hostWindowIndex) return;

    std::weak_ptr<MacLockdownManager> weak = weak_from_this();

    // The handles are this moment's snapshot: what the tick's own responses change on the
    // desktop (the host activated, an owner hidden) does not show in them.
    auto appsByPid = std::make_shared<AppsByPid>();
    for (const std::shared_ptr<platform::RunningApplication>& app : runningApps()) {
        if (!app) continue;
        (*appsByPid)[app->processIdentifier()] = app;
        std::string name = app->localizedName().value_or("");
        std::string exe = pathtext::lastComponent(app->executablePath().value_or(""));
        std::string bundleId = app->bundleIdentifier().value_or("");
        if (rules::isScreenCaptureTool(name, exe, bundleId) &&
            !isPermittedApplication(*policy, app->processIdentifier(), app, {}))
            killScreenCaptureTool(weak, lockdown, app);
    }

    const auto gone = [&](const auto& entry) {
        return !visiblePids.contains(entry.first) && !appsByPid->contains(entry.first);
    };
    std::erase_if(codeSignCache, gone);
    std::erase_if(teamVerdictsByPid, gone);
    std::erase_if(overlayStrikeCountByPid, [&](const auto& entry) { return !visiblePids.contains(entry.first); });

    const int64_t detectedAtMs = platform::uptimeMilliseconds();
    const uint32_t ownUid = platform::process().realUserId();
    std::set<int32_t> handledPids;

    for (std::size_t i = 0; i < facts.size(); ++i) {
        const rules::WindowFacts& w = facts[i];
        if (!rules::isForeignOwner(w.ownerPid, hostPid, ownPid)) continue;
        const int32_t pid = *w.ownerPid;
        if (rules::isInvisible(w.alpha)) continue;
        if (!rules::passesSizeRule(w.bounds, w.layer, w.sharingState)) continue;

        std::shared_ptr<platform::RunningApplication> app;
        if (auto it = appsByPid->find(pid); it != appsByPid->end()) app = it->second;
        if (!app) app = platform::workspace().applicationWithPid(pid);

        CachedCodeSignInfo signInfo = inspectProcessSignature(pid, app, hostPid);
        if (signInfo.isAppleAllowed || signInfo.isSameElectronBundle) continue;
        if (isPermittedApplication(*policy, pid, app, signInfo.execPath)) continue;

        const bool active = app && app->isActive();
        const bool overlap = rules::overlapsHost(w.bounds, hostWindowRect);
        const bool layerZeroFront = rules::isLayerZeroFront(i, *hostWindowIndex, overlap, w.layer);
        if (!rules::isOverlayCandidate(w.layer, w.sharingState, active, layerZeroFront)) continue;
        if (!handledPids.insert(pid).second) continue;

        OverlayFinding finding;
        finding.app = app;
        finding.appsByPid = appsByPid;
        finding.hostPid = hostPid;
        finding.lsuiElement = app && rules::isBackgroundPolicy(app->activationPolicy());
        finding.strikes = ++overlayStrikeCountByPid[pid];
        finding.captureExcluded = w.sharingState == 0;
        finding.elevated = signInfo.uid != ownUid;
        finding.pid = pid;
        finding.detectedAtMs = detectedAtMs;
        finding.layerZeroFront = layerZeroFront;
        if (w.ownerName) {
            finding.ownerName = *w.ownerName;
        } else {
            std::optional<std::string> localized = app ? app->localizedName() : std::nullopt;
            finding.ownerName = localized.value_or("Unknown");
        }
        finding.layer = w.layer;
        finding.sharingState = w.sharingState;
        finding.signInfo = std::move(signInfo);
        finding.lockdown = lockdown;

        platform::dispatch::asyncMain([weak, finding = std::move(finding)] {
            if (std::shared_ptr<MacLockdownManager> manager = weak.lock()) manager->respondToOverlay(finding);
        });
    }
}

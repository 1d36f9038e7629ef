#include "ipc/ipc_output.h"
#include "lockdown/mac_lockdown_manager.h"
#include "platform/services.h"
#include "watchdog/overlay_rules.h"

namespace {

// kill(pid, 9) for a positive pid; true when delivered.
bool killOwner(int32_t pid) {
    return pid > 0 && platform::process().sendSignal(pid, overlayrules::kKillSignal) == 0;
}

}  // namespace

// Main thread: hide the owner, bring the host back, terminate when the case calls for it.
// A finding whose lockdown has ended since its tick is dropped: no action, no report.
void MacLockdownManager::respondToOverlay(const OverlayFinding& finding) {
    namespace rules = overlayrules;
    if (!isActiveLockdown(finding.lockdown)) return;
    const bool hidden = finding.app && finding.app->hide();

    std::shared_ptr<platform::RunningApplication> host;
    if (finding.appsByPid) {
        if (auto it = finding.appsByPid->find(finding.hostPid); it != finding.appsByPid->end()) host = it->second;
    }
    if (!host) host = platform::workspace().applicationWithPid(finding.hostPid);
    if (host) host->activate(platform::kActivateIgnoringOtherApps);

    const bool escalated = rules::shouldEscalate(finding.lsuiElement, finding.captureExcluded, hidden, finding.strikes);
    bool terminated = false;
    if (escalated) {
        if (finding.app) {
            const bool accepted = finding.app->terminate();
            terminated = accepted;
            if (rules::shouldForceTerminate(accepted, finding.strikes, finding.captureExcluded)) {
                if (finding.app->forceTerminate()) {
                    terminated = true;
                } else if (!accepted && !finding.elevated) {
                    // Another user's process never gets the signal.
                    if (killOwner(finding.pid)) terminated = true;
                }
            }
        } else if (!finding.elevated) {
            if (killOwner(finding.pid)) terminated = true;
        }
    }

    std::weak_ptr<MacLockdownManager> weak = weak_from_this();
    watchdogQueue->async([weak, finding, hidden, escalated, terminated] {
        if (std::shared_ptr<MacLockdownManager> manager = weak.lock())
            manager->reportOverlay(finding, hidden, escalated, terminated);
    });
}

// watchdogQueue: at most one report per owner every 1.5 s, and none once the finding's
// lockdown is over (the stop emptied the report times; an old report must not refill them).
void MacLockdownManager::reportOverlay(const OverlayFinding& finding, bool hidden, bool escalated, bool terminated) {
    namespace rules = overlayrules;
    if (!isActiveLockdown(finding.lockdown)) return;
    auto it = lastOverlayReportByPid.find(finding.pid);
    const int64_t last = it == lastOverlayReportByPid.end() ? 0 : it->second;
    if (!rules::overlayReportDue(finding.detectedAtMs, last)) return;
    lastOverlayReportByPid[finding.pid] = finding.detectedAtMs;

    for (const std::string& name : rules::overlayEventNames(finding.elevated, hidden, terminated, finding.strikes))
        IpcOutput::send(rules::overlayEvent(name, finding, escalated, terminated));
}

#include "lockdown/mac_lockdown_manager.h"

// Placeholder until the watchdog lands.
void MacLockdownManager::startWatchdogTimer() {}
void MacLockdownManager::stopWatchdogTimer() {}
void MacLockdownManager::runAntiOverlayWatchdogTick() {}
CachedCodeSignInfo MacLockdownManager::inspectProcessSignature(int32_t, const std::shared_ptr<platform::RunningApplication>&, int32_t) {
    return {};
}
void MacLockdownManager::respondToOverlay(const OverlayFinding&) {}
void MacLockdownManager::reportOverlay(const OverlayFinding&, bool, bool, bool) {}

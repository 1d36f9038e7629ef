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

std::set<std::string> defaultAllowedAppleSystemSigningIds() {
    return {"com.apple.WindowServer", "com.apple.dock", "com.apple.dock.extra",
            "com.apple.dock.external.extra.arm64", "com.apple.controlcenter", "com.apple.systemuiserver",
            "com.apple.TextInputMenuAgent", "com.apple.TextInputSwitcher", "com.apple.securityagent",
            "com.apple.UserNotificationCenter", "com.apple.CoreServicesUIAgent",
            "com.apple.appkit.xpc.openAndSavePanelService", "com.apple.CursorUIViewService",
            "com.apple.universalaccessd", "com.apple.ViewBridgeAuxiliary", "com.apple.WindowManager"};
}

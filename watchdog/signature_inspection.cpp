#include "watchdog/signature_inspection.h"

#include "ipc/environment_classification.h"
#include "lockdown/mac_lockdown_manager.h"
#include "platform/services.h"

std::set<std::string> defaultAllowedAppleSystemSigningIds() {
    return {"com.apple.WindowServer",
            "com.apple.dock",
            "com.apple.dock.extra",
            "com.apple.dock.external.extra.arm64",
            "com.apple.controlcenter",
            "com.apple.systemuiserver",
            "com.apple.TextInputMenuAgent",
            "com.apple.TextInputSwitcher",
            "com.apple.securityagent",
            "com.apple.UserNotificationCenter",
            "com.apple.CoreServicesUIAgent",
            "com.apple.appkit.xpc.openAndSavePanelService",
            "com.apple.CursorUIViewService",
            "com.apple.universalaccessd",
            "com.apple.ViewBridgeAuxiliary",
            "com.apple.WindowManager"};
}

namespace {

std::string nonEmptyOr(const std::optional<std::string>& value) { return value.value_or(std::string()); }

}  // namespace

// Runs on watchdogQueue only: the cache, the compiled requirement and the prefix are its own.
CachedCodeSignInfo MacLockdownManager::inspectProcessSignature(
    int32_t pid, const std::shared_ptr<platform::RunningApplication>& runningApp, int32_t currentElectronPid) {
    std::optional<std::string> lookedUp = getProcessExecutablePath(pid);
    if (!lookedUp && runningApp) lookedUp = runningApp->executablePath();
    const std::string path = nonEmptyOr(lookedUp);

    // A pid reused by another program has another path: recompute and replace.
    if (auto it = codeSignCache.find(pid); it != codeSignCache.end() && it->second.execPath == path)
        return it->second;

    bool sameBundle = false;
    if (cachedElectronBundlePrefix && !path.empty() && path.starts_with(*cachedElectronBundlePrefix)) {
        sameBundle = true;
    } else if (runningApp) {
        const std::string ownBundle = nonEmptyOr(runningApp->bundlePath());
        if (!ownBundle.empty()) {
            if (auto host = platform::workspace().applicationWithPid(currentElectronPid)) {
                std::optional<std::string> hostBundle = host->bundlePath();
                sameBundle = hostBundle.has_value() && *hostBundle == ownBundle;
            }
        }
    }

    // Unreadable ids count as our own, so a failed lookup never makes a finding "elevated".
    const uint32_t uid = platform::process().effectiveUserIdOfPid(pid).value_or(platform::process().realUserId());

    std::string signingId;
    bool appleAllowed = false;
    platform::CodeSigning& signing = platform::codeSigning();
    if (std::shared_ptr<platform::GuestCode> guest = signing.copyGuestWithPid(pid)) {
        signingId = nonEmptyOr(signing.signingIdentifier(*guest));
        appleAllowed = [&] {
            if (signingId.empty() || !allowedAppleSystemSigningIds.contains(signingId)) return false;
            // Claiming a system identifier under another bundle identifier is an impostor.
            if (runningApp) {
                const std::string bundleId = nonEmptyOr(runningApp->bundleIdentifier());
                if (!bundleId.empty() && bundleId != signingId) return false;
            }
            if (!cachedAppleAnchorReq) cachedAppleAnchorReq = signing.createRequirement("anchor apple");
            if (!cachedAppleAnchorReq) return false;  // compiled again on the next call
            return signing.checkValidity(*guest, *cachedAppleAnchorReq) == 0;
        }();
    }

    CachedCodeSignInfo info{path, appleAllowed, sameBundle, signingId, uid};
    codeSignCache[pid] = info;
    return info;
}

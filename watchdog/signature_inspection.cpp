#include "watchdog/signature_inspection.h"

#include "ipc/environment_classification.h"
#include "lockdown/mac_lockdown_manager.h"
#include "platform/services.h"

namespace {

// Spared only when Apple signed the code (anchor apple) and its bundle identifier, if it has
// one, is the same text.
constexpr AllowedSystemComponent kAllowedSystemComponents[] = {
    {"com.apple.WindowServer", "draws the cursor, the menu bar's backing and the screen shield of the lock screen"},
    {"com.apple.dock", "the Dock, Mission Control, Launchpad, the application switcher and full-screen spaces"},
    {"com.apple.dock.extra", "the Dock's helper for its extras and desktop widgets"},
    {"com.apple.dock.external.extra.arm64", "the Dock's helper for extras built for Apple silicon"},
    {"com.apple.controlcenter", "Control Center, the menu bar's status items and Now Playing (macOS 11+)"},
    {"com.apple.systemuiserver", "the menu bar extras (clock, battery, Wi-Fi and third-party extras on older releases)"},
    {"com.apple.TextInputMenuAgent", "the input-source menu in the menu bar"},
    {"com.apple.TextInputSwitcher", "the input-source switcher shown by Globe or Control-Space"},
    {"com.apple.PressAndHold", "the accent menu shown while a letter key is held"},
    {"com.apple.CursorUIViewService", "the input-mode and Caps Lock indicator at the text cursor (macOS 14+)"},
    {"com.apple.notificationcenterui",
     "notification banners and alerts, Notification Center and widgets: an accessory application whose banners "
     "float over every window"},
    {"com.apple.UserNotificationCenter", "system alert dialogs (CFUserNotification)"},
    {"com.apple.OSDUIHelper", "the volume, brightness and keyboard-backlight indicators"},
    {"com.apple.Spotlight", "Spotlight's search panel and its menu bar item (macOS 11+)"},
    {"com.apple.loginwindow",
     "the lock screen and the log out, restart and shut down dialogs: ending it ends the user's session"},
    {"com.apple.securityagent", "the system's authentication dialogs"},
    {"com.apple.CoreServicesUIAgent", "the system's confirmations before opening downloaded or damaged files"},
    {"com.apple.appkit.xpc.openAndSavePanelService", "open and save panels, the exam's own included"},
    {"com.apple.ViewBridgeAuxiliary", "system views hosted inside other windows and panels"},
    {"com.apple.universalaccessd", "Zoom and the other display accommodations of Accessibility"},
    {"com.apple.VoiceOver", "VoiceOver's caption panel and cursor"},
    {"com.apple.WindowManager", "Stage Manager (macOS 13+)"},
};

}  // namespace

std::span<const AllowedSystemComponent> allowedAppleSystemComponents() { return kAllowedSystemComponents; }

std::set<std::string> defaultAllowedAppleSystemSigningIds() {
    std::set<std::string> ids;
    for (const AllowedSystemComponent& component : kAllowedSystemComponents) ids.insert(component.signingId);
    return ids;
}

namespace {

std::string nonEmptyOr(const std::optional<std::string>& value) { return value.value_or(std::string()); }

}  // namespace

// Runs on watchdogQueue only: the cache, the compiled requirement and the prefix are its own.
CachedCodeSignInfo MacLockdownManager::inspectProcessSignature(
    int32_t pid, const std::shared_ptr<platform::RunningApplication>& runningApp, int32_t currentElectronPid) {
    // A pid reused by another process, or a process that ran another program since, is
    // another incarnation: recompute and replace. Its one sysctl spares the path lookup, the
    // costliest query of a tick, on every tick the process stays the same.
    const std::optional<platform::ProcessIncarnation> incarnation = platform::process().incarnationOfPid(pid);
    const auto cached = codeSignCache.find(pid);
    if (incarnation && cached != codeSignCache.end() && cached->second.incarnation == incarnation) return cached->second;

    std::optional<std::string> lookedUp = getProcessExecutablePath(pid);
    if (!lookedUp && runningApp) lookedUp = runningApp->executablePath();
    const std::string path = nonEmptyOr(lookedUp);

    // Without an incarnation, a pid reused by another program has another path.
    if (!incarnation && cached != codeSignCache.end() && !cached->second.incarnation && cached->second.execPath == path)
        return cached->second;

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
            // The system's own components, and the assistive tools the exam's policy switched on.
            const bool listed = allowedAppleSystemSigningIds.contains(signingId) ||
                                (tickPolicy && tickPolicy->isAssistiveSigningId(signingId));
            if (signingId.empty() || !listed) return false;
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

    CachedCodeSignInfo info{path, appleAllowed, sameBundle, signingId, uid, incarnation};
    codeSignCache[pid] = info;
    return info;
}

#include "lockdown/mac_lockdown_manager.h"

#include "platform/services.h"

// Placeholder until the lockdown manager lands: state and accessors only.
MacLockdownManager::MacLockdownManager()
    : watchdogQueue(platform::dispatch::SerialQueue::create("com.korven.sidecar.lockdown.watchdog")),
      allowedAppleSystemSigningIds(defaultAllowedAppleSystemSigningIds()) {
    _electronPid = platform::process().parentPid();
}

MacLockdownManager::~MacLockdownManager() = default;

MacLockdownManager& MacLockdownManager::shared() {
    static std::shared_ptr<MacLockdownManager> instance(new MacLockdownManager());
    return *instance;
}

std::shared_ptr<MacLockdownManager> MacLockdownManager::makeForTesting() {
    return std::shared_ptr<MacLockdownManager>(new MacLockdownManager());
}

bool MacLockdownManager::checkAccessibility(bool prompt) {
    return prompt ? platform::accessibility().isProcessTrustedWithPrompt()
                  : platform::accessibility().isProcessTrusted();
}

MacLockdownManager::StartResult MacLockdownManager::startLockdown(std::optional<int32_t>) { return {}; }

void MacLockdownManager::stopLockdown() {
    std::lock_guard<std::mutex> lock(stateLock);
    _isLockdownActive = false;
    _isHookPaused = true;
    _injectedKeyDownsSincePhysical = 0;
}

int32_t MacLockdownManager::electronPid() { std::lock_guard<std::mutex> l(stateLock); return _electronPid; }
void MacLockdownManager::setElectronPid(int32_t pid) { std::lock_guard<std::mutex> l(stateLock); _electronPid = pid; }
bool MacLockdownManager::isLockdownActive() { std::lock_guard<std::mutex> l(stateLock); return _isLockdownActive; }
void MacLockdownManager::setLockdownActive(bool v) { std::lock_guard<std::mutex> l(stateLock); _isLockdownActive = v; }
bool MacLockdownManager::isHookPaused() { std::lock_guard<std::mutex> l(stateLock); return _isHookPaused; }
void MacLockdownManager::setHookPaused(bool v) { std::lock_guard<std::mutex> l(stateLock); _isHookPaused = v; }

bool MacLockdownManager::installEventTapIfNeeded() { return false; }
void MacLockdownManager::removeEventTap() {}
platform::EventRef* MacLockdownManager::handleCGEvent(uint32_t, platform::EventRef* event) { return event; }
void MacLockdownManager::emitKeyBlocked(const std::string&, const std::string&) {}
bool MacLockdownManager::isGenuinePhysicalKeyboardEvent(int64_t, int64_t, int64_t, bool) { return false; }
KeySourceVerdict MacLockdownManager::classifyKeySource(const KeySourceInput&) { return KeySourceVerdict::toRules; }

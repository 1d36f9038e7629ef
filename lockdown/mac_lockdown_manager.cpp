#include "lockdown/mac_lockdown_manager.h"

#include <atomic>

#include "ipc/environment_classification.h"
#include "ipc/ipc_output.h"
#include "lockdown/session_evidence.h"
#include "platform/services.h"

namespace {

// Key down, key up, flags changed and system-defined events (bits 10, 11, 12 and 14).
constexpr uint64_t kKeyboardEventMask = 0x5C00;
constexpr const char kBundleMarker[] = ".app/Contents/";

// Set once shared() has made its instance: the way out asks for it without making it.
std::atomic<MacLockdownManager*> g_sharedManager{nullptr};

// A tap that cannot filter keys: refused, without a run-loop source, or not enabled.
// Never called on the main thread: a host that stops reading must not hold up the tap.
void reportTapNotInstalled() {
    IpcOutput::send({{"event", "error"},
                     {"type", "error"},
                     {"message", "Không thể khởi tạo CGEventTapCreate. Hãy kiểm tra quyền Accessibility."}});
    IpcOutput::send({{"event", "lockdown_failed"},
                     {"type", "lockdown_failed"},
                     {"reason", "cgeventtap_create_failed"},
                     {"message", "Không thể cài đặt CGEventTapCreate để chặn phím hệ thống."}});
}

// The tap has no user info: the callback always goes to the one shared manager.
platform::EventRef* keyboardTapCallback(uint32_t type, platform::EventRef* event) {
    return MacLockdownManager::shared().handleCGEvent(type, event);
}

}  // namespace

MacLockdownManager::MacLockdownManager()
    : watchdogQueue(platform::dispatch::SerialQueue::create("com.korven.sidecar.lockdown.watchdog",
                                                           platform::dispatch::QualityOfService::userInitiated)),
      allowedAppleSystemSigningIds(defaultAllowedAppleSystemSigningIds()) {
    _electronPid = platform::process().parentPid();
}

MacLockdownManager::~MacLockdownManager() = default;

MacLockdownManager& MacLockdownManager::shared() {
    // Never destroyed: the tap callback, the watchdog queue and the reader use it until exit.
    static auto* instance = [] {
        auto* made = new std::shared_ptr<MacLockdownManager>(new MacLockdownManager());
        g_sharedManager.store(made->get(), std::memory_order_release);
        return made;
    }();
    return **instance;
}

MacLockdownManager* MacLockdownManager::sharedIfCreated() { return g_sharedManager.load(std::memory_order_acquire); }

std::shared_ptr<MacLockdownManager> MacLockdownManager::makeForTesting() {
    return std::shared_ptr<MacLockdownManager>(new MacLockdownManager());
}

bool MacLockdownManager::checkAccessibility(bool prompt) {
    return prompt ? platform::accessibility().isProcessTrustedWithPrompt()
                  : platform::accessibility().isProcessTrusted();
}

MacLockdownManager::StartResult MacLockdownManager::startLockdown(std::optional<int32_t> targetElectronPid,
                                                                  std::shared_ptr<const lockdown::ExamPolicy> policy) {
    if (!policy) policy = lockdown::defaultExamPolicy();
    int32_t hostPid;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        if (targetElectronPid && *targetElectronPid > 0) {
            _electronPid = *targetElectronPid;
        } else if (_electronPid <= 0) {
            _electronPid = platform::process().parentPid();
        }
        hostPid = _electronPid;
    }

    if (auto hostPath = getProcessExecutablePath(hostPid)) {
        auto marker = hostPath->find(kBundleMarker);
        if (marker != std::string::npos) {
            std::string prefix = hostPath->substr(0, marker + sizeof(kBundleMarker) - 1);
            std::weak_ptr<MacLockdownManager> weakSelf = weak_from_this();
            watchdogQueue->async([weakSelf, prefix = std::move(prefix)] {
                if (auto self = weakSelf.lock()) self->cachedElectronBundlePrefix = prefix;
            });
        }
    }

    // CGEventTapCreate leaves out the event types the process may not tap and returns NULL only
    // when none is left: a tap can exist that never sees a key down. So the permissions an
    // active tap needs are checked first, and without them no tap is made.
    StartResult result;
    platform::Accessibility& access = platform::accessibility();
    result.trusted = checkAccessibility(false);
    result.postEventAccess = access.canPostEvents();
    result.listenEventAccess = access.canListenToEvents();
    result.secureEventInput = access.isSecureEventInputEnabled();
    const bool permitted = result.trusted && result.postEventAccess;

    TapInstall install = TapInstall::notTried;
    std::optional<bool> clipboardCleared;
    platform::dispatch::syncMain([&] {
        if (permitted) install = installEventTapIfNeeded();
        if (install != TapInstall::installed && install != TapInstall::alreadyInstalled) {
            removeEventTap();
        } else if (policy->clearClipboardOnStart) {
            // AppKit's pasteboard, on the main thread with the other AppKit work.
            clipboardCleared = platform::pasteboard().clearContents();
        }
    });

    if (install == TapInstall::installed || install == TapInstall::alreadyInstalled) {
        {
            std::lock_guard<std::mutex> lock(stateLock);
            const bool samePolicy = _policy && _policy->sha256 == policy->sha256;
            if (!_isLockdownActive || !samePolicy || _sessionId.empty()) result.sessionId = session::newSessionId();
            else result.sessionId = _sessionId;
            if (!_isLockdownActive) ++_lockdownNumber;  // a start while active goes on with the same one
            _isLockdownActive = true;
            _isHookPaused = false;
            _injectedKeyDownsSincePhysical = 0;
            _policy = policy;
            _sessionId = result.sessionId;
        }
        result.clipboardCleared = clipboardCleared;
        startWatchdogTimer();
        // Written here, after the tap filters: the main thread never waits on standard output.
        if (install == TapInstall::installed) {
            IpcOutput::send({{"event", "hook_installed"},
                             {"type", "hook_installed"},
                             {"message", "Đã kích hoạt CGEventTap chặn phím hệ thống trên macOS."}});
        }
        result.hookActive = true;
        result.watchdogActive = true;
        return result;
    }
    {
        std::lock_guard<std::mutex> lock(stateLock);
        _isLockdownActive = false;
        _isHookPaused = true;
        _sessionId.clear();
    }
    stopWatchdogTimer();
    if (install == TapInstall::failed) reportTapNotInstalled();
    return result;
}

void MacLockdownManager::stopLockdown() {
    bool clearClipboard = false;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        clearClipboard = _isLockdownActive && _policy && _policy->clearClipboardOnStop;
        _isLockdownActive = false;
        _isHookPaused = true;
        _injectedKeyDownsSincePhysical = 0;
        _sessionId.clear();
    }
    stopWatchdogTimer();
    const auto removeAndClear = [clearClipboard](MacLockdownManager& self) {
        self.removeEventTap();
        if (clearClipboard) platform::pasteboard().clearContents();
    };
    if (platform::dispatch::isMainThread()) {
        removeAndClear(*this);
    } else {
        // The task keeps the manager alive until the tap is gone.
        platform::dispatch::asyncMain([self = shared_from_this(), removeAndClear] { removeAndClear(*self); });
    }
}

std::shared_ptr<const lockdown::ExamPolicy> MacLockdownManager::policy() {
    std::lock_guard<std::mutex> lock(stateLock);
    return _policy ? _policy : lockdown::defaultExamPolicy();
}

int32_t MacLockdownManager::electronPid() {
    std::lock_guard<std::mutex> lock(stateLock);
    return _electronPid;
}
void MacLockdownManager::setElectronPid(int32_t pid) {
    std::lock_guard<std::mutex> lock(stateLock);
    _electronPid = pid;
}
bool MacLockdownManager::isLockdownActive() {
    std::lock_guard<std::mutex> lock(stateLock);
    return _isLockdownActive;
}
void MacLockdownManager::setLockdownActive(bool active) {
    std::lock_guard<std::mutex> lock(stateLock);
    if (active && !_isLockdownActive) ++_lockdownNumber;
    _isLockdownActive = active;
}
uint64_t MacLockdownManager::activeLockdown() {
    std::lock_guard<std::mutex> lock(stateLock);
    return _isLockdownActive ? _lockdownNumber : 0;
}
bool MacLockdownManager::isActiveLockdown(uint64_t lockdown) { return lockdown != 0 && activeLockdown() == lockdown; }
bool MacLockdownManager::isHookPaused() {
    std::lock_guard<std::mutex> lock(stateLock);
    return _isHookPaused;
}
void MacLockdownManager::setHookPaused(bool paused) {
    std::lock_guard<std::mutex> lock(stateLock);
    _isHookPaused = paused;
}

MacLockdownManager::TapInstall MacLockdownManager::installEventTapIfNeeded() {
    if (eventTap) {
        eventTap->enable(true);
        return eventTap->isEnabled() ? TapInstall::alreadyInstalled : TapInstall::stayedOff;
    }

    platform::EventTapSpec spec;
    spec.location = platform::cg::kSessionEventTap;
    spec.placement = platform::cg::kHeadInsertEventTap;
    spec.options = platform::cg::kEventTapOptionDefault;
    spec.eventsOfInterest = kKeyboardEventMask;
    auto tap = platform::eventTaps().createTap(spec, &keyboardTapCallback);
    if (!tap) return TapInstall::failed;

    // Kept even when a step below fails, so that removeEventTap takes it down again.
    eventTap = tap;
    runLoopSource = platform::eventTaps().createRunLoopSource(*tap);
    // A tap whose events never reach the callback blocks nothing.
    if (!runLoopSource) return TapInstall::failed;
    platform::eventTaps().addSourceToMainRunLoop(*runLoopSource);
    eventTap->enable(true);
    // A tap the system will not enable (a permission withdrawn meanwhile) is a failed start.
    if (!eventTap->isEnabled()) return TapInstall::failed;
    return TapInstall::installed;
}

void MacLockdownManager::removeEventTap() {
    if (eventTap) {
        eventTap->enable(false);
        if (runLoopSource) platform::eventTaps().removeSourceFromMainRunLoop(*runLoopSource);
        eventTap->invalidate();
    }
    runLoopSource.reset();
    eventTap.reset();
}

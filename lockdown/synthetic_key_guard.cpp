#include <cstddef>

#include "lockdown/mac_lockdown_manager.h"

namespace {

using namespace platform::cg;

constexpr int64_t kStateHidSystem = 1;
constexpr int64_t kStateCombinedSession = 0;
constexpr int64_t kKeycodeDelete = 51;  // backspace
constexpr int64_t kKeyDownBurstWindowMs = 80;
constexpr int64_t kKeyUpBurstWindowMs = 120;
constexpr int64_t kMaxInjectedKeyDowns = 8;
constexpr std::size_t kTextCapacity = 8;

// Empty text or any control unit (below 0x20, or DEL) means the key is not plain typing.
bool producesPrintableText(const platform::EventRef* event) {
    if (!event) return false;
    char16_t text[kTextCapacity];
    std::size_t count = event->keyboardUnicodeString(text, kTextCapacity);
    if (count > kTextCapacity) count = kTextCapacity;
    if (count == 0) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (text[i] < 0x20 || text[i] == 0x7F) return false;
    }
    return true;
}

}  // namespace

bool MacLockdownManager::isGenuinePhysicalKeyboardEvent(int64_t sourcePid, int64_t sourceStateId,
                                                        int64_t sourceUserData,
                                                        bool allowCombinedSessionForUnitProbe) {
    if (sourcePid != 0 || sourceUserData != 0) return false;
    return sourceStateId == kStateHidSystem ||
           (sourceStateId == kStateCombinedSession && allowCombinedSessionForUnitProbe);
}

KeySourceVerdict MacLockdownManager::classifyKeySource(const KeySourceInput& input) {
    const bool keyDown = input.type == kEventKeyDown;

    if (isGenuinePhysicalKeyboardEvent(input.sourcePid, input.sourceStateId, input.sourceUserData, !input.ipcMode)) {
        if (keyDown) {
            std::lock_guard<std::mutex> lock(stateLock);
            _lastPhysicalKeyTimeMs = input.nowMs;
            _injectedKeyDownsSincePhysical = 0;
        }
        return KeySourceVerdict::toRules;
    }
    // Outside the host, keys the sidecar posts itself (manual probes) are treated as typed.
    if (!input.ipcMode && input.sourcePid == input.ownPid) return KeySourceVerdict::toRules;

    // Synthetic. The shape tests need no state; only the burst test reads and updates it.
    const KeySourceVerdict refuse = keyDown ? KeySourceVerdict::dropAndReport : KeySourceVerdict::drop;
    if ((input.flags & (kFlagCommand | kFlagControl)) != 0) return refuse;
    if (input.keyCode == kKeycodeDelete) {
        if ((input.flags & kFlagAlternate) != 0) return refuse;
    } else {
        if ((input.flags & kFlagAlternate) != 0) return refuse;
        if (!producesPrintableText(input.event)) return refuse;
    }

    std::lock_guard<std::mutex> lock(stateLock);
    const int64_t delta = input.nowMs - _lastPhysicalKeyTimeMs;
    if (keyDown) {
        if (delta <= kKeyDownBurstWindowMs && _injectedKeyDownsSincePhysical < kMaxInjectedKeyDowns) {
            ++_injectedKeyDownsSincePhysical;
            return KeySourceVerdict::toRules;
        }
        return KeySourceVerdict::dropAndReport;
    }
    return delta <= kKeyUpBurstWindowMs ? KeySourceVerdict::toRules : KeySourceVerdict::drop;
}

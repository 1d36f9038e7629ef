/*
 * Decides, one event at a time, whether keyboard input caught by the event tap goes on (the event
 * is returned) or is swallowed (nullptr is returned). Tap-disabled notices come first, then the
 * active and paused state, then a branch for each event type: system-defined keys, modifier
 * changes, ordinary keys. Ordinary keys pass a check of where they came from, then the fixed
 * shortcut table, then the policy's extra shortcuts, and the first hit ends the search. The state
 * shared with other threads is read under stateLock, and reports to the host leave through
 * emitKeyBlocked on another queue.
 */
#include "lockdown/key_filter.h"

#include <string>

#include "ipc/ipc_output.h"
#include "lockdown/mac_lockdown_manager.h"
#include "platform/dispatch.h"
#include "platform/services.h"

namespace lockdown {
namespace {

using namespace platform::cg;

constexpr uint64_t kCmd = kFlagCommand;
constexpr uint64_t kShift = kFlagShift;
constexpr uint64_t kCtrl = kFlagControl;
constexpr uint64_t kOpt = kFlagAlternate;
constexpr uint64_t kFn = kFlagSecondaryFn;

// Each macro expands to two initialisers, the key and the description of a row, by joining
// adjacent string literals. The argument must therefore be a literal, or for FN_COMBO a bare
// number that # turns into text.
#define WORKSPACE(label) label, "Chặn thao tác chuyển không gian làm việc (" label ")"
#define CONTROL_BAR(label) label, "Chặn truy cập thanh điều khiển macOS (" label ")"
#define SCREENSHOT(digit) "Cmd+Shift+" digit, "Chặn chụp/quay màn hình macOS (Cmd+Shift+" digit ")"
#define FN_COMBO(code) "Fn+" #code, "Chặn tổ hợp phím Fn hệ thống macOS"

// Rules 2 and 30 name the key code in their label, so they take one row per key code; rows
// of one rule have distinct key codes, so their order among themselves does not matter.
constexpr ShortcutRule kRules[] = {
    {1, 48, kCmd, 0, "Cmd+Tab", "Chặn chuyển ứng dụng (Cmd+Tab)"},
    {2, 20, kCmd | kShift, 0, SCREENSHOT("3")},
    {2, 21, kCmd | kShift, 0, SCREENSHOT("4")},
    {2, 23, kCmd | kShift, 0, SCREENSHOT("5")},
    {2, 22, kCmd | kShift, 0, SCREENSHOT("6")},
    {3, 49, kCmd | kShift, 0, "Cmd+Shift+Space", "Chặn mở Finder Search / Spotlight (Cmd+Shift+Space)"},
    {4, 49, kCmd, kShift, "Cmd+Space", "Chặn mở Spotlight (Cmd+Space)"},
    {5, 53, kCmd | kOpt, 0, "Cmd+Option+Esc", "Chặn cửa sổ Force Quit (Cmd+Option+Esc)"},
    {6, 12, kCmd | kCtrl, 0, "Cmd+Ctrl+Q", "Chặn khóa màn hình thoát phiên (Cmd+Ctrl+Q)"},
    {7, 3, kCmd | kCtrl, 0, "Cmd+Ctrl+F", "Chặn thoát chế độ toàn màn hình (Cmd+Ctrl+F)"},
    {8, 2, kCmd | kOpt, 0, "Cmd+Opt+D", "Chặn hiện/ẩn thanh Dock (Cmd+Opt+D)"},
    {9, 4, kCmd, 0, "Cmd+H", "Chặn ẩn ứng dụng (Cmd+H)"},
    {10, 12, kCmd, 0, "Cmd+Q", "Chặn thoát ứng dụng (Cmd+Q)"},
    {11, 13, kCmd, 0, "Cmd+W", "Chặn đóng cửa sổ (Cmd+W)"},
    {12, 46, kCmd, 0, "Cmd+M", "Chặn thu nhỏ cửa sổ (Cmd+M)"},
    {13, 50, kCmd, 0, "Cmd+`", "Chặn chuyển cửa sổ ứng dụng (Cmd+`)"},
    {14, 49, kOpt, kCmd, "Option+Space", "Chặn mở launcher/overlay (Option+Space)"},
    {15, 123, kCtrl, 0, WORKSPACE("Ctrl+Left (Workspace Left)")},
    {16, 124, kCtrl, 0, WORKSPACE("Ctrl+Right (Workspace Right)")},
    {17, 125, kCtrl, 0, WORKSPACE("Ctrl+Down (App Exposé)")},
    {18, 126, kCtrl, 0, WORKSPACE("Ctrl+Up (Mission Control)")},
    {19, 120, kCtrl, 0, CONTROL_BAR("Ctrl+F2")},
    {20, 99, kCtrl, 0, CONTROL_BAR("Ctrl+F3")},
    {21, 100, kCtrl, 0, CONTROL_BAR("Ctrl+F8")},
    {22, 99, 0, kCtrl, "F3", "Chặn phím Mission Control (F3)"},
    {23, 103, 0, 0, "F11", "Chặn phím Show Desktop (F11)"},
    {24, 118, 0, 0, "F4", "Chặn phím Launchpad/Spotlight (F4)"},
    {25, 131, 0, 0, "Launchpad", "Chặn phím Launchpad"},
    {26, 160, 0, 0, "MissionControl", "Chặn phím Mission Control"},
    {27, 176, 0, 0, "Dictation", "Chặn phím Dictation"},
    {28, 177, 0, 0, "Spotlight", "Chặn phím Spotlight"},
    {29, 179, 0, 0, "Globe", "Chặn phím Globe"},
    {30, 0, kFn, 0, FN_COMBO(0)},
    {30, 2, kFn, 0, FN_COMBO(2)},
    {30, 3, kFn, 0, FN_COMBO(3)},
    {30, 4, kFn, 0, FN_COMBO(4)},
    {30, 8, kFn, 0, FN_COMBO(8)},
    {30, 12, kFn, 0, FN_COMBO(12)},
    {30, 14, kFn, 0, FN_COMBO(14)},
    {30, 45, kFn, 0, FN_COMBO(45)},
    {30, 49, kFn, 0, FN_COMBO(49)},
};

#undef WORKSPACE
#undef CONTROL_BAR
#undef SCREENSHOT
#undef FN_COMBO

// NX key types of the plain media keys (volume, brightness, mute, keyboard illumination).
constexpr bool isPlainMediaKey(int64_t keyType) {
    switch (keyType) {
        case 0: case 1: case 2: case 3: case 7: case 21: case 22: case 23: return true;
        default: return false;
    }
}

constexpr int16_t kSubtypeMenu = 16;
constexpr int16_t kSubtypeAuxControlButtons = 8;
constexpr int64_t kKeyStateDown = 0x0A;
constexpr int64_t kKeycodeFunction = 63;
constexpr int64_t kKeycodeGlobe = 179;
constexpr int64_t kFnDoublePressWindowMs = 400;

}  // namespace

std::span<const ShortcutRule> shortcutRules() { return kRules; }

// Bits count rows, not rule numbers: the four screenshot rows of rule 2 take bits 1 to 4, so
// Cmd+Space, rule 4, is bit 6. Inserting a row moves the bit of each row after it. A 65th row
// would need a shift by 64, which is undefined for a 64-bit value.
static_assert(std::size(kRules) <= 64, "allowedRows has one bit per row");

// Modifiers that a row neither requires nor forbids are ignored. An allowed row is skipped rather
// than ending the search, so a later row can still block the key: with the Cmd+Ctrl+Q row allowed,
// key code 12 with Command and Control still meets the Cmd+Q row. The narrower row stands first so
// that the report carries its label.
const ShortcutRule* matchShortcutRule(int64_t keyCode, uint64_t flags, uint64_t allowedRows) {
    for (std::size_t row = 0; row < std::size(kRules); ++row) {
        const ShortcutRule& rule = kRules[row];
        if (rule.keyCode == keyCode && (flags & rule.required) == rule.required && (flags & rule.forbidden) == 0 &&
            (allowedRows & (uint64_t{1} << row)) == 0)
            return &rule;
    }
    return nullptr;
}

}  // namespace lockdown

platform::EventRef* MacLockdownManager::handleCGEvent(uint32_t type, platform::EventRef* event) {
    using namespace platform::cg;

    // Handled ahead of the paused check and the null check, because this notice is about the tap
    // and not about a key; a paused hook gets its tap back too.
    if (type == kEventTapDisabledByTimeout || type == kEventTapDisabledByUserInput) {
        // The system switched the tap off (a callback too slow, or user input): on again at
        // once, and the health check reports it from its own queue.
        if (eventTap) eventTap->enable(true);
        // The state is read after the enable call, so the note tells whether the tap really came
        // back; without a tap it is false.
        noteTapDisabledBySystem(type, eventTap && eventTap->isEnabled());
        return event;
    }
    std::shared_ptr<const lockdown::ExamPolicy> policy;
    {
        // The copied pointer keeps this policy alive to the end of the callback even if the member
        // is replaced meanwhile. The lock ends with this block, since the Fn branch takes the same
        // non-recursive mutex again.
        std::lock_guard<std::mutex> lock(stateLock);
        if (!_isLockdownActive || _isHookPaused) return event;
        policy = _policy;
    }
    if (!event) return event;
    // An active lockdown without a policy of its own still filters, by the default one.
    if (!policy) policy = lockdown::defaultExamPolicy();

    const uint64_t flags = event->flags();
    const int64_t now = platform::uptimeMilliseconds();

    if (type == kEventSystemDefined) {
        auto form = event->systemDefinedForm();
        if (!form) return event;
        if (form->subtype == lockdown::kSubtypeMenu) {
            if (policy->allowMenu) return event;
            emitKeyBlocked("NX_MENU", "Chặn sự kiện Menu hệ thống macOS");
            return nullptr;
        }
        if (form->subtype == lockdown::kSubtypeAuxControlButtons) {
            // The key type is in bits 16 to 31 and the key state in bits 8 to 15. For data1 =
            // 0x00100A00 the type is 16 and the state 0x0A, a press, reported as NX_SYSDEFINED_16.
            const int64_t keyType = (form->data1 >> 16) & 0xFFFF;
            const int64_t keyState = (form->data1 >> 8) & 0xFF;
            // With Control, Option or Command held, even a plain media key is swallowed; Shift and
            // Fn make no difference.
            if ((flags & (kFlagControl | kFlagAlternate | kFlagCommand)) == 0 && lockdown::isPlainMediaKey(keyType))
                return event;
            // Only the press is reported, but other states are swallowed as well.
            if (keyState == lockdown::kKeyStateDown) {
                const std::string number = std::to_string(keyType);
                emitKeyBlocked("NX_SYSDEFINED_" + number, "Chặn phím hệ thống/phương tiện macOS (NX key: " + number + ")");
            }
            return nullptr;
        }
        return event;
    }

    if (type == kEventFlagsChanged) {
        const int64_t keyCode = event->integerValueField(kFieldKeycode);
        const bool fnHeld = (flags & kFlagSecondaryFn) != 0;
        if (keyCode == lockdown::kKeycodeFunction) {
            // A release arrives with the Fn bit clear. It leaves the timestamp alone, so the
            // interval runs from press to press.
            if (!fnHeld) return event;
            int64_t delta;
            {
                std::lock_guard<std::mutex> lock(stateLock);
                // The time is stored for a blocked press too, so the next one is measured from it.
                // Presses at 1000, 1300, 1700 and 2101 ms give 300, 400 and 401 for the last
                // three: the first two of these are blocked, the last passes.
                delta = now - _lastFnKeyDownMs;
                _lastFnKeyDownMs = now;
            }
            if (delta >= 1 && delta <= lockdown::kFnDoublePressWindowMs && !policy->allowFnFn) {
                emitKeyBlocked("Fn+Fn (Dictation)", "Chặn nhấn đúp phím Fn kích hoạt Dictation");
                return nullptr;
            }
            return event;
        }
        if (keyCode == lockdown::kKeycodeGlobe) {
            // This covers the key only as a modifier change. The same key code as a key down or up
            // is judged by the Globe row of the table, and so by allowedRows.
            if (policy->allowGlobe) return event;
            if (fnHeld) emitKeyBlocked("Globe", "Chặn phím Globe (Emoji/Input Switcher/Dictation)");
            return nullptr;
        }
        return event;
    }

    if (type == kEventKeyDown || type == kEventKeyUp) {
        KeySourceInput input;
        input.type = type;
        input.keyCode = event->integerValueField(kFieldKeycode);
        input.flags = flags;
        input.sourcePid = event->integerValueField(kFieldSourceUnixProcessID);
        input.sourceUserData = event->integerValueField(kFieldSourceUserData);
        input.sourceStateId = event->integerValueField(kFieldSourceStateID);
        input.event = event;
        input.nowMs = now;
        input.ipcMode = platform::processArgumentsContain("--electron-ipc");
        // Only the rule for keys the sidecar posts itself needs the own pid, and only outside
        // IPC mode; getpid is a system call, too slow to make for every key under the host.
        input.ownPid = input.ipcMode ? 0 : platform::process().currentPid();

        // The source is judged before any shortcut, so a dropped key never reaches the rules, and
        // neither allowedRows nor a missing rule can let it through.
        switch (classifyKeySource(input)) {
            case KeySourceVerdict::drop:
                return nullptr;
            case KeySourceVerdict::dropAndReport:
                emitKeyBlocked("Injected_Key", "Chặn phím giả lập/Auto-Typer trên macOS (keyCode: " +
                                                   std::to_string(input.keyCode) + ")");
                return nullptr;
            case KeySourceVerdict::toRules:
                break;
        }

        // The release is swallowed like the press but not reported. It is matched by the flags it
        // carries itself, not by what happened to the press.
        if (const lockdown::ShortcutRule* rule = lockdown::matchShortcutRule(input.keyCode, flags, policy->allowedRows)) {
            if (type == kEventKeyDown) emitKeyBlocked(rule->key, rule->description);
            return nullptr;
        }
        // Extra shortcuts also apply to a key whose table row is allowed. They have no forbidden
        // bits: one that requires Command alone also matches Command with Shift.
        for (const lockdown::ExtraShortcut& extra : policy->extraBlocks) {
            if (extra.keyCode != input.keyCode || (flags & extra.required) != extra.required) continue;
            if (type == kEventKeyDown) emitKeyBlocked(extra.key, "Chặn phím tắt theo chính sách kỳ thi (" + extra.key + ")");
            return nullptr;
        }
        return event;
    }

    return event;
}

// The callback runs on the main thread, which must never wait on standard output: the report
// is written from the utility queue.
void MacLockdownManager::emitKeyBlocked(const std::string& key, const std::string& description) {
    // Key and description are captured by copy, because the callers' strings may be gone by the
    // time the queue runs this.
    platform::dispatch::asyncUtility([key, description] {
        IpcOutput::send({{"event", "key_blocked"},
                         {"type", "key_blocked"},
                         {"key", key},
                         {"description", description},
                         {"desc", description}});
    });
}

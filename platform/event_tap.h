#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace platform {

// Quartz event types and fields the keyboard filter reads.
namespace cg {
inline constexpr uint32_t kEventKeyDown = 10;
inline constexpr uint32_t kEventKeyUp = 11;
inline constexpr uint32_t kEventFlagsChanged = 12;
inline constexpr uint32_t kEventSystemDefined = 14;  // NX_SYSDEFINED
inline constexpr uint32_t kEventTapDisabledByTimeout = 0xFFFFFFFEu;
inline constexpr uint32_t kEventTapDisabledByUserInput = 0xFFFFFFFFu;

inline constexpr uint32_t kFieldKeycode = 9;
inline constexpr uint32_t kFieldSourceUnixProcessID = 41;
inline constexpr uint32_t kFieldSourceUserData = 42;
inline constexpr uint32_t kFieldSourceStateID = 45;

inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagControl = 0x40000;
inline constexpr uint64_t kFlagAlternate = 0x80000;
inline constexpr uint64_t kFlagCommand = 0x100000;
inline constexpr uint64_t kFlagSecondaryFn = 0x800000;

inline constexpr uint32_t kSessionEventTap = 1;
inline constexpr uint32_t kHeadInsertEventTap = 0;
inline constexpr uint32_t kEventTapOptionDefault = 0;
}  // namespace cg

// The NSEvent form of a system-defined event.
struct SystemDefinedForm {
    int16_t subtype = 0;
    int64_t data1 = 0;
};

// One event as the tap callback sees it (CGEventRef). Accessors mirror the Quartz calls.
class EventRef {
public:
    virtual ~EventRef() = default;
    virtual uint64_t flags() const = 0;                               // CGEventGetFlags
    virtual int64_t integerValueField(uint32_t field) const = 0;      // CGEventGetIntegerValueField
    // CGEventKeyboardGetUnicodeString: copies up to `capacity` UTF-16 units, returns the count.
    virtual std::size_t keyboardUnicodeString(char16_t* out, std::size_t capacity) const = 0;
    // NSEvent eventWithCGEvent: for system-defined events; nullopt when there is no such form.
    virtual std::optional<SystemDefinedForm> systemDefinedForm() const = 0;
};

// Returns the event to let it pass, nullptr to drop it.
using EventTapCallback = EventRef* (*)(uint32_t type, EventRef* event);

class EventTap {
public:
    virtual ~EventTap() = default;
    virtual void enable(bool enabled) = 0;    // CGEventTapEnable
    virtual bool isEnabled() = 0;             // CGEventTapIsEnabled
    virtual void invalidate() = 0;            // CFMachPortInvalidate
};

class RunLoopSource {
public:
    virtual ~RunLoopSource() = default;
};

struct EventTapSpec {
    uint32_t location = cg::kSessionEventTap;
    uint32_t placement = cg::kHeadInsertEventTap;
    uint32_t options = cg::kEventTapOptionDefault;
    uint64_t eventsOfInterest = 0;
};

// CGEventTapCreate and the run-loop plumbing around it. The callback runs on the main
// run loop once the tap's source is attached there.
class EventTaps {
public:
    virtual ~EventTaps() = default;
    // nullptr when creation is refused.
    virtual std::shared_ptr<EventTap> createTap(const EventTapSpec& spec, EventTapCallback callback) = 0;
    virtual std::shared_ptr<RunLoopSource> createRunLoopSource(EventTap& tap) = 0;
    virtual void addSourceToMainRunLoop(RunLoopSource& source) = 0;       // common modes
    virtual void removeSourceFromMainRunLoop(RunLoopSource& source) = 0;  // common modes
};

}  // namespace platform

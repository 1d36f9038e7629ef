// macOS only: Quartz event taps, their run-loop sources and the AppKit form of system-defined
// events; no policy.
//
// Threads: every call here runs on the main thread (the lockdown manager confines them there),
// and the tap's callback arrives on the main run loop once its source is attached. Ownership:
// a MacEventTap owns its Mach port and is the `refcon` of its callback; it invalidates the
// port before it goes, so no callback can reach a destroyed tap.
#import <AppKit/AppKit.h>
#include <ApplicationServices/ApplicationServices.h>

#include <algorithm>

#include "platform/mac/mac_backends.h"
#include "platform/mac/mac_core_foundation.h"

static_assert(platform::cg::kEventKeyDown == kCGEventKeyDown);
static_assert(platform::cg::kEventKeyUp == kCGEventKeyUp);
static_assert(platform::cg::kEventFlagsChanged == kCGEventFlagsChanged);
static_assert(platform::cg::kEventSystemDefined == NSEventTypeSystemDefined);
static_assert(platform::cg::kEventTapDisabledByTimeout == kCGEventTapDisabledByTimeout);
static_assert(platform::cg::kEventTapDisabledByUserInput == kCGEventTapDisabledByUserInput);
static_assert(platform::cg::kFieldKeycode == kCGKeyboardEventKeycode);
static_assert(platform::cg::kFieldSourceUnixProcessID == kCGEventSourceUnixProcessID);
static_assert(platform::cg::kFieldSourceUserData == kCGEventSourceUserData);
static_assert(platform::cg::kFieldSourceStateID == kCGEventSourceStateID);
static_assert(platform::cg::kSessionEventTap == kCGSessionEventTap);
static_assert(platform::cg::kHeadInsertEventTap == kCGHeadInsertEventTap);
static_assert(platform::cg::kEventTapOptionDefault == kCGEventTapOptionDefault);
static_assert(sizeof(UniChar) == sizeof(char16_t));

namespace platform::macos {
namespace {

// The event the callback was given, read through the Quartz calls. Lives on the callback's
// stack: it is valid only while the callback runs.
class MacEventRef final : public EventRef {
public:
    explicit MacEventRef(CGEventRef event) : event_(event) {}

    uint64_t flags() const override { return event_ != nullptr ? CGEventGetFlags(event_) : 0; }

    int64_t integerValueField(uint32_t field) const override {
        return event_ != nullptr ? CGEventGetIntegerValueField(event_, static_cast<CGEventField>(field)) : 0;
    }

    std::size_t keyboardUnicodeString(char16_t* out, std::size_t capacity) const override {
        if (event_ == nullptr || out == nullptr || capacity == 0) return 0;
        UniCharCount actual = 0;
        CGEventKeyboardGetUnicodeString(event_, capacity, &actual, reinterpret_cast<UniChar*>(out));
        return std::min<std::size_t>(actual, capacity);
    }

    // AppKit raises when the subtype of another kind of event is read: only a system-defined
    // NSEvent has this form.
    std::optional<SystemDefinedForm> systemDefinedForm() const override {
        if (event_ == nullptr) return std::nullopt;
        @autoreleasepool {
            NSEvent* event = [NSEvent eventWithCGEvent:event_];
            if (event == nil || event.type != NSEventTypeSystemDefined) return std::nullopt;
            SystemDefinedForm form;
            form.subtype = event.subtype;
            form.data1 = event.data1;
            return form;
        }
    }

private:
    CGEventRef event_;
};

class MacEventTap final : public EventTap {
public:
    explicit MacEventTap(EventTapCallback callback) : callback_(callback) {}
    ~MacEventTap() override { invalidate(); }
    MacEventTap(const MacEventTap&) = delete;
    MacEventTap& operator=(const MacEventTap&) = delete;

    bool create(const EventTapSpec& spec) {
        port_.reset(CGEventTapCreate(static_cast<CGEventTapLocation>(spec.location),
                                     static_cast<CGEventTapPlacement>(spec.placement),
                                     static_cast<CGEventTapOptions>(spec.options), spec.eventsOfInterest,
                                     &MacEventTap::callback, this));
        return static_cast<bool>(port_);
    }

    void enable(bool enabled) override {
        if (port_) CGEventTapEnable(port_.get(), enabled);
    }
    bool isEnabled() override { return port_ && CGEventTapIsEnabled(port_.get()); }
    void invalidate() override {
        if (port_) CFMachPortInvalidate(port_.get());
    }

    CFMachPortRef port() const { return port_.get(); }

private:
    // The window server's call: the owner comes through `refcon`, the event is wrapped on the
    // stack, and the very same CGEventRef goes back to let it pass (NULL drops it). The type is
    // handed on unsigned, so the tap-disabled notices 0xFFFFFFFE and 0xFFFFFFFF compare as such.
    static CGEventRef callback(CGEventTapProxy, CGEventType type, CGEventRef event, void* refcon) {
        @autoreleasepool {
            auto* owner = static_cast<MacEventTap*>(refcon);
            if (owner == nullptr || owner->callback_ == nullptr) return event;
            MacEventRef wrapped(event);
            return owner->callback_(static_cast<uint32_t>(type), &wrapped) == nullptr ? nullptr : event;
        }
    }

    EventTapCallback callback_;
    CfOwned<CFMachPortRef> port_;
};

class MacRunLoopSource final : public RunLoopSource {
public:
    explicit MacRunLoopSource(CFRunLoopSourceRef source) : source_(source) {}
    CFRunLoopSourceRef get() const { return source_.get(); }

private:
    CfOwned<CFRunLoopSourceRef> source_;
};

class MacEventTaps final : public EventTaps {
public:
    // Refused (NULL) without the accessibility permission for keyboard events.
    std::shared_ptr<EventTap> createTap(const EventTapSpec& spec, EventTapCallback callback) override {
        auto tap = std::make_shared<MacEventTap>(callback);
        if (!tap->create(spec)) return nullptr;
        return tap;
    }

    std::shared_ptr<RunLoopSource> createRunLoopSource(EventTap& tap) override {
        auto* macTap = dynamic_cast<MacEventTap*>(&tap);
        if (macTap == nullptr || macTap->port() == nullptr) return nullptr;
        CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, macTap->port(), 0);
        if (source == nullptr) return nullptr;
        return std::make_shared<MacRunLoopSource>(source);
    }

    void addSourceToMainRunLoop(RunLoopSource& source) override {
        if (auto* macSource = dynamic_cast<MacRunLoopSource*>(&source)) {
            CFRunLoopAddSource(CFRunLoopGetMain(), macSource->get(), kCFRunLoopCommonModes);
        }
    }

    void removeSourceFromMainRunLoop(RunLoopSource& source) override {
        if (auto* macSource = dynamic_cast<MacRunLoopSource*>(&source)) {
            CFRunLoopRemoveSource(CFRunLoopGetMain(), macSource->get(), kCFRunLoopCommonModes);
        }
    }
};

}  // namespace

EventTaps& eventTaps() {
    static MacEventTaps& instance = *new MacEventTaps();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::macos

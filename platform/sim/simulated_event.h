#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/event_tap.h"

namespace platform::sim {

// One Quartz event as the simulated window server hands it to a tap. The defaults describe a
// key typed on the built-in keyboard: no posting pid, no user data, the HID system state.
class SimulatedEvent final : public EventRef {
public:
    uint32_t type = cg::kEventKeyDown;
    int64_t keyCode = 0;          // field 9
    uint64_t eventFlags = 0;
    int64_t sourcePid = 0;        // field 41
    int64_t sourceUserData = 0;   // field 42
    int64_t sourceStateId = 1;    // field 45: 1 HID system state, 0 combined session
    std::u16string text;          // what CGEventKeyboardGetUnicodeString would give
    std::optional<SystemDefinedForm> systemDefined;

    // A key down or up typed on the physical keyboard.
    static SimulatedEvent physicalKey(uint32_t type, int64_t keyCode, uint64_t flags = 0,
                                      std::u16string text = {});
    // A key down or up posted by another program (CGEventPost from `pid`, private source).
    static SimulatedEvent postedKey(uint32_t type, int64_t keyCode, uint64_t flags, int64_t pid,
                                    std::u16string text = {});
    // A modifier change (type 12) with the modifier's key code.
    static SimulatedEvent flagsChanged(int64_t keyCode, uint64_t flags);
    // A system-defined event (type 14); `data1` as NSEvent gives it.
    static SimulatedEvent systemDefinedEvent(int16_t subtype, int64_t data1, uint64_t flags = 0);
    // A media/special key of the auxiliary control buttons: data1 = keyType << 16 | state << 8.
    static SimulatedEvent mediaKey(int64_t nxKeyType, bool down, uint64_t flags = 0);

    uint64_t flags() const override { return eventFlags; }
    int64_t integerValueField(uint32_t field) const override;
    std::size_t keyboardUnicodeString(char16_t* out, std::size_t capacity) const override;
    std::optional<SystemDefinedForm> systemDefinedForm() const override { return systemDefined; }
};

}  // namespace platform::sim

#include "platform/sim/simulated_event.h"

#include <algorithm>

namespace platform::sim {

SimulatedEvent SimulatedEvent::physicalKey(uint32_t type, int64_t keyCode, uint64_t flags,
                                           std::u16string text) {
    SimulatedEvent e;
    e.type = type;
    e.keyCode = keyCode;
    e.eventFlags = flags;
    e.text = std::move(text);
    return e;
}

SimulatedEvent SimulatedEvent::postedKey(uint32_t type, int64_t keyCode, uint64_t flags, int64_t pid,
                                         std::u16string text) {
    SimulatedEvent e = physicalKey(type, keyCode, flags, std::move(text));
    e.sourcePid = pid;
    e.sourceStateId = -1;  // a private event source, as posting programs usually create
    return e;
}

SimulatedEvent SimulatedEvent::flagsChanged(int64_t keyCode, uint64_t flags) {
    return physicalKey(cg::kEventFlagsChanged, keyCode, flags);
}

SimulatedEvent SimulatedEvent::systemDefinedEvent(int16_t subtype, int64_t data1, uint64_t flags) {
    SimulatedEvent e;
    e.type = cg::kEventSystemDefined;
    e.eventFlags = flags;
    e.systemDefined = SystemDefinedForm{subtype, data1};
    return e;
}

SimulatedEvent SimulatedEvent::mediaKey(int64_t nxKeyType, bool down, uint64_t flags) {
    const int64_t state = down ? 0x0A : 0x0B;
    return systemDefinedEvent(8, (nxKeyType << 16) | (state << 8), flags);
}

int64_t SimulatedEvent::integerValueField(uint32_t field) const {
    switch (field) {
        case cg::kFieldKeycode: return keyCode;
        case cg::kFieldSourceUnixProcessID: return sourcePid;
        case cg::kFieldSourceUserData: return sourceUserData;
        case cg::kFieldSourceStateID: return sourceStateId;
        default: return 0;
    }
}

std::size_t SimulatedEvent::keyboardUnicodeString(char16_t* out, std::size_t capacity) const {
    const std::size_t n = std::min(capacity, text.size());
    if (out != nullptr) std::copy_n(text.begin(), n, out);
    return out != nullptr ? n : 0;
}

}  // namespace platform::sim

#pragma once
#include <cstdint>
#include <vector>
#include "platform/geometry.h"

namespace platform {

// Quartz display services.
class Displays {
public:
    virtual ~Displays() = default;
    // CGGetOnlineDisplayList / CGGetActiveDisplayList with room for `capacity` ids;
    // a failed call yields an empty list.
    virtual std::vector<uint32_t> onlineDisplays(uint32_t capacity) = 0;
    virtual std::vector<uint32_t> activeDisplays(uint32_t capacity) = 0;
    virtual bool isBuiltin(uint32_t display) = 0;         // CGDisplayIsBuiltin
    virtual bool isInMirrorSet(uint32_t display) = 0;     // CGDisplayIsInMirrorSet
    virtual uint32_t mirrorsDisplay(uint32_t display) = 0;  // CGDisplayMirrorsDisplay, 0 when none
    virtual Rect bounds(uint32_t display) = 0;            // CGDisplayBounds, in points
};

}  // namespace platform

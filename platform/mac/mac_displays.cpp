// macOS only: Quartz display services; no policy.
#include <CoreGraphics/CoreGraphics.h>

#include <algorithm>
#include <vector>

#include "platform/mac/mac_backends.h"

namespace platform::macos {
namespace {

using DisplayListCall = CGError (*)(uint32_t, CGDirectDisplayID*, uint32_t*);

// Room for `capacity` ids; a failed call yields no display at all.
std::vector<uint32_t> displayList(DisplayListCall call, uint32_t capacity) {
    std::vector<CGDirectDisplayID> ids(capacity);
    uint32_t count = 0;
    if (call(capacity, ids.data(), &count) != kCGErrorSuccess) return {};
    ids.resize(std::min(count, capacity));
    return ids;
}

class MacDisplays final : public Displays {
public:
    std::vector<uint32_t> onlineDisplays(uint32_t capacity) override {
        return displayList(&CGGetOnlineDisplayList, capacity);
    }
    std::vector<uint32_t> activeDisplays(uint32_t capacity) override {
        return displayList(&CGGetActiveDisplayList, capacity);
    }
    bool isBuiltin(uint32_t display) override { return CGDisplayIsBuiltin(display) != 0; }
    bool isInMirrorSet(uint32_t display) override { return CGDisplayIsInMirrorSet(display) != 0; }
    uint32_t mirrorsDisplay(uint32_t display) override { return CGDisplayMirrorsDisplay(display); }
    Rect bounds(uint32_t display) override {
        const CGRect r = CGDisplayBounds(display);
        Rect out;
        out.x = r.origin.x;
        out.y = r.origin.y;
        out.width = r.size.width;
        out.height = r.size.height;
        return out;
    }
};

}  // namespace

Displays& displays() {
    static MacDisplays& instance = *new MacDisplays();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::macos

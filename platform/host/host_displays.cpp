#include "platform/host/host_backends.h"

// Placeholder until the Linux readings land.
namespace platform::host {
namespace {
class HostDisplays final : public Displays {
public:
    std::vector<uint32_t> onlineDisplays(uint32_t) override { return {}; }
    std::vector<uint32_t> activeDisplays(uint32_t) override { return {}; }
    bool isBuiltin(uint32_t) override { return false; }
    bool isInMirrorSet(uint32_t) override { return false; }
    uint32_t mirrorsDisplay(uint32_t) override { return 0; }
    Rect bounds(uint32_t) override { return Rect::null(); }
};
}  // namespace
Displays& displays() { static HostDisplays d; return d; }
}  // namespace platform::host

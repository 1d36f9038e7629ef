#include "platform/linux/linux_backends.h"

namespace platform::linuxos {
namespace {
// No window server to ask: the answer is "nothing", which the watchdog treats as a skipped tick.
class HostWindowList final : public WindowList {
public:
    std::optional<nlohmann::json> copyOnScreenWindowInfo() override { return std::nullopt; }
};
}  // namespace

WindowList& windows() {
    static HostWindowList& instance = *new HostWindowList();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::linuxos

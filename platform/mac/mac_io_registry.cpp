// macOS only: the platform-expert entry of the I/O registry, as the registry tool prints it;
// no policy.
#include "common/text.h"
#include "platform/mac/mac_backends.h"

namespace platform::macos {
namespace {
class MacIoRegistry final : public IoRegistry {
public:
    std::optional<std::string> platformExpertDeviceText() override {
        std::optional<std::string> out =
            platform::launcher().runCapturingOutput("/usr/sbin/ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"});
        if (!out || !text::isValidUtf8(*out)) return std::nullopt;
        return out;
    }
};
}  // namespace

IoRegistry& ioRegistry() {
    static MacIoRegistry& instance = *new MacIoRegistry();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::macos

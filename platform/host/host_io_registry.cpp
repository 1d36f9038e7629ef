#include "platform/host/host_backends.h"

// Placeholder until the Linux readings land.
namespace platform::host {
namespace {
class HostIoRegistry final : public IoRegistry {
public:
    std::optional<std::string> platformExpertDeviceText() override { return std::nullopt; }
};
}  // namespace
IoRegistry& ioRegistry() { static HostIoRegistry r; return r; }
}  // namespace platform::host

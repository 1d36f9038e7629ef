#include "platform/host/host_backends.h"

// Placeholder until the Linux readings land.
namespace platform::host {
namespace {
class HostSysctl final : public Sysctl {
public:
    std::optional<std::string> valueByName(const std::string&) override { return std::nullopt; }
};
}  // namespace
Sysctl& sysctl() { static HostSysctl s; return s; }
}  // namespace platform::host

#include "platform/host/host_backends.h"

// Placeholder until host identity lands.
namespace platform::host {
namespace {
class HostIdentityImpl final : public HostIdentity {
public:
    std::optional<std::string> computerName() override { return std::nullopt; }
    std::string hostName() override { return "localhost"; }
    std::string userName() override { return "user"; }
};
}  // namespace
HostIdentity& hostIdentity() { static HostIdentityImpl h; return h; }
}  // namespace platform::host

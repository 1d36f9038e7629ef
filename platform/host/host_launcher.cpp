#include "platform/host/host_backends.h"

// Placeholder until the launcher lands.
namespace platform::host {
namespace {
class HostLauncher final : public ProcessLauncher {
public:
    std::optional<std::string> runCapturingOutput(const std::string&, const std::vector<std::string>&) override {
        return std::nullopt;
    }
};
}  // namespace
ProcessLauncher& launcher() { static HostLauncher l; return l; }
}  // namespace platform::host

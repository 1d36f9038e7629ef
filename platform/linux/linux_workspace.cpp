#include "platform/linux/linux_backends.h"

namespace platform::linuxos {
namespace {
// No application list on Linux: no running applications, none found by pid.
class HostWorkspace final : public Workspace {
public:
    std::vector<std::shared_ptr<RunningApplication>> runningApplications() override { return {}; }
    std::shared_ptr<RunningApplication> applicationWithPid(int32_t) override { return nullptr; }
};
}  // namespace

Workspace& workspace() {
    static HostWorkspace& instance = *new HostWorkspace();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::linuxos

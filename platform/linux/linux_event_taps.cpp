#include "platform/linux/linux_backends.h"

namespace platform::linuxos {
namespace {
// Linux has no session event tap: creation is refused, as macOS refuses it without the
// accessibility permission. The run-loop calls are never reached without a tap.
class HostEventTaps final : public EventTaps {
public:
    std::shared_ptr<EventTap> createTap(const EventTapSpec&, EventTapCallback) override { return nullptr; }
    std::shared_ptr<RunLoopSource> createRunLoopSource(EventTap&) override { return nullptr; }
    void addSourceToMainRunLoop(RunLoopSource&) override {}
    void removeSourceFromMainRunLoop(RunLoopSource&) override {}
};
}  // namespace

EventTaps& eventTaps() {
    static HostEventTaps& instance = *new HostEventTaps();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::linuxos

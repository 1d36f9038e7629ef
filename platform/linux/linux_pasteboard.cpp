#include "platform/linux/linux_backends.h"

namespace platform::linuxos {
namespace {
// A Linux clipboard belongs to a display server session (an X selection owner, a Wayland
// seat), not to the system: the sidecar holds no connection to one, and connecting to
// whatever DISPLAY says would clear someone else's clipboard at best. There is no pasteboard
// to clear, and the answer says so.
class HostPasteboard final : public Pasteboard {
public:
    bool clearContents() override { return false; }
};
}  // namespace

Pasteboard& pasteboard() {
    static HostPasteboard& instance = *new HostPasteboard();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::linuxos

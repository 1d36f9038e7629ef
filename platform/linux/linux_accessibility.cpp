#include "platform/linux/linux_backends.h"

namespace platform::linuxos {
namespace {
// Linux has no accessibility permission to hold, and nothing could prompt for one.
class HostAccessibility final : public Accessibility {
public:
    bool isProcessTrusted() override { return false; }
    bool isProcessTrustedWithPrompt() override { return false; }
};
}  // namespace

Accessibility& accessibility() {
    static HostAccessibility& instance = *new HostAccessibility();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::linuxos

// macOS only: the accessibility permission query (HIServices); no policy.
#include <ApplicationServices/ApplicationServices.h>

#include "platform/mac/mac_backends.h"
#include "platform/mac/mac_core_foundation.h"

namespace platform::macos {
namespace {
class MacAccessibility final : public Accessibility {
public:
    bool isProcessTrusted() override { return AXIsProcessTrusted() != 0; }

    // The options hold the single entry kAXTrustedCheckOptionPrompt = true: the system shows
    // its permission prompt when the permission is missing.
    bool isProcessTrustedWithPrompt() override {
        const void* keys[] = {kAXTrustedCheckOptionPrompt};
        const void* values[] = {kCFBooleanTrue};
        const CfOwned<CFDictionaryRef> options(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                                  &kCFTypeDictionaryKeyCallBacks,
                                                                  &kCFTypeDictionaryValueCallBacks));
        if (!options) return AXIsProcessTrusted() != 0;
        return AXIsProcessTrustedWithOptions(options.get()) != 0;
    }
};
}  // namespace

Accessibility& accessibility() {
    static MacAccessibility& instance = *new MacAccessibility();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::macos

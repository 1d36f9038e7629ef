// macOS only: the general pasteboard emptied; no policy.
#import <AppKit/AppKit.h>

#include "platform/mac/mac_backends.h"

namespace platform::macos {
namespace {

class MacPasteboard final : public Pasteboard {
public:
    // On the main thread (AppKit). The pasteboard server's answer, the new change count, says
    // nothing about success; what can fail is getting the pasteboard object at all (a process
    // outside a login session reaches no pasteboard server).
    bool clearContents() override {
        @autoreleasepool {
            NSPasteboard* general = NSPasteboard.generalPasteboard;
            if (general == nil) return false;
            [general clearContents];
            return true;
        }
    }
};

}  // namespace

Pasteboard& pasteboard() {
    static MacPasteboard& instance = *new MacPasteboard();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::macos

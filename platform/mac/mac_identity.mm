// macOS only: the computer, host and user names of Foundation; no policy.
#import <Foundation/Foundation.h>

#include "platform/mac/mac_backends.h"
#include "platform/mac/mac_foundation.h"

namespace platform::macos {
namespace {

class MacHostIdentity final : public HostIdentity {
public:
    // NSHost currentHost localizedName: the user-visible computer name, when there is one.
    std::optional<std::string> computerName() override {
        @autoreleasepool {
            return textOf([NSHost currentHost].localizedName);
        }
    }
    std::string hostName() override {
        @autoreleasepool {
            return textOf(NSProcessInfo.processInfo.hostName).value_or(std::string());
        }
    }
    std::string userName() override {
        @autoreleasepool {
            return textOf(NSUserName()).value_or(std::string());
        }
    }
};

}  // namespace

HostIdentity& hostIdentity() {
    static MacHostIdentity& instance = *new MacHostIdentity();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::macos

// macOS only: AppKit's running applications and the requests made to them; no policy.
//
// NSRunningApplication reads its properties atomically from any thread; they change when the
// main run loop runs. Each call runs in its own autorelease pool, so a watchdog tick that walks
// every application leaves nothing behind on its queue.
#import <AppKit/AppKit.h>

#include "platform/mac/mac_backends.h"
#include "platform/mac/mac_foundation.h"

// Deprecated from macOS 14, where it has no effect; kept on purpose (docs/macos.md), so a
// build for 14 or later must not fail on the deprecation.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
static_assert(platform::kActivateIgnoringOtherApps == NSApplicationActivateIgnoringOtherApps);
#pragma clang diagnostic pop

namespace platform::macos {
namespace {

std::optional<std::string> pathOf(NSURL* url) { return textOf(url.path); }

class MacRunningApplication final : public RunningApplication {
public:
    explicit MacRunningApplication(NSRunningApplication* app) : app_(app) {}

    int32_t processIdentifier() const override { return static_cast<int32_t>(app_.processIdentifier); }
    std::optional<std::string> localizedName() const override {
        @autoreleasepool {
            return textOf(app_.localizedName);
        }
    }
    std::optional<std::string> executablePath() const override {
        @autoreleasepool {
            return pathOf(app_.executableURL);
        }
    }
    std::optional<std::string> bundlePath() const override {
        @autoreleasepool {
            return pathOf(app_.bundleURL);
        }
    }
    std::optional<std::string> bundleIdentifier() const override {
        @autoreleasepool {
            return textOf(app_.bundleIdentifier);
        }
    }
    bool isActive() const override { return app_.active; }
    int activationPolicy() const override { return static_cast<int>(app_.activationPolicy); }

    bool hide() override {
        @autoreleasepool {
            return [app_ hide];
        }
    }
    // With NSApplicationActivateIgnoringOtherApps (2) on macOS 13 the application comes to the
    // front whatever is active. From macOS 14 that option has no effect and activation is
    // cooperative: the system may ignore a request from a process that is not active itself.
    bool activate(unsigned options) override {
        @autoreleasepool {
            return [app_ activateWithOptions:static_cast<NSApplicationActivationOptions>(options)];
        }
    }
    bool terminate() override {
        @autoreleasepool {
            return [app_ terminate];
        }
    }
    bool forceTerminate() override {
        @autoreleasepool {
            return [app_ forceTerminate];
        }
    }

private:
    NSRunningApplication* app_;  // strong (ARC)
};

class MacWorkspace final : public Workspace {
public:
    std::vector<std::shared_ptr<RunningApplication>> runningApplications() override {
        @autoreleasepool {
            NSArray<NSRunningApplication*>* apps = NSWorkspace.sharedWorkspace.runningApplications;
            std::vector<std::shared_ptr<RunningApplication>> out;
            out.reserve(apps.count);
            for (NSUInteger i = 0; i < apps.count; ++i) {
                out.push_back(std::make_shared<MacRunningApplication>([apps objectAtIndex:i]));
            }
            return out;
        }
    }

    std::shared_ptr<RunningApplication> applicationWithPid(int32_t pid) override {
        @autoreleasepool {
            NSRunningApplication* app = [NSRunningApplication runningApplicationWithProcessIdentifier:pid];
            if (app == nil) return nullptr;
            return std::make_shared<MacRunningApplication>(app);
        }
    }
};

}  // namespace

Workspace& workspace() {
    static MacWorkspace& instance = *new MacWorkspace();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::macos

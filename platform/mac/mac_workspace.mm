// macOS only: AppKit's running applications and the requests made to them; no policy.
//
// NSRunningApplication reads its properties atomically from any thread; they change when the
// main run loop runs. A handle takes them once, when it is made. Each call runs in its own
// autorelease pool, so a watchdog tick that walks every application leaves nothing behind on
// its queue.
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
    // The properties are read once, here: a tick walks one consistent picture even while the
    // responses to its findings activate, hide or end applications.
    explicit MacRunningApplication(NSRunningApplication* app)
        : app_(app),
          pid_(static_cast<int32_t>(app.processIdentifier)),
          active_(app.active),
          activationPolicy_(static_cast<int>(app.activationPolicy)) {
        @autoreleasepool {
            localizedName_ = textOf(app.localizedName);
            executablePath_ = pathOf(app.executableURL);
            bundlePath_ = pathOf(app.bundleURL);
            bundleIdentifier_ = textOf(app.bundleIdentifier);
        }
    }

    int32_t processIdentifier() const override { return pid_; }
    std::optional<std::string> localizedName() const override { return localizedName_; }
    std::optional<std::string> executablePath() const override { return executablePath_; }
    std::optional<std::string> bundlePath() const override { return bundlePath_; }
    std::optional<std::string> bundleIdentifier() const override { return bundleIdentifier_; }
    bool isActive() const override { return active_; }
    int activationPolicy() const override { return activationPolicy_; }

    bool hide() override {
        @autoreleasepool {
            return [app_ hide];
        }
    }
    // With NSApplicationActivateIgnoringOtherApps (2) on macOS 11 to 13 the application comes to the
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
    int32_t pid_;
    bool active_;
    int activationPolicy_;
    std::optional<std::string> localizedName_;
    std::optional<std::string> executablePath_;
    std::optional<std::string> bundlePath_;
    std::optional<std::string> bundleIdentifier_;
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

#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// NSRunningApplication. The properties are a snapshot: read once, when the handle is made
// (runningApplications, applicationWithPid), so one list gives one consistent picture however
// the applications change afterwards. Actions act on the application as it is now and return
// whether the request was accepted; their effect shows in handles made later.
class RunningApplication {
public:
    virtual ~RunningApplication() = default;
    virtual int32_t processIdentifier() const = 0;
    virtual std::optional<std::string> localizedName() const = 0;
    virtual std::optional<std::string> executablePath() const = 0;  // executableURL.path
    virtual std::optional<std::string> bundlePath() const = 0;      // bundleURL.path
    virtual std::optional<std::string> bundleIdentifier() const = 0;
    virtual bool isActive() const = 0;
    // 0 regular, 1 accessory, 2 prohibited.
    virtual int activationPolicy() const = 0;
    virtual bool hide() = 0;
    virtual bool activate(unsigned options) = 0;  // activateWithOptions:
    virtual bool terminate() = 0;
    virtual bool forceTerminate() = 0;
};

inline constexpr unsigned kActivateIgnoringOtherApps = 2;

// NSWorkspace sharedWorkspace.runningApplications and runningApplicationWithProcessIdentifier:.
class Workspace {
public:
    virtual ~Workspace() = default;
    virtual std::vector<std::shared_ptr<RunningApplication>> runningApplications() = 0;
    virtual std::shared_ptr<RunningApplication> applicationWithPid(int32_t pid) = 0;  // nullptr if none
};

}  // namespace platform

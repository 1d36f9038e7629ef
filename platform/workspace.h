#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// NSRunningApplication. Actions return whether the request was accepted.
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

#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/workspace.h"
#include "watchdog/code_sign_info.h"

using AppsByPid = std::map<int32_t, std::shared_ptr<platform::RunningApplication>>;

// What a watchdog tick hands to the overlay response, one per owner pid per tick.
struct OverlayFinding {
    std::shared_ptr<platform::RunningApplication> app;
    std::shared_ptr<const AppsByPid> appsByPid;
    int32_t hostPid = 0;
    bool lsuiElement = false;
    int64_t strikes = 1;
    bool captureExcluded = false;
    bool elevated = false;
    int32_t pid = 0;
    int64_t detectedAtMs = 0;
    bool layerZeroFront = false;
    std::string ownerName;
    int64_t layer = 0;
    int64_t sharingState = 1;
    CachedCodeSignInfo signInfo;
    uint64_t lockdown = 0;  // the lockdown whose tick found it (MacLockdownManager::activeLockdown)
};

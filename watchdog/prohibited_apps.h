#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "lockdown/exam_policy.h"
#include "platform/workspace.h"

// Running applications an exam policy prohibits.
struct ProhibitedMatch {
    std::shared_ptr<platform::RunningApplication> app;
    int32_t pid = 0;
    std::string name;
    std::string bundleId;
    std::string executable;  // the executable's file name
    const char* matchedBy = "";
};

// What a matcher sees of an application; the executable path of the process itself when
// known (a path the application reports about itself is its claim only).
lockdown::AppFacts applicationFacts(const platform::RunningApplication& app, const std::string& knownExecutablePath = {});

// The prohibited applications among `apps`, never the host or the sidecar itself.
std::vector<ProhibitedMatch> findProhibitedApps(
    const lockdown::ExamPolicy& policy, const std::vector<std::shared_ptr<platform::RunningApplication>>& apps,
    int32_t hostPid, int32_t ownPid, const std::function<bool(int32_t pid, const std::string& teamId)>& signedByTeam);

// {pid, name, bundleId, executable, matchedBy}
json::Value prohibitedAppJson(const ProhibitedMatch& match);

// SecCodeCheckValidity of the process against the team's requirement, made now.
bool processSignedByTeam(int32_t pid, const std::string& teamId);

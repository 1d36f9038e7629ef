#include "watchdog/prohibited_apps.h"

#include "common/path_text.h"
#include "ipc/ipc_output.h"
#include "lockdown/mac_lockdown_manager.h"
#include "platform/services.h"
#include "watchdog/overlay_rules.h"

namespace {

// Ticks (200 ms each) a prohibited application has to quit after the polite request before
// it is forced, and after that before the sidecar says it could not end it.
constexpr int64_t kForceAtStrike = 3;
constexpr int64_t kGiveUpAtStrike = 6;

std::string text(const std::optional<std::string>& value) { return value.value_or(std::string()); }

json::Value prohibitedAppEvent(const ProhibitedMatch& match, const char* action) {
    json::Value event = prohibitedAppJson(match);
    event["event"] = "prohibited_app";
    event["type"] = "prohibited_app";
    event["action"] = action;
    event["message"] = std::string(action == std::string("failed") ? "Không thể đóng ứng dụng bị cấm trong kỳ thi: "
                                                                    : "Đã đóng ứng dụng bị cấm trong kỳ thi: ") +
                       (match.name.empty() ? "Unknown" : match.name);
    return event;
}

// kill(pid, 9) for a positive pid of the sidecar's own user; true when delivered.
bool killOwnProcess(int32_t pid) {
    if (pid <= 0) return false;
    const uint32_t uid = platform::process().effectiveUserIdOfPid(pid).value_or(platform::process().realUserId());
    if (uid != platform::process().realUserId()) return false;
    return platform::process().sendSignal(pid, overlayrules::kKillSignal) == 0;
}

}  // namespace

lockdown::AppFacts applicationFacts(const platform::RunningApplication& app, const std::string& knownExecutablePath) {
    lockdown::AppFacts facts;
    facts.bundleId = text(app.bundleIdentifier());
    facts.executablePath = knownExecutablePath.empty() ? text(app.executablePath()) : knownExecutablePath;
    facts.bundlePath = text(app.bundlePath());
    return facts;
}

std::vector<ProhibitedMatch> findProhibitedApps(
    const lockdown::ExamPolicy& policy, const std::vector<std::shared_ptr<platform::RunningApplication>>& apps,
    int32_t hostPid, int32_t ownPid, const std::function<bool(int32_t pid, const std::string& teamId)>& signedByTeam) {
    std::vector<ProhibitedMatch> found;
    if (policy.prohibitedApps.empty()) return found;
    for (const auto& app : apps) {
        if (!app) continue;
        const int32_t pid = app->processIdentifier();
        if (pid <= 0 || pid == hostPid || pid == ownPid) continue;
        const lockdown::AppFacts facts = applicationFacts(*app);
        const char* by = lockdown::matchApplication(policy.prohibitedApps, facts,
                                                    [&](const std::string& team) { return signedByTeam(pid, team); });
        if (!by) continue;
        found.push_back({app, pid, text(app->localizedName()), facts.bundleId, pathtext::lastComponent(facts.executablePath), by});
    }
    return found;
}

json::Value prohibitedAppJson(const ProhibitedMatch& match) {
    return {{"pid", match.pid},
            {"name", match.name},
            {"bundleId", match.bundleId},
            {"executable", match.executable},
            {"matchedBy", match.matchedBy}};
}

bool processSignedByTeam(int32_t pid, const std::string& teamId) {
    platform::CodeSigning& signing = platform::codeSigning();
    std::shared_ptr<platform::GuestCode> guest = signing.copyGuestWithPid(pid);
    if (!guest) return false;
    std::shared_ptr<platform::CodeRequirement> requirement = signing.createRequirement(lockdown::teamRequirement(teamId));
    return requirement && signing.checkValidity(*guest, *requirement) == 0;
}

bool MacLockdownManager::isSignedByTeam(int32_t pid, const std::string& teamId) {
    const std::optional<platform::ProcessIncarnation> incarnation = platform::process().incarnationOfPid(pid);
    TeamVerdicts& entry = teamVerdictsByPid[pid];
    if (!incarnation || entry.incarnation != incarnation) entry = {incarnation, {}};
    if (auto it = entry.verdicts.find(teamId); it != entry.verdicts.end()) return it->second;
    const bool verdict = processSignedByTeam(pid, teamId);
    // Without an incarnation a pid may stand for another program next time: nothing is kept.
    if (incarnation) entry.verdicts[teamId] = verdict;
    return verdict;
}

bool MacLockdownManager::isPermittedApplication(const lockdown::ExamPolicy& policy, int32_t pid,
                                                const std::shared_ptr<platform::RunningApplication>& app,
                                                const std::string& knownExecutablePath) {
    if (policy.permittedApps.empty()) return false;
    lockdown::AppFacts facts;
    if (app) facts = applicationFacts(*app, knownExecutablePath);
    else facts.executablePath = knownExecutablePath;
    return lockdown::matchApplication(policy.permittedApps, facts,
                                      [&](const std::string& team) { return isSignedByTeam(pid, team); }) != nullptr;
}

// Watchdog queue. A prohibited application is asked to quit on the tick that finds it, forced
// (and signalled) a few ticks later if it is still there, and reported once more if even that
// did not end it. Actions run on the main queue, as every action on running applications.
void MacLockdownManager::enforceProhibitedApps(uint64_t lockdown, const lockdown::ExamPolicy& policy,
                                               const std::vector<std::shared_ptr<platform::RunningApplication>>& apps,
                                               int32_t hostPid, int32_t ownPid) {
    std::vector<ProhibitedMatch> found = findProhibitedApps(
        policy, apps, hostPid, ownPid, [this](int32_t pid, const std::string& team) { return isSignedByTeam(pid, team); });
    std::map<int32_t, ProhibitedStrikes> still;
    std::weak_ptr<MacLockdownManager> weak = weak_from_this();
    for (ProhibitedMatch& match : found) {
        ProhibitedStrikes state = prohibitedStrikesByPid[match.pid];
        ++state.strikes;
        enum class Step { none, polite, force, giveUp } step = Step::none;
        if (state.strikes == 1) step = Step::polite;
        else if (state.strikes >= kForceAtStrike && !state.forced) step = Step::force;
        else if (state.strikes >= kGiveUpAtStrike && !state.reportedFailure) step = Step::giveUp;
        if (step == Step::force) state.forced = true;
        if (step == Step::giveUp) state.reportedFailure = true;
        still[match.pid] = state;
        if (step == Step::none) continue;

        platform::dispatch::asyncMain([weak, lockdown, match = std::move(match), step] {
            std::shared_ptr<MacLockdownManager> manager = weak.lock();
            if (!manager || !manager->isActiveLockdown(lockdown)) return;
            // The give-up report comes after every means was tried; a step that achieved
            // nothing says nothing before it.
            const char* action = step == Step::giveUp ? "failed" : nullptr;
            if (step == Step::polite && match.app->terminate()) {
                action = "terminate";
            } else if (step != Step::giveUp) {
                // A refused request, or an application still there: forced, then the signal.
                if (match.app->forceTerminate()) action = "force_terminate";
                else if (killOwnProcess(match.pid)) action = "kill";
            }
            if (!action) return;
            manager->watchdogQueue->async([weak, lockdown, match, action] {
                std::shared_ptr<MacLockdownManager> self = weak.lock();
                if (self && self->isActiveLockdown(lockdown)) IpcOutput::send(prohibitedAppEvent(match, action));
            });
        });
    }
    // Gone applications are forgotten: a pid that comes back is a new process.
    prohibitedStrikesByPid = std::move(still);
}

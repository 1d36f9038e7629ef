#include "lockdown/lockdown_commands.h"

#include "ipc/command_dispatcher.h"
#include "ipc/ipc_output.h"
#include "lockdown/mac_lockdown_manager.h"
#include "lockdown/session_evidence.h"
#include "platform/services.h"
#include "watchdog/prohibited_apps.h"

namespace {

// The reply of a start that did not happen: nothing new is locked, and a lockdown already
// running goes on (its state is what the reply reports).
json::Value refusedStart(const ipc::CommandRequest& request, const char* reason, const std::string& message) {
    MacLockdownManager& manager = MacLockdownManager::shared();
    const bool running = manager.isLockdownActive();
    json::Value reply = ipc::makeReply("lockdown_started", request.name, false);
    reply["trusted"] = MacLockdownManager::checkAccessibility(false);
    reply["hookActive"] = running;
    reply["watchdogActive"] = running;
    reply["reason"] = reason;
    reply["message"] = message;
    return reply;
}

void handleStartLockdown(const ipc::CommandRequest& request) {
    const json::Value* policyValue = json::member(request.object, "policy");
    if ((!policyValue || policyValue->is_null()) && request.data) policyValue = json::member(*request.data, "policy");
    const lockdown::PolicyParse parsed = lockdown::parseExamPolicy(policyValue);
    if (!parsed.policy) {
        json::Value reply = refusedStart(request, "invalid_policy",
                                         "Chính sách kỳ thi không hợp lệ (" + parsed.field + "): " + parsed.problem + ".");
        reply["field"] = parsed.field;
        return IpcOutput::send(reply);
    }
    const std::shared_ptr<const lockdown::ExamPolicy>& policy = parsed.policy;
    const int32_t hostPid = request.positivePid("electronPid").value_or(platform::process().parentPid());

    // Prohibited applications already running: the host asks the user to quit them, or they
    // are ended once the lockdown stands (a start that fails must not have ended anything).
    const std::vector<ProhibitedMatch> running = findProhibitedApps(
        *policy, platform::workspace().runningApplications(), hostPid, platform::process().currentPid(),
        processSignedByTeam);
    json::Value runningList = json::Value::array();
    for (const ProhibitedMatch& match : running) runningList.push_back(prohibitedAppJson(match));
    if (!running.empty() && !policy->terminateRunning) {
        json::Value reply = refusedStart(request, "prohibited_apps_running",
                                         "Hãy đóng các ứng dụng bị cấm trong kỳ thi trước khi bắt đầu.");
        reply["runningProhibitedApps"] = std::move(runningList);
        reply["policy"] = policy->canonical;
        reply["policySha256"] = policy->sha256;
        return IpcOutput::send(reply);
    }

    const auto result = MacLockdownManager::shared().startLockdown(hostPid, policy);
    json::Value reply = ipc::makeReply("lockdown_started", request.name, result.hookActive);
    reply["trusted"] = result.trusted;
    reply["hookActive"] = result.hookActive;
    reply["watchdogActive"] = result.watchdogActive;
    reply["message"] = result.hookActive
                           ? "Đã kích hoạt macOS Native Lockdown (CGEventTap + Anti-Overlay Watchdog)."
                           : "Không thể kích hoạt macOS Native Lockdown (CGEventTap/Accessibility bị từ chối).";
    reply["postEventAccess"] = result.postEventAccess;
    reply["listenEventAccess"] = result.listenEventAccess;
    reply["secureEventInput"] = result.secureEventInput;
    // A refusal for a permission names it, and the System Settings pane that grants it.
    json::Value missing = json::Value::array();
    if (!result.trusted) missing.push_back("accessibility");
    if (!result.postEventAccess) missing.push_back("post_event_access");
    if (!missing.empty()) {
        reply["missingPermissions"] = std::move(missing);
        reply["settingsPane"] = "Privacy & Security > Accessibility";
    }
    reply["policy"] = policy->canonical;
    reply["policySha256"] = policy->sha256;
    if (result.hookActive) {
        reply["sessionId"] = result.sessionId;
        if (result.clipboardCleared) reply["clipboardCleared"] = *result.clipboardCleared;
        if (!running.empty()) {
            platform::dispatch::syncMain([&] {
                for (const ProhibitedMatch& match : running) {
                    if (!match.app->terminate()) match.app->forceTerminate();
                }
            });
            reply["terminatedApps"] = std::move(runningList);
        }
    }
    IpcOutput::send(reply);
}

void handleStopLockdown(const ipc::CommandRequest& request) {
    MacLockdownManager::shared().stopLockdown();
    json::Value reply = ipc::makeReply("lockdown_stopped", request.name, true);
    reply["message"] = "Đã gỡ bỏ macOS Native Lockdown.";
    IpcOutput::send(reply);
}

void handlePauseHook(const ipc::CommandRequest&) {
    MacLockdownManager::shared().setHookPaused(true);
    json::Value reply = ipc::makeReply("hook_paused", "pause_hook", true);
    reply["message"] = "Keyboard hook tạm dừng.";
    IpcOutput::send(reply);
}

void handleResumeHook(const ipc::CommandRequest&) {
    MacLockdownManager::shared().setHookPaused(false);
    json::Value reply = ipc::makeReply("hook_resumed", "resume_hook", true);
    reply["message"] = "Keyboard hook tiếp tục hoạt động.";
    IpcOutput::send(reply);
}

}  // namespace

void registerLockdownCommands() {
    // Evidence is recorded from the first line on, so no session line can go unseen.
    session::install();
    // A manager that was never created has nothing to stop; creating it on the way out would
    // start its threads, which fails when memory is short.
    ipc::setShutdownHook([] {
        if (MacLockdownManager* manager = MacLockdownManager::sharedIfCreated()) manager->stopLockdown();
    });
    ipc::registerCommand({"start_lockdown", "start_hook"}, handleStartLockdown);
    ipc::registerCommand({"stop_lockdown", "stop_hook"}, handleStopLockdown);
    ipc::registerCommand({"pause_hook"}, handlePauseHook);
    ipc::registerCommand({"resume_hook"}, handleResumeHook);
}

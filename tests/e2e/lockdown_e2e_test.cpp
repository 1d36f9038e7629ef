// The lockdown driven through the real binary on the simulated desktop: commands on the
// sidecar's standard input, keys and desktop changes through the simulator's control socket.
#ifdef KORVEN_WITH_SIMULATOR
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/lockdown_replies.h"
#include "support/sidecar_process.h"
#include "support/sim_control_client.h"

namespace {

using nlohmann::json;
using testsupport::SidecarProcess;
using testsupport::TempDir;

const json kHookInstalled = {{"event", "hook_installed"}, {"type", "hook_installed"},
                             {"message", "Đã kích hoạt CGEventTap chặn phím hệ thống trên macOS."}};

json parse(const std::optional<std::string>& line) {
    if (!line) return json();
    json value = json::parse(*line, nullptr, false);
    return value.is_discarded() ? json(*line) : value;
}

json startedReply(bool trusted, bool hook) { return lockdowntest::startedReply("start_lockdown", trusted, hook); }


// The sidecar in IPC mode on a simulated desktop, with the control channel connected.
class SimulatedSidecar {
public:
    explicit SimulatedSidecar(const json& scenario) {
        const std::string scenarioPath = dir_.path() + "/scenario.json";
        std::ofstream(scenarioPath) << scenario.dump();
        socketPath_ = dir_.path() + "/control.sock";
        SidecarProcess::Options options;
        options.args = {"--electron-ipc", "--dev-mode"};
        options.env = {{"KORVEN_SIM_SCENARIO", scenarioPath}, {"KORVEN_SIM_CONTROL", socketPath_}};
        child_ = SidecarProcess::spawn(KORVEN_SIDECAR_PATH, options);
    }

    // Waits for `ready` and connects to the control socket (listening by then).
    ::testing::AssertionResult start() {
        if (!child_) return ::testing::AssertionFailure() << "cannot start the sidecar";
        json ready = parse(child_->readLine());
        if (ready.value("event", "") != "ready")
            return ::testing::AssertionFailure() << "no ready: " << ready << " " << child_->standardError();
        control_ = std::make_unique<testsupport::SimControlClient>(socketPath_);
        if (!control_->connected()) return ::testing::AssertionFailure() << "no control socket";
        return ::testing::AssertionSuccess();
    }

    // Sends a command; returns every line written up to and including its reply.
    std::vector<json> command(const std::string& line) {
        std::vector<json> lines;
        if (!child_->writeLine(line)) return lines;
        for (;;) {
            json value = parse(child_->readLine());
            if (value.is_null()) return lines;
            lines.push_back(value);
            if (value.is_object() && value.value("type", "") == "result") {
                lockdowntest::takeSessionIds(lines);
                return lines;
            }
        }
    }
    json control(const json& request) {
        json reply = control_->request(request);
        EXPECT_EQ(reply.value("ok", false), true) << request << " -> " << reply;
        return reply;
    }
    std::vector<std::string> takeActionKinds() {
        std::vector<std::string> kinds;
        json reply = control({{"op", "actions"}, {"clear", true}});
        for (const auto& a : reply["actions"]) kinds.push_back(a.value("action", ""));
        return kinds;
    }
    // Everything written since the last reply: a ping's reply comes after anything a key
    // event caused, because the control channel answers only once that work has finished.
    std::vector<json> linesBeforeNextPong() {
        auto lines = command(R"({"action":"ping"})");
        EXPECT_FALSE(lines.empty());
        if (!lines.empty()) {
            EXPECT_EQ(lines.back().value("event", ""), "pong");
            lines.pop_back();
        }
        return lines;
    }
    SidecarProcess& process() { return *child_; }

private:
    TempDir dir_;
    std::string socketPath_;
    std::unique_ptr<SidecarProcess> child_;
    std::unique_ptr<testsupport::SimControlClient> control_;
};

const json kTrusted = {{"accessibility", {{"trusted", true}}}};
const json kCmdTab = {{"op", "key"}, {"type", "down"}, {"keyCode", 48}, {"flags", {"command"}}, {"text", "\t"}};
const json kCmdTabBlocked = {{"event", "key_blocked"}, {"type", "key_blocked"}, {"key", "Cmd+Tab"},
                             {"description", "Chặn chuyển ứng dụng (Cmd+Tab)"},
                             {"desc", "Chặn chuyển ứng dụng (Cmd+Tab)"}};
const char* kStart = R"({"action":"start_lockdown"})";

TEST(LockdownE2E, StartWithoutPermissionInstallsNothingAndRemovesATapFromBefore) {
    SimulatedSidecar sidecar(json{{"accessibility", {{"trusted", false}}}});
    ASSERT_TRUE(sidecar.start());
    EXPECT_EQ(sidecar.command(kStart), std::vector<json>{startedReply(false, false)});
    EXPECT_TRUE(sidecar.takeActionKinds().empty());
    EXPECT_EQ(sidecar.control(kCmdTab)["result"], "no_tap");

    sidecar.control({{"op", "set"}, {"desktop", kTrusted}});
    EXPECT_EQ(sidecar.command(kStart), (std::vector<json>{kHookInstalled, startedReply(true, true)}));
    sidecar.takeActionKinds();
    sidecar.control({{"op", "set"}, {"desktop", {{"accessibility", {{"trusted", false}}}}}});
    EXPECT_EQ(sidecar.command(kStart), std::vector<json>{startedReply(false, false)});
    EXPECT_EQ(sidecar.takeActionKinds(), (std::vector<std::string>{"tap_disabled", "source_removed", "tap_invalidated"}));
    EXPECT_EQ(sidecar.control(kCmdTab)["result"], "no_tap");
}

TEST(LockdownE2E, RefusedTapReportsErrorAndLockdownFailedBeforeTheFailedReply) {
    SimulatedSidecar sidecar(json{{"accessibility", {{"trusted", true}}}, {"eventTaps", {{"refuseCreation", true}}}});
    ASSERT_TRUE(sidecar.start());
    const std::vector<json> expected = {
        {{"event", "error"}, {"type", "error"},
         {"message", "Không thể khởi tạo CGEventTapCreate. Hãy kiểm tra quyền Accessibility."}},
        {{"event", "lockdown_failed"}, {"type", "lockdown_failed"}, {"reason", "cgeventtap_create_failed"},
         {"message", "Không thể cài đặt CGEventTapCreate để chặn phím hệ thống."}},
        startedReply(true, false),
    };
    EXPECT_EQ(sidecar.command(kStart), expected);
}

TEST(LockdownE2E, TwoStartsInstallOneTapThatDropsCmdTabAndReportsIt) {
    SimulatedSidecar sidecar(kTrusted);
    ASSERT_TRUE(sidecar.start());
    EXPECT_EQ(sidecar.command(R"({"action":"start_lockdown","electronPid":4711})"),
              (std::vector<json>{kHookInstalled, startedReply(true, true)}));
    EXPECT_EQ(sidecar.command(kStart), std::vector<json>{startedReply(true, true)});
    const json state = sidecar.control({{"op", "get_state"}});
    ASSERT_EQ(state["taps"].size(), 1u) << state["taps"];
    EXPECT_EQ(state["taps"][0].value("eventsOfInterest", 0), 0x5C00);

    EXPECT_EQ(sidecar.control(kCmdTab)["result"], "dropped");
    EXPECT_EQ(sidecar.linesBeforeNextPong(), std::vector<json>{kCmdTabBlocked});

    // A press: the key down is reported, its key up dropped silently; a plain letter passes.
    const json press = sidecar.control({{"op", "press"}, {"keyCode", 48}, {"flags", {"command"}}, {"text", "\t"}});
    EXPECT_EQ(press["down"], "dropped");
    EXPECT_EQ(press["up"], "dropped");
    EXPECT_EQ(sidecar.linesBeforeNextPong(), std::vector<json>{kCmdTabBlocked});
    EXPECT_EQ(sidecar.control({{"op", "press"}, {"keyCode", 0}, {"text", "a"}})["up"], "passed");
    EXPECT_TRUE(sidecar.linesBeforeNextPong().empty());
}

TEST(LockdownE2E, PauseLetsKeysThroughAndResumeFiltersAgainWithTheSameTap) {
    SimulatedSidecar sidecar(kTrusted);
    ASSERT_TRUE(sidecar.start());
    sidecar.command(kStart);
    sidecar.takeActionKinds();

    const json paused = {{"event", "hook_paused"}, {"type", "result"}, {"key", "pause_hook"}, {"success", true},
                         {"message", "Keyboard hook tạm dừng."}};
    EXPECT_EQ(sidecar.command(R"({"action":"pause_hook"})"), std::vector<json>{paused});
    EXPECT_EQ(sidecar.control(kCmdTab)["result"], "passed");
    EXPECT_TRUE(sidecar.linesBeforeNextPong().empty());

    const json resumed = {{"event", "hook_resumed"}, {"type", "result"}, {"key", "resume_hook"}, {"success", true},
                          {"message", "Keyboard hook tiếp tục hoạt động."}};
    EXPECT_EQ(sidecar.command(R"({"action":"resume_hook"})"), std::vector<json>{resumed});
    EXPECT_EQ(sidecar.control(kCmdTab)["result"], "dropped");
    EXPECT_EQ(sidecar.linesBeforeNextPong(), std::vector<json>{kCmdTabBlocked});
    EXPECT_TRUE(sidecar.takeActionKinds().empty());
}

TEST(LockdownE2E, StopTwiceRemovesTheTapOnceAndAnswersBoth) {
    SimulatedSidecar sidecar(kTrusted);
    ASSERT_TRUE(sidecar.start());
    sidecar.command(kStart);
    sidecar.takeActionKinds();
    for (const char* name : {"stop_lockdown", "stop_hook"}) {
        const std::string line = std::string(R"({"action":")") + name + "\"}";
        const json stopped = {{"event", "lockdown_stopped"}, {"type", "result"}, {"key", name}, {"success", true},
                              {"message", "Đã gỡ bỏ macOS Native Lockdown."}};
        EXPECT_EQ(sidecar.command(line), std::vector<json>{stopped});
    }
    // The removal is queued on the main thread; the control channel answers after it ran.
    sidecar.control({{"op", "wait_idle"}});
    EXPECT_EQ(sidecar.takeActionKinds(), (std::vector<std::string>{"tap_disabled", "source_removed", "tap_invalidated"}));
    EXPECT_EQ(sidecar.control(kCmdTab)["result"], "no_tap");
}

TEST(LockdownE2E, EndOfInputDuringALockdownEndsTheProcessCleanly) {
    SimulatedSidecar sidecar(kTrusted);
    ASSERT_TRUE(sidecar.start());
    sidecar.command(kStart);
    EXPECT_EQ(sidecar.control(kCmdTab)["result"], "dropped");
    sidecar.process().closeStdin();
    EXPECT_EQ(sidecar.process().waitForExit(), 0);
    // Only the report of the key before; nothing is written at the end of input.
    std::string rest = sidecar.process().readRemainingOutput();
    EXPECT_EQ(parse(rest.substr(0, rest.find('\n'))), kCmdTabBlocked);
    EXPECT_EQ(rest.find('\n'), rest.size() - 1) << rest;
}

// What the host reads of a protection's health: which, degraded or restored, and why.
std::vector<std::string> healthChanges(const std::vector<json>& lines) {
    std::vector<std::string> out;
    for (const json& e : lines) {
        if (e.value("event", "") != "lockdown_health") {
            out.push_back("unexpected " + e.dump());
            continue;
        }
        std::string change = e.value("protection", "") + " " + e.value("state", "");
        if (e.contains("reason")) change += " " + e.value("reason", "");
        out.push_back(change);
    }
    return out;
}

// A start refused for want of the access an active tap needs says which, and where it is
// granted; the scenario file sets what the queries answer.
TEST(LockdownE2E, AStartWithoutPostEventAccessNamesItAndMakesNoTap) {
    SimulatedSidecar sidecar(json{{"accessibility",
                                   {{"trusted", true}, {"postEventAccess", false}, {"listenEventAccess", false},
                                    {"secureEventInput", true}}}});
    ASSERT_TRUE(sidecar.start());
    json expected = startedReply(true, false);
    expected["postEventAccess"] = false;
    expected["listenEventAccess"] = false;
    expected["secureEventInput"] = true;
    expected["missingPermissions"] = {"post_event_access"};
    expected["settingsPane"] = "Privacy & Security > Accessibility";
    EXPECT_EQ(sidecar.command(kStart), std::vector<json>{expected});
    EXPECT_TRUE(sidecar.takeActionKinds().empty());
    EXPECT_EQ(sidecar.control(kCmdTab)["result"], "no_tap");
}

// Every protection the tap depends on, lost and given back through the control channel: each
// change reaches the host once, at the next tick, as lockdown_health.
TEST(LockdownE2E, EachLossDuringAnExamIsReportedOnceAndItsRecoveryToo) {
    SimulatedSidecar sidecar(kTrusted);
    ASSERT_TRUE(sidecar.start());
    sidecar.command(kStart);
    sidecar.control({{"op", "wait_idle"}});  // the watchdog's timer is set up on its own queue
    const json tick = {{"op", "advance_clock"}, {"ms", 200}};
    auto set = [&](const json& desktop) { sidecar.control({{"op", "set"}, {"desktop", desktop}}); };

    // The whole event once, as the host receives it.
    set({{"accessibility", {{"trusted", false}}}});
    sidecar.control(tick);
    const json revoked = {{"event", "lockdown_health"},
                          {"type", "lockdown_health"},
                          {"protection", "accessibility"},
                          {"state", "degraded"},
                          {"reason", "permission_revoked"},
                          {"degraded", {"accessibility"}},
                          {"settingsPane", "Privacy & Security > Accessibility"},
                          {"message", "Quyền Accessibility đã bị thu hồi; CGEventTap không còn chặn được phím."}};
    EXPECT_EQ(sidecar.linesBeforeNextPong(), std::vector<json>{revoked});
    set({{"accessibility", {{"trusted", true}}}});
    sidecar.control(tick);
    const json back = {{"event", "lockdown_health"},
                       {"type", "lockdown_health"},
                       {"protection", "accessibility"},
                       {"state", "restored"},
                       {"degraded", json::array()},
                       {"message", "Quyền Accessibility đã được cấp lại."}};
    EXPECT_EQ(sidecar.linesBeforeNextPong(), std::vector<json>{back});

    struct Case {
        const char* what;
        std::vector<json> lose, restore;  // control requests
        std::vector<std::string> lost, restored;
    };
    const Case cases[] = {
        {"post-event access revoked",
         {{{"op", "set"}, {"desktop", {{"accessibility", {{"postEventAccess", false}}}}}}},
         {{{"op", "set"}, {"desktop", {{"accessibility", {{"postEventAccess", true}}}}}}},
         {"post_event_access degraded permission_revoked"},
         {"post_event_access restored"}},
        {"secure event input on",
         {{{"op", "set"}, {"desktop", {{"accessibility", {{"secureEventInput", true}}}}}}},
         {{{"op", "set"}, {"desktop", {{"accessibility", {{"secureEventInput", false}}}}}}},
         {"secure_event_input degraded secure_event_input_enabled"},
         {"secure_event_input restored"}},
        {"tap switched off by the system, and it stays off",
         {{{"op", "set"}, {"desktop", {{"eventTaps", {{"enableHonoured", false}}}}}},
          {{"op", "tap_disabled"}, {"reason", "silent"}}},
         {{{"op", "set"}, {"desktop", {{"eventTaps", {{"enableHonoured", true}}}}}}},
         {"event_tap degraded disabled"},
         {"event_tap restored"}},
        {"tap timed out, and it stays off",
         {{{"op", "set"}, {"desktop", {{"eventTaps", {{"enableHonoured", false}}}}}},
          {{"op", "tap_disabled"}, {"reason", "timeout"}}},
         {{{"op", "set"}, {"desktop", {{"eventTaps", {{"enableHonoured", true}}}}}}},
         {"event_tap degraded disabled_by_timeout"},
         {"event_tap restored"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const json& request : c.lose) sidecar.control(request);
        sidecar.control(tick);
        EXPECT_EQ(healthChanges(sidecar.linesBeforeNextPong()), c.lost);
        sidecar.control(tick);
        sidecar.control(tick);
        EXPECT_TRUE(sidecar.linesBeforeNextPong().empty()) << "reported once";
        for (const json& request : c.restore) sidecar.control(request);
        sidecar.control(tick);
        EXPECT_EQ(healthChanges(sidecar.linesBeforeNextPong()), c.restored);
    }
    // Back on: the tap filters again.
    EXPECT_EQ(sidecar.control(kCmdTab)["result"], "dropped");
}

// A host that stops reading: the sidecar's writers wait on the full pipe, but the tap's thread
// never does. Keys are filtered all along and the tap is never timed out (the simulated window
// server switches off a tap whose callback does not answer within its timeout).
TEST(LockdownE2E, AHostThatStopsReadingStillHasItsKeysFiltered) {
    SimulatedSidecar sidecar(kTrusted);
    ASSERT_TRUE(sidecar.start());
    ASSERT_EQ(sidecar.command(kStart).back().value("success", false), true);

    constexpr int kPings = 2000;  // far more replies than the pipe holds
    std::string batch;
    for (int i = 0; i < kPings; ++i) batch += R"({"action":"ping"})" "\n";
    ASSERT_TRUE(sidecar.process().write(batch));
    ASSERT_TRUE(sidecar.process().waitForUnreadOutput(60 * 1024));

    // Only keys whose handling writes nothing: a report would wait on the pipe, and the control
    // channel answers once everything a request caused is done.
    const json cmdTabUp = {{"op", "key"}, {"type", "up"}, {"keyCode", 48}, {"flags", {"command"}}, {"text", "\t"}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sidecar.control(cmdTabUp)["result"], "dropped") << i;
        EXPECT_EQ(sidecar.control({{"op", "key"}, {"keyCode", 0}, {"text", "a"}})["result"], "passed") << i;
    }
    EXPECT_EQ(sidecar.control({{"op", "get_state"}})["taps"][0]["enabled"], true);
    for (const std::string& kind : sidecar.takeActionKinds()) EXPECT_NE(kind, "tap_timed_out");

    for (int i = 0; i < kPings; ++i) {
        const json line = parse(sidecar.process().readLine(std::chrono::seconds(5)));
        ASSERT_EQ(line.value("event", ""), "pong") << i << " " << line;
    }
    EXPECT_TRUE(sidecar.linesBeforeNextPong().empty());
}

}  // namespace
#endif

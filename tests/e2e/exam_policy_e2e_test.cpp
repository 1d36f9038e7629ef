// An exam policy and the session report through the real binary on the simulated exam
// desktop: prohibited applications ended and reported, permitted ones left over the exam,
// shortcuts let through and added, and a report whose chain a server can recompute from the
// lines the host forwarded.
#ifdef KORVEN_WITH_SIMULATOR
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attestation/key_material.h"
#include "attestation/session_report.h"
#include "test_only/korven_test_secrets.h"
#include "lockdown/session_evidence.h"
#include "support/host_services.h"
#include "support/sim_sidecar_fixture.h"

namespace {

using namespace simsidecar;
using json = nlohmann::json;  // not the sidecar's own json namespace

constexpr int kReaderPid = 760;    // a third-party reading aid, permitted by the policy
constexpr int kKeyboardPid = 770;  // Apple's Accessibility Keyboard
constexpr int kChatPid = 780;      // prohibited
constexpr int kImpostorPid = 790;  // claims the reading aid's identifier, without its team's signature

json chatApplication() {
    return {{"pid", kChatPid},
            {"localizedName", "Chat"},
            {"bundleIdentifier", "com.example.chat"},
            {"executablePath", "/Applications/Chat.app/Contents/MacOS/Chat"},
            {"bundlePath", "/Applications/Chat.app"}};
}

// The recorded desktop with two assistive windows floating over the exam window.
json assistedDesktop() {
    json desktop = recordedDesktop();
    desktop["applications"].push_back({{"pid", kReaderPid},
                                       {"localizedName", "Reader"},
                                       {"bundleIdentifier", "com.example.reader"},
                                       {"executablePath", "/Applications/Reader.app/Contents/MacOS/Reader"},
                                       {"bundlePath", "/Applications/Reader.app"},
                                       {"activationPolicy", 1}});
    desktop["applications"].push_back({{"pid", kKeyboardPid},
                                       {"localizedName", "Accessibility Keyboard"},
                                       {"bundleIdentifier", "com.apple.AssistiveControl"},
                                       {"executablePath", "/System/Library/CoreServices/AssistiveControl.app/Contents/MacOS/AssistiveControl"},
                                       {"bundlePath", "/System/Library/CoreServices/AssistiveControl.app"},
                                       {"activationPolicy", 1}});
    desktop["applications"].push_back({{"pid", kImpostorPid},
                                       {"localizedName", "Reader"},
                                       {"bundleIdentifier", "com.example.reader"},
                                       {"executablePath", "/Applications/Reader.app/Contents/MacOS/Reader"},
                                       {"bundlePath", "/Applications/Reader.app"},
                                       {"activationPolicy", 1}});
    desktop["codeSigning"]["guests"].push_back(
        {{"pid", kReaderPid}, {"signingIdentifier", "com.example.reader"}, {"teamIdentifier", "READER0001"}});
    desktop["codeSigning"]["guests"].push_back({{"pid", kImpostorPid}, {"signingIdentifier", "com.example.reader"}});
    desktop["codeSigning"]["guests"].push_back(
        {{"pid", kKeyboardPid}, {"signingIdentifier", "com.apple.AssistiveControl"}, {"anchorApple", true}});
    auto& windows = desktop["windows"];
    windows.insert(windows.begin(), window(kReaderPid, 100, 100, 400, 120, 3, 1, "Reader"));
    windows.insert(windows.begin(), window(kImpostorPid, 600, 100, 400, 120, 3, 1, "Reader"));
    windows.insert(windows.begin(), window(kKeyboardPid, 300, 600, 800, 300, 3, 1, "Accessibility Keyboard"));
    return desktop;
}

const char* kPolicy = R"({
    "prohibitedApps": [{"bundleId": "com.example.chat"}],
    "permittedApps": [{"bundleId": "com.example.reader", "teamId": "READER0001"},
                      {"assistiveTool": "accessibility_keyboard"}],
    "keys": {"allow": ["Cmd+H"], "block": ["Cmd+C"]}})";

std::string startWith(const std::string& policy) {
    // One line: the policy's text may span several.
    return R"({"action":"start_lockdown","data":{"electronPid":500},"policy":)" + json::parse(policy).dump() + "}";
}

std::string chainOf(const std::vector<std::string>& lines) {
    std::string chain(32, '\0');
    for (const std::string& line : lines) chain = AsarAttestation::sha256(chain + line);
    return AsarAttestation::lowercaseHex(reinterpret_cast<const unsigned char*>(chain.data()), chain.size());
}

std::string buildSecret() {
    std::string out;
    const std::string digits = korven_build_test::kDefaultSecretHex;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

class ExamPolicyE2E : public SimSidecarE2E {
protected:
    void SetUp() override { testsupport::useHostServices(); }

    // The host's copy of the evidence: what it forwards to the exam server.
    void onLine(const std::string& text, const json& parsed) override {
        if (session::isEvidenceEvent(parsed.value("event", ""))) forwarded_.push_back(text);
    }
    json command(const std::string& line, const char* reply) {
        child_->writeLine(line);
        for (;;) {
            auto text = child_->readLine();
            if (!text) return {};
            json e = parse(*text);
            onLine(*text, e);
            if (e.value("event", "") == reply) return e;
        }
    }

    std::vector<std::string> forwarded_;
};

TEST_F(ExamPolicyE2E, AProhibitedAppIsEndedPermittedWindowsStayAndTheReportBindsEveryEvent) {
    launch(assistedDesktop(), {}, startWith(kPolicy));
    EXPECT_EQ(started_["policy"]["keys"]["block"], json::parse(R"(["Cmd+C"])"));
    EXPECT_EQ(started_["policySha256"].get<std::string>().size(), 64u);
    const std::string sessionId = started_.value("sessionId", "");
    EXPECT_EQ(sessionId.size(), 32u);

    // The assistive windows float over the exam and nothing is done to them; the one that
    // only claims the reading aid's identifier is an overlay like any other (an accessory
    // application: ended at once).
    auto events = advance(200);
    ASSERT_EQ(names(events), Strings{"overlay_blocked"});
    EXPECT_EQ(events[0]["pid"], kImpostorPid);
    EXPECT_EQ(takeActions(), (Strings{"hide 790 accepted", "activate 500 accepted options 2", "terminate 790 accepted"}));

    // Chat starts during the exam: asked to quit on the next tick, reported once.
    ASSERT_EQ(control_->request({{"op", "launch_application"}, {"application", chatApplication()}})["ok"], true);
    events = advance(200);
    ASSERT_EQ(names(events), Strings{"prohibited_app"});
    EXPECT_EQ(events[0], json::parse(R"({"event":"prohibited_app","type":"prohibited_app","pid":780,"name":"Chat",
        "bundleId":"com.example.chat","executable":"Chat","matchedBy":"bundleId","action":"terminate",
        "message":"Đã đóng ứng dụng bị cấm trong kỳ thi: Chat"})"));
    EXPECT_EQ(takeActions(), Strings{"terminate 780 accepted"});
    EXPECT_TRUE(advance(1000).empty());  // it quit: nothing more

    // Cmd+H is let through; the added Cmd+C is blocked and reported like the table's keys.
    EXPECT_EQ(control_->request({{"op", "press"}, {"keyCode", 4}, {"flags", {"command"}}, {"text", "h"}})["down"], "passed");
    EXPECT_EQ(control_->request({{"op", "press"}, {"keyCode", 8}, {"flags", {"command"}}, {"text", "c"}})["down"], "dropped");
    EXPECT_EQ(control_->request({{"op", "press"}, {"keyCode", 12}, {"flags", {"command"}}, {"text", "q"}})["down"], "dropped");
    events = eventsSoFar();
    ASSERT_EQ(names(events), (Strings{"key_blocked", "key_blocked"}));
    EXPECT_EQ(events[0]["key"], "Cmd+C");
    EXPECT_EQ(events[1]["key"], "Cmd+Q");

    command(R"({"action":"pause_hook"})", "hook_paused");
    command(R"({"action":"resume_hook"})", "hook_resumed");
    const json report = command(R"({"action":"session_report","nonce":"exam-42-final"})", "session_report");
    ASSERT_EQ(report["success"], true) << report.dump();
    const auto payload = AsarAttestation::readSessionReportToken(report.value("token", ""), buildSecret());
    ASSERT_TRUE(payload.has_value()) << report.dump();
    EXPECT_EQ((*payload)["session_id"], sessionId);
    EXPECT_EQ((*payload)["policy_sha256"], started_["policySha256"]);
    EXPECT_EQ((*payload)["nonce"], "exam-42-final");
    EXPECT_EQ((*payload)["active"], true);
    EXPECT_EQ((*payload)["counts"], json::parse(R"({"hook_paused":1,"hook_resumed":1,"key_blocked":2,
                                                   "overlay_blocked":1,"prohibited_app":1})"));

    // The server's check: the chain of what the host forwarded. Dropping one line shows.
    ASSERT_EQ(forwarded_.size(), 6u);
    EXPECT_EQ((*payload)["chain"], chainOf(forwarded_));
    std::vector<std::string> dropped = forwarded_;
    dropped.erase(dropped.begin() + 1);
    EXPECT_NE((*payload)["chain"], chainOf(dropped));
}

TEST_F(ExamPolicyE2E, AProhibitedAppRunningAtTheStartRefusesItOrIsEnded) {
    json desktop = assistedDesktop();
    desktop["applications"].push_back(chatApplication());
    const json list = json::parse(R"([{"pid":780,"name":"Chat","bundleId":"com.example.chat","executable":"Chat",
                                       "matchedBy":"bundleId"}])");

    // Refused: nothing locked, the reply names what to quit.
    launch(desktop, {}, "");
    json reply = command(startWith(R"({"prohibitedApps":[{"executable":"Chat"}]})"), "lockdown_started");
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["hookActive"], false);
    EXPECT_EQ(reply["reason"], "prohibited_apps_running");
    json expected = list;
    expected[0]["matchedBy"] = "executable";
    EXPECT_EQ(reply["runningProhibitedApps"], expected);
    EXPECT_TRUE(control_->request({{"op", "get_state"}})["taps"].empty());

    // An invalid policy is refused the same way, naming the field.
    reply = command(startWith(R"({"prohibitedApps":[{"teamId":"nope"}]})"), "lockdown_started");
    EXPECT_EQ(reply["reason"], "invalid_policy");
    EXPECT_EQ(reply["field"], "policy.prohibitedApps[0].teamId");
    EXPECT_TRUE(control_->request({{"op", "get_state"}})["taps"].empty());

    // Terminate: the start goes on and ends it.
    control_->request({{"op", "clear_actions"}});
    reply = command(startWith(R"({"prohibitedApps":[{"bundleId":"COM.EXAMPLE.CHAT"}],"onRunning":"terminate"})"),
                    "lockdown_started");
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["terminatedApps"], list);
    bool terminated = false;
    for (const std::string& action : takeActions()) terminated = terminated || action == "terminate 780 accepted";
    EXPECT_TRUE(terminated);
}

TEST_F(ExamPolicyE2E, AnAppThatWillNotQuitIsForcedThenReportedAsNotEnded) {
    json chat = chatApplication();
    chat["acceptsTerminate"] = false;
    chat["acceptsForceTerminate"] = false;
    json desktop = recordedDesktop();
    desktop["applications"].push_back(chat);
    desktop["processes"].push_back({{"pid", kChatPid}, {"signalsDelivered", false}});
    launch(desktop, {}, startWith(R"({"prohibitedApps":[{"bundleId":"com.example.chat"}],"onRunning":"terminate"})"));
    takeActions();

    // Every means refused: silent until the sidecar gives up, then one report.
    std::vector<std::string> actions;
    std::vector<json> events;
    for (int i = 0; i < 6; ++i) {
        for (json& e : advance(200)) events.push_back(std::move(e));
        for (std::string& a : takeActions()) actions.push_back(std::move(a));
    }
    ASSERT_EQ(names(events), Strings{"prohibited_app"});
    EXPECT_EQ(events[0]["action"], "failed");
    EXPECT_EQ(events[0]["message"], "Không thể đóng ứng dụng bị cấm trong kỳ thi: Chat");
    EXPECT_EQ(actions, (Strings{"terminate 780 refused", "force_terminate 780 refused", "signal 780 failed",
                                "force_terminate 780 refused", "signal 780 failed"}));
}

TEST_F(ExamPolicyE2E, ThePasteboardIsClearedAtTheStartAndTheStopWhenThePolicySaysSo) {
    json desktop = recordedDesktop();
    desktop["pasteboard"] = {{"text", "copied before the exam"}};
    launch(desktop, {}, startWith(R"({"clipboard":{"clearOnStart":true,"clearOnStop":true}})"));
    EXPECT_EQ(started_["clipboardCleared"], true);
    EXPECT_TRUE(control_->request({{"op", "get_state"}})["desktop"]["pasteboard"]["text"].is_null());

    ASSERT_EQ(control_->request({{"op", "set_pasteboard"}, {"text", "copied during the exam"}})["ok"], true);
    takeActions();
    command(R"({"action":"stop_lockdown"})", "lockdown_stopped");
    ASSERT_EQ(control_->request({{"op", "wait_idle"}})["ok"], true);
    EXPECT_TRUE(control_->request({{"op", "get_state"}})["desktop"]["pasteboard"]["text"].is_null());
    bool cleared = false;
    for (const std::string& action : takeActions()) cleared = cleared || action.rfind("pasteboard_cleared", 0) == 0;
    EXPECT_TRUE(cleared);

    // Without the policy's word the pasteboard is left alone.
    ASSERT_EQ(control_->request({{"op", "set_pasteboard"}, {"text", "kept"}})["ok"], true);
    const json reply = command(startWith("{}"), "lockdown_started");
    EXPECT_FALSE(reply.contains("clipboardCleared"));
    command(R"({"action":"stop_lockdown"})", "lockdown_stopped");
    ASSERT_EQ(control_->request({{"op", "wait_idle"}})["ok"], true);
    EXPECT_EQ(control_->request({{"op", "get_state"}})["desktop"]["pasteboard"]["text"], "kept");
}

}  // namespace
#endif

// The anti-overlay watchdog through the real binary: the sidecar runs on the recorded exam
// desktop (a scenario file), a lockdown is started as the host starts it, and the virtual
// clock is moved through the simulator's control channel.
#ifdef KORVEN_WITH_SIMULATOR
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sidecar_process.h"
#include "support/sim_control_client.h"

namespace {

using nlohmann::json;
using testsupport::SidecarProcess;
using testsupport::TempDir;
using Strings = std::vector<std::string>;

const std::string kSidecar = KORVEN_SIDECAR_PATH;
constexpr int kStubbornPid = 740;
constexpr int64_t kStartMs = 100'000;

json parse(const std::string& text) {
    json v = json::parse(text, nullptr, false);
    return v.is_discarded() ? json() : v;
}

json recordedDesktop() {
    std::ifstream in(std::string(KORVEN_SOURCE_DIR) + "/tests/fixtures/watchdog/exam_desktop.json");
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

json window(int pid, double x, double y, double w, double h, int layer, int sharing, const char* owner) {
    return {{"kCGWindowOwnerPID", pid},
            {"kCGWindowOwnerName", owner},
            {"kCGWindowLayer", layer},
            {"kCGWindowSharingState", sharing},
            {"kCGWindowAlpha", 1},
            {"kCGWindowBounds", {{"X", x}, {"Y", y}, {"Width", w}, {"Height", h}}}};
}

json externalDisplays() {
    return json::parse(R"([{"id": 1, "builtin": true, "bounds": {"X": 0, "Y": 0, "Width": 1512, "Height": 982}},
                           {"id": 5, "bounds": {"X": 1512, "Y": 0, "Width": 1920, "Height": 1080}}])");
}


// A sidecar in lockdown on the simulated exam desktop, host pid 500.
class WatchdogE2E : public ::testing::Test {
protected:
    void launch(json scenario, std::map<std::string, std::string> env = {}) {
        scenario["accessibility"] = {{"trusted", true}};
        scenario["clock"] = {{"uptimeMs", kStartMs}};
        const std::string scenarioPath = dir_.path() + "/scenario.json";
        std::ofstream(scenarioPath) << scenario.dump(2);
        const std::string socket = dir_.path() + "/control.sock";
        SidecarProcess::Options o;
        o.args = {"--electron-ipc", "--dev-mode"};
        o.env = std::move(env);
        o.env["KORVEN_SIM_SCENARIO"] = scenarioPath;
        o.env["KORVEN_SIM_CONTROL"] = socket;
        if (!o.env.contains("KORVEN_TEST_NO_OVERLAY_KILL")) o.unsetEnv.push_back("KORVEN_TEST_NO_OVERLAY_KILL");
        child_ = SidecarProcess::spawn(kSidecar, o);
        ASSERT_NE(child_, nullptr);
        auto ready = child_->readLine();
        ASSERT_TRUE(ready.has_value()) << child_->standardError();
        ASSERT_EQ(parse(*ready).value("event", ""), "ready") << *ready;
        control_ = std::make_unique<testsupport::SimControlClient>(socket);
        ASSERT_TRUE(control_->connected());

        child_->writeLine(R"({"action":"start_lockdown","data":{"electronPid":500}})");
        for (;;) {
            auto line = child_->readLine();
            ASSERT_TRUE(line.has_value()) << child_->standardError();
            const json e = parse(*line);
            if (e.value("event", "") != "lockdown_started") continue;
            ASSERT_EQ(e["success"], true) << *line;
            break;
        }
        // The lockdown start queues the timer's start: let it run before the clock moves, so
        // the first tick comes 200 ms after the start.
        ASSERT_EQ(control_->request({{"op", "wait_idle"}})["ok"], true);
        control_->request({{"op", "clear_actions"}});
    }

    void TearDown() override {
        if (!child_) return;
        child_->writeLine(R"({"action":"stop"})");
        EXPECT_EQ(child_->waitForExit(), 0);
    }

    // Moves the virtual clock; every tick it fires has finished, with its responses and
    // reports, when this returns. Answers the events written meanwhile, stamped with the
    // uptime at which the step ended.
    std::vector<json> advance(int64_t ms) {
        const json reply = control_->request({{"op", "advance_clock"}, {"ms", ms}});
        EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
        nowMs_ = reply.value("uptimeMs", int64_t{0});
        return eventsSoFar();
    }
    // `count` watchdog ticks, one 200 ms advance each (a longer advance is one late tick).
    std::vector<json> ticks(int count) {
        std::vector<json> events;
        for (int i = 0; i < count; ++i) {
            for (json& e : advance(200)) events.push_back(std::move(e));
        }
        return events;
    }
    // Everything written before a ping's answer.
    std::vector<json> eventsSoFar() {
        child_->writeLine(R"({"action":"ping"})");
        std::vector<json> events;
        for (;;) {
            auto line = child_->readLine();
            if (!line) {
                ADD_FAILURE() << "no pong; stderr: " << child_->standardError();
                return events;
            }
            json e = parse(*line);
            if (e.value("event", "") == "pong") return events;
            events.push_back(e);
        }
    }
    static Strings names(const std::vector<json>& events) {
        Strings out;
        for (const json& e : events) out.push_back(e.value("event", "?"));
        return out;
    }
    // "kind pid accepted|refused|delivered|failed" of the watchdog's actions since the last call.
    Strings takeActions() {
        Strings out;
        const json reply = control_->request({{"op", "actions"}, {"clear", true}});
        for (const json& a : reply.value("actions", json::array())) {
            std::string s = a.value("action", "?") + " " + std::to_string(a.value("pid", 0));
            if (a.contains("accepted")) s += a["accepted"].get<bool>() ? " accepted" : " refused";
            if (a.contains("delivered")) s += a["delivered"].get<bool>() ? " delivered" : " failed";
            if (a.contains("options")) s += " options " + std::to_string(a["options"].get<int>());
            out.push_back(s);
        }
        return out;
    }

    TempDir dir_;
    std::unique_ptr<SidecarProcess> child_;
    std::unique_ptr<testsupport::SimControlClient> control_;
    int64_t nowMs_ = kStartMs;
};

TEST_F(WatchdogE2E, AnOverlayIsHiddenPersistsAndIsTerminatedAndTheHostHearsAtTheRightTimes) {
    json desktop = recordedDesktop();
    desktop["windows"].insert(desktop["windows"].begin(),
                              window(kStubbornPid, 200, 150, 420, 260, 3, 1, "Answer Overlay"));
    launch(desktop);

    // Strike 1 at +200 ms: hidden (it stays on screen), the exam brought back, reported.
    auto events = advance(200);
    ASSERT_EQ(names(events), Strings{"overlay_blocked"});
    EXPECT_EQ(events[0], json::parse(R"({"event":"overlay_blocked","type":"overlay_blocked","owner":"Answer Overlay",
        "pid":740,"layer":3,"sharingState":1,"signingId":"","escalated":false,"terminated":false,
        "reason":"floating_overlay"})"));
    EXPECT_EQ(takeActions(), (Strings{"hide 740 accepted", "activate 500 accepted options 2"}));

    // Strike 2: escalated, every step refused; within 1.5 s of the report, so silent.
    EXPECT_TRUE(advance(200).empty());
    EXPECT_EQ(takeActions(), (Strings{"hide 740 accepted", "activate 500 accepted options 2", "terminate 740 refused",
                                      "force_terminate 740 refused", "signal 740 failed"}));

    // Strikes 3 to 8 stay silent; strike 9, 1.6 s after the first report, is reported as
    // failed and persistent.
    EXPECT_TRUE(ticks(6).empty());
    events = advance(200);
    EXPECT_EQ(nowMs_, kStartMs + 1800);
    ASSERT_EQ(names(events), (Strings{"overlay_blocked_failed", "overlay_persistent"}));
    EXPECT_EQ(events[0]["strikes"], 9);
    EXPECT_EQ(events[1], json::parse(R"({"event":"overlay_persistent","type":"overlay_persistent",
        "owner":"Answer Overlay","pid":740,"layer":3,"strikes":9,"reason":"floating_overlay"})"));
    takeActions();

    // The owner now gives in: strike 10 terminates it, silently; then the screen is clean.
    json app = recordedDesktop()["applications"][6];
    ASSERT_EQ(app["pid"], kStubbornPid);
    app["acceptsTerminate"] = true;
    ASSERT_EQ(control_->request({{"op", "put_application"}, {"application", app}})["ok"], true);
    EXPECT_TRUE(advance(200).empty());
    EXPECT_EQ(takeActions(), (Strings{"hide 740 accepted", "activate 500 accepted options 2", "terminate 740 accepted",
                                      "force_terminate 740 refused"}));
    EXPECT_TRUE(ticks(15).empty());
    EXPECT_TRUE(takeActions().empty());
}

TEST_F(WatchdogE2E, ASecondDisplayGivesOneViolationEveryTwoSecondsAtMost) {
    json desktop = recordedDesktop();
    desktop["displays"] = externalDisplays();
    launch(desktop);

    auto events = advance(200);  // first tick: the display check runs
    ASSERT_EQ(names(events), Strings{"display_violation"});
    EXPECT_EQ(events[0], json::parse(R"j({"event":"display_violation","type":"display_violation","count":2,
        "onlineCount":2,"activeCount":2,"isMirrored":false,"universalControlActive":false,
        "labels":["Built-in Display (1512x982)","External/Virtual Display #5 (1920x1080)"]})j"));
    EXPECT_TRUE(ticks(5).empty());  // checked 1,000 ms later
    EXPECT_TRUE(ticks(5).empty());  // 2,000 ms later: not more than 2 s
    EXPECT_EQ(names(ticks(5)), Strings{"display_violation"});  // 3,000 ms later
    EXPECT_TRUE(takeActions().empty());
}

TEST_F(WatchdogE2E, TheTestSwitchSilencesTheWatchdogOnlyWithTheValueOne) {
    struct Case {
        const char* value;
        bool silenced;
    };
    for (const Case c : {Case{"1", true}, Case{"true", false}, Case{"01", false}}) {
        SCOPED_TRACE(c.value);
        json desktop = recordedDesktop();
        desktop["displays"] = externalDisplays();
        desktop["windows"].insert(desktop["windows"].begin(),
                                  window(kStubbornPid, 200, 150, 420, 260, 3, 0, "Answer Overlay"));
        desktop["applications"].push_back({{"pid", 800}, {"localizedName", "screencaptureui"}});
        launch(desktop, {{"KORVEN_TEST_NO_OVERLAY_KILL", c.value}});

        const auto events = ticks(3);
        const Strings actions = takeActions();
        if (c.silenced) {
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(actions.empty()) << testing::PrintToString(actions);
        } else {
            EXPECT_EQ(names(events), (Strings{"display_violation", "overlay_blocked"}));
            ASSERT_FALSE(actions.empty());
            EXPECT_EQ(actions.front(), "force_terminate 800 accepted");
            EXPECT_NE(std::find(actions.begin(), actions.end(), "hide 740 accepted"), actions.end());
        }
        TearDown();
        child_.reset();
    }
}

}  // namespace
#endif

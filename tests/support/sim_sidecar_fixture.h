#pragma once
// A sidecar binary on a simulated desktop (a scenario file), in lockdown as the host starts
// it, its virtual clock moved through the simulator's control channel.
#ifdef KORVEN_WITH_SIMULATOR
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sidecar_process.h"
#include "support/sim_control_client.h"

namespace simsidecar {

using nlohmann::json;
using testsupport::SidecarProcess;
using testsupport::TempDir;
using Strings = std::vector<std::string>;

inline const std::string kSidecar = KORVEN_SIDECAR_PATH;
inline constexpr int kStubbornPid = 740;
inline constexpr int64_t kStartMs = 100'000;

inline json parse(const std::string& text) {
    json v = json::parse(text, nullptr, false);
    return v.is_discarded() ? json() : v;
}

inline json recordedDesktop() {
    std::ifstream in(std::string(KORVEN_SOURCE_DIR) + "/tests/fixtures/watchdog/exam_desktop.json");
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

inline json window(int pid, double x, double y, double w, double h, int layer, int sharing, const char* owner) {
    return {{"kCGWindowOwnerPID", pid},
            {"kCGWindowOwnerName", owner},
            {"kCGWindowLayer", layer},
            {"kCGWindowSharingState", sharing},
            {"kCGWindowAlpha", 1},
            {"kCGWindowBounds", {{"X", x}, {"Y", y}, {"Width", w}, {"Height", h}}}};
}

// A sidecar in lockdown on the simulated exam desktop, host pid 500.
class SimSidecarE2E : public ::testing::Test {
protected:
    void launch(json scenario, std::map<std::string, std::string> env = {},
                const std::string& startCommand = R"({"action":"start_lockdown","data":{"electronPid":500}})") {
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

        // An empty command: the test starts the lockdown itself.
        if (!startCommand.empty()) child_->writeLine(startCommand);
        while (!startCommand.empty()) {
            auto line = child_->readLine();
            ASSERT_TRUE(line.has_value()) << child_->standardError();
            const json e = parse(*line);
            if (e.value("event", "") != "lockdown_started") continue;
            started_ = e;
            startedLine_ = *line;
            ASSERT_EQ(e["success"], true) << *line;
            break;
        }
        // The lockdown start queues the timer's start: let it run before the clock moves, so
        // the first tick comes 200 ms after the start.
        ASSERT_EQ(control_->request({{"op", "wait_idle"}})["ok"], true);
        control_->request({{"op", "clear_actions"}});
    }

    // Each line read before a pong, as written and parsed.
    virtual void onLine(const std::string& /*text*/, const json& /*parsed*/) {}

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
            onLine(*line, e);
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

    json started_;             // the lockdown_started reply
    std::string startedLine_;  // as written
    TempDir dir_;
    std::unique_ptr<SidecarProcess> child_;
    std::unique_ptr<testsupport::SimControlClient> control_;
    int64_t nowMs_ = kStartMs;
};


}  // namespace simsidecar
#endif

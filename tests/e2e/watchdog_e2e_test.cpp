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

#include "support/sim_sidecar_fixture.h"

namespace {

using namespace simsidecar;

json externalDisplays() {
    return json::parse(R"([{"id": 1, "builtin": true, "bounds": {"X": 0, "Y": 0, "Width": 1512, "Height": 982}},
                           {"id": 5, "bounds": {"X": 1512, "Y": 0, "Width": 1920, "Height": 1080}}])");
}

class WatchdogE2E : public simsidecar::SimSidecarE2E {};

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

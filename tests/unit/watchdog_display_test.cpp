#ifdef KORVEN_WITH_SIMULATOR
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.h"
#include "support/watchdog_sim_fixture.h"

namespace {

using namespace watchdogtest;
using Strings = std::vector<std::string>;

class WatchdogDisplay : public WatchdogSimTest {
protected:
    void attachExternalDisplay() {
        platform::sim::DisplaySpec builtin;
        builtin.id = 1;
        builtin.builtin = true;
        builtin.bounds = platform::Rect{0, 0, 1512, 982, false};
        platform::sim::DisplaySpec external;
        external.id = 5;
        external.bounds = platform::Rect{1512, 0, 1920, 1080, false};
        desktop_.setDisplays({builtin, external});
    }
    uint64_t displayChecks() { return desktop_.queryCounts()["onlineDisplays"]; }
};

TEST_F(WatchdogDisplay, ASecondDisplayIsReportedOnceEveryTwoSecondsAtMost) {
    attachExternalDisplay();
    startWatchdog();
    const int64_t start = nowMs();
    const uint64_t checksBefore = displayChecks();
    tick(16);  // 3.2 s: checks on ticks 1, 6, 11, 16
    EXPECT_EQ(displayChecks() - checksBefore, 4u);

    auto events = takeEvents();
    ASSERT_EQ(names(events), (Strings{"display_violation", "display_violation"}));
    // The check 2,000 ms after the first event stays silent; the next one, 3 s after, speaks.
    EXPECT_EQ(events[0].atMs, start + 200);
    EXPECT_EQ(events[1].atMs, start + 3200);
    const Json& e = events[0].event;
    EXPECT_EQ(e, (Json{{"event", "display_violation"},
                       {"type", "display_violation"},
                       {"count", 2},
                       {"onlineCount", 2},
                       {"activeCount", 2},
                       {"isMirrored", false},
                       {"universalControlActive", false},
                       {"labels", {"Built-in Display (1512x982)", "External/Virtual Display #5 (1920x1080)"}}}));
}

TEST_F(WatchdogDisplay, AViolationSeenTwoThousandAndOneMillisecondsLaterIsReported) {
    attachExternalDisplay();
    startWatchdog();
    tick();  // check and event at start + 200
    const int64_t first = nowMs();
    // Move the schedule by 1 ms: the checks now fall at first + 1001 and first + 2001.
    desktop_.advanceClock(1);
    startWatchdog();
    tick(10);
    auto events = takeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].atMs - events[0].atMs, 2001);
    EXPECT_EQ(events[0].atMs, first);
    EXPECT_EQ(WatchdogTestAccess::lastDisplayViolationSentMs(*manager_), first + 2001);
}

TEST_F(WatchdogDisplay, ASingleDisplayWritesNothingAndTheCheckRunsEvenWithoutWindows) {
    desktop_.setWindowList(std::nullopt);  // the window list cannot be fetched
    startWatchdog();
    const uint64_t checksBefore = displayChecks();
    tick(10);
    EXPECT_EQ(displayChecks() - checksBefore, 2u);
    EXPECT_EQ(WatchdogTestAccess::displayCheckTickCounter(*manager_), 10);
    EXPECT_EQ(WatchdogTestAccess::lastDisplayViolationSentMs(*manager_), 0);
    EXPECT_TRUE(takeEvents().empty());
}

// Development runs can silence the watchdog for automated hosts; nothing else can.
TEST_F(WatchdogDisplay, TestSwitchSilencesTheWatchdogOnlyInDevelopmentModeWithTheValueOne) {
    const std::vector<std::string> savedArgs = platform::processArguments();
    struct Case {
        bool devMode;
        const char* value;  // nullptr: unset
        bool silenced;
    };
    const Case cases[] = {
        {true, "1", true}, {true, "true", false}, {true, "01", false}, {true, nullptr, false}, {false, "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.devMode ? "--dev-mode " : "") + (c.value ? c.value : "<unset>"));
        restart();
        attachExternalDisplay();
        platform::sim::ApplicationSpec capture;
        capture.pid = 800;
        capture.localizedName = "screencaptureui";
        desktop_.putApplication(capture);
        showWindows({window(kNotesPid, 100, 100, 300, 200, 3, 0)});
        std::vector<std::string> args{"KorvenLockdownMac", "--electron-ipc"};
        if (c.devMode) args.push_back("--dev-mode");
        platform::setProcessArguments(args);
        if (c.value) ::setenv("KORVEN_TEST_NO_OVERLAY_KILL", c.value, 1);
        else ::unsetenv("KORVEN_TEST_NO_OVERLAY_KILL");

        const uint64_t checksBefore = displayChecks();
        startWatchdog();
        tick(3);
        if (c.silenced) {
            EXPECT_TRUE(actionsFor().empty()) << testing::PrintToString(actionsFor());
            EXPECT_TRUE(takeEvents().empty());
            EXPECT_EQ(displayChecks(), checksBefore);
            EXPECT_EQ(WatchdogTestAccess::displayCheckTickCounter(*manager_), 0);
        } else {
            EXPECT_EQ(actionsFor({800}).front(), "force_terminate 800 accepted");
            EXPECT_EQ(actionsFor({kNotesPid}).front(), "hide 700 accepted");
            EXPECT_EQ(names(takeEvents()), (Strings{"display_violation", "overlay_blocked"}));
        }
    }
    ::unsetenv("KORVEN_TEST_NO_OVERLAY_KILL");
    platform::setProcessArguments(savedArgs);
}

}  // namespace
#endif

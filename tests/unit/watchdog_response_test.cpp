#ifdef KORVEN_WITH_SIMULATOR
#include <gtest/gtest.h>

#include "support/watchdog_sim_fixture.h"

namespace {

using namespace watchdogtest;
using Strings = std::vector<std::string>;

constexpr int32_t kOwner = 760;

class WatchdogResponse : public WatchdogSimTest {
protected:
    struct Owner {
        bool hasApp = true;
        bool acceptsHide = true, acceptsTerminate = true, acceptsForce = true;
        bool signalsDelivered = true;
        int policy = 0;
    };
    void putOwner(const Owner& o) {
        if (o.hasApp) {
            platform::sim::ApplicationSpec app;
            app.pid = kOwner;
            app.localizedName = "Answer Overlay";
            app.executablePath = "/Applications/Answer Overlay.app/Contents/MacOS/Answer Overlay";
            app.acceptsHide = o.acceptsHide;
            app.acceptsTerminate = o.acceptsTerminate;
            app.acceptsForceTerminate = o.acceptsForce;
            app.activationPolicy = o.policy;
            desktop_.putApplication(app);
        }
        desktop_.putProcess(platform::sim::ProcessSpec{kOwner, "/tmp/answer-overlay", std::nullopt, o.signalsDelivered});
    }
    OverlayFinding finding(int64_t strikes, bool lsui, bool excluded, bool elevated) {
        OverlayFinding f;
        f.app = platform::workspace().applicationWithPid(kOwner);
        auto apps = std::make_shared<AppsByPid>();
        for (auto& a : platform::workspace().runningApplications()) (*apps)[a->processIdentifier()] = a;
        f.appsByPid = apps;
        f.hostPid = kHostPid;
        f.lsuiElement = lsui;
        f.strikes = strikes;
        f.captureExcluded = excluded;
        f.elevated = elevated;
        f.pid = kOwner;
        f.detectedAtMs = nowMs();
        f.ownerName = "Answer Overlay";
        f.layer = 3;
        f.sharingState = excluded ? 0 : 1;
        f.signInfo.signingId = "com.example.answeroverlay";
        f.signInfo.uid = elevated ? ownUid_ + 1 : ownUid_;
        f.lockdown = manager_->activeLockdown();
        return f;
    }
    void respond(const OverlayFinding& f) {
        WatchdogTestAccess::respond(manager_, f);
        platform::dispatch::waitUntilIdle();
        desktop_.settle();
    }
};

TEST_F(WatchdogResponse, EscalationTable) {
    struct Case {
        const char* what;
        Owner owner;
        int64_t strikes;
        bool lsui, excluded, elevated;
        Strings ownerActions;
        Strings events;
        bool escalated, terminated;  // as reported by overlay_blocked
        const char* reason;
    };
    const Owner regular;
    Owner accessory;
    accessory.policy = 1;
    Owner refusesAll;
    refusesAll.acceptsHide = refusesAll.acceptsTerminate = refusesAll.acceptsForce = false;
    Owner refusesAllUnkillable = refusesAll;
    refusesAllUnkillable.signalsDelivered = false;
    Owner forcedOnly = refusesAll;
    forcedOnly.acceptsForce = true;
    Owner noHandle;
    noHandle.hasApp = false;
    Owner noHandleUnkillable = noHandle;
    noHandleUnkillable.signalsDelivered = false;
    Owner hidesOnly = refusesAll;
    hidesOnly.acceptsHide = true;
    Owner terminatesOnly = refusesAll;
    terminatesOnly.acceptsTerminate = true;

    const Case cases[] = {
        {"first strike, hide accepted", regular, 1, false, false, false,
         {"hide 760 accepted"}, {"overlay_blocked"}, false, false, "floating_overlay"},
        {"second strike", regular, 2, false, false, false,
         {"hide 760 accepted", "terminate 760 accepted"}, {"overlay_blocked"}, true, true, "floating_overlay"},
        {"capture excluded (and accessory) on its first strike", accessory, 1, true, true, false,
         {"hide 760 accepted", "terminate 760 accepted", "force_terminate 760 accepted"}, {"overlay_blocked"}, true, true,
         "capture_excluded_overlay"},
        {"accessory that accepted the hide", accessory, 1, true, false, false,
         {"hide 760 accepted", "terminate 760 accepted"}, {"overlay_blocked"}, true, true, "lsui_element_overlay"},
        {"hide and terminate refused, forced terminate accepted", forcedOnly, 1, false, false, false,
         {"hide 760 refused", "terminate 760 refused", "force_terminate 760 accepted"}, {"overlay_blocked"}, true, true,
         "floating_overlay"},
        {"everything refused, the signal delivered", refusesAll, 1, false, false, false,
         {"hide 760 refused", "terminate 760 refused", "force_terminate 760 refused", "signal 760 9 delivered"},
         {"overlay_blocked"}, true, true, "floating_overlay"},
        {"everything refused, the signal fails", refusesAllUnkillable, 1, false, false, false,
         {"hide 760 refused", "terminate 760 refused", "force_terminate 760 refused", "signal 760 9 failed"},
         {"overlay_blocked_failed"}, false, false, "floating_overlay"},
        {"no handle, the signal delivered", noHandle, 1, false, false, false,
         {"signal 760 9 delivered"}, {"overlay_blocked"}, true, true, "floating_overlay"},
        {"no handle, the signal fails", noHandleUnkillable, 1, false, false, false,
         {"signal 760 9 failed"}, {"overlay_blocked_failed"}, false, false, "floating_overlay"},
        {"elevated, everything refused: no signal", refusesAll, 1, false, false, true,
         {"hide 760 refused", "terminate 760 refused", "force_terminate 760 refused"}, {"elevated_overlay_detected"},
         false, false, "floating_overlay"},
        {"elevated, terminate accepted", terminatesOnly, 1, false, false, true,
         {"hide 760 refused", "terminate 760 accepted"}, {"overlay_blocked"}, true, true, "floating_overlay"},
        {"elevated without a handle: nothing can be done", noHandle, 1, false, false, true,
         {}, {"elevated_overlay_detected"}, false, false, "floating_overlay"},
        // The owner has not quit yet when the forced terminate follows the accepted one.
        {"strike 3, terminate accepted", regular, 3, false, false, false,
         {"hide 760 accepted", "terminate 760 accepted", "force_terminate 760 accepted"},
         {"overlay_blocked_failed", "overlay_persistent"}, false, false, "floating_overlay"},
        {"strike 3, only the signal works", hidesOnly, 3, false, false, false,
         {"hide 760 accepted", "terminate 760 refused", "force_terminate 760 refused", "signal 760 9 delivered"},
         {"overlay_blocked_failed", "overlay_persistent"}, false, false, "floating_overlay"},
        {"strike 2, terminate refused, forced accepted", forcedOnly, 2, false, false, false,
         {"hide 760 refused", "terminate 760 refused", "force_terminate 760 accepted"}, {"overlay_blocked"}, true, true,
         "floating_overlay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        putOwner(c.owner);
        respond(finding(c.strikes, c.lsui, c.excluded, c.elevated));
        EXPECT_EQ(actionsFor({kOwner}), c.ownerActions);
        EXPECT_EQ(actionsFor({kHostPid}), Strings{"activate 500 accepted options 2"});
        auto events = takeEvents();
        ASSERT_EQ(names(events), c.events);
        for (const auto& e : events) {
            EXPECT_EQ(e.event["reason"], c.reason);
            EXPECT_EQ(e.event["pid"], kOwner);
            EXPECT_EQ(e.event["owner"], "Answer Overlay");
            if (e.event.contains("strikes")) {
                EXPECT_EQ(e.event["strikes"], c.strikes);
            }
            if (e.event.contains("signingId")) {
                EXPECT_EQ(e.event["signingId"], "com.example.answeroverlay");
            }
        }
        if (c.events.front() == "overlay_blocked") {
            EXPECT_EQ(events[0].event["escalated"], c.escalated);
            EXPECT_EQ(events[0].event["terminated"], c.terminated);
        }
    }
}

TEST_F(WatchdogResponse, ReportsLeaveAtMostOncePerOwnerEveryFifteenHundredMilliseconds) {
    struct Case {
        int64_t sinceLastMs;
        bool reported;
    };
    for (const Case c : {Case{1500, false}, Case{1501, true}, Case{200, false}}) {
        SCOPED_TRACE(c.sinceLastMs);
        restart();
        putOwner(Owner{});
        const int64_t last = nowMs() - c.sinceLastMs;
        WatchdogTestAccess::setLastReport(*manager_, kOwner, last);
        respond(finding(1, false, false, false));
        // The response itself is never held back.
        EXPECT_EQ(actionsFor(), (Strings{"hide 760 accepted", "activate 500 accepted options 2"}));
        EXPECT_EQ(takeEvents().size(), c.reported ? 1u : 0u);
        EXPECT_EQ(WatchdogTestAccess::lastReports(*manager_).at(kOwner), c.reported ? nowMs() : last);
    }
}

TEST_F(WatchdogResponse, HostIsFoundByPidWhenTheSnapshotLacksItAndMissedWhenItIsGone) {
    putOwner(Owner{});
    OverlayFinding f = finding(1, false, false, false);
    f.appsByPid = std::make_shared<AppsByPid>();
    respond(f);
    EXPECT_EQ(actionsFor({kHostPid}), Strings{"activate 500 accepted options 2"});

    restart();
    putOwner(Owner{});
    desktop_.removeApplication(kHostPid);
    f = finding(1, false, false, false);
    respond(f);
    EXPECT_TRUE(actionsFor({kHostPid}).empty());
    EXPECT_EQ(actionsFor({kOwner}), Strings{"hide 760 accepted"});
    EXPECT_EQ(names(takeEvents()), Strings{"overlay_blocked"});
}

// Through the timer: a floating overlay that keeps showing itself is hidden, escalated
// silently under the rate limit, reported as persistent, and finally terminated.
TEST_F(WatchdogResponse, OverlayIsHiddenPersistsAndIsTerminatedWithEventsAtTheRightTimes) {
    showWindows({window(kStubbornPid, 200, 150, 420, 260, 3, 1, 1, "Answer Overlay")});
    startWatchdog();
    const int64_t start = nowMs();

    tick();  // strike 1: hidden
    EXPECT_EQ(actionsFor({kStubbornPid, kHostPid}), (Strings{"hide 740 accepted", "activate 500 accepted options 2"}));
    desktop_.clearActions();
    tick();  // strike 2: escalated, every step refused, nothing reported
    EXPECT_EQ(actionsFor({kStubbornPid}), (Strings{"hide 740 accepted", "terminate 740 refused",
                                                   "force_terminate 740 refused", "signal 740 9 failed"}));
    tick(7);  // strikes 3..9; the report of strike 9 is the first one 1.5 s after the last

    // Now the owner gives in: strike 10 terminates it, silently (200 ms after a report).
    platform::sim::ApplicationSpec giving = *desktop_.application(kStubbornPid);
    giving.acceptsTerminate = true;
    desktop_.putApplication(giving);
    tick();
    EXPECT_FALSE(desktop_.application(kStubbornPid).has_value());
    tick(10);
    EXPECT_TRUE(WatchdogTestAccess::strikes(*manager_).empty());

    auto events = takeEvents();
    ASSERT_EQ(names(events), (Strings{"overlay_blocked", "overlay_blocked_failed", "overlay_persistent"}));
    EXPECT_EQ(events[0].atMs, start + 200);
    EXPECT_EQ(events[0].event["escalated"], false);
    EXPECT_EQ(events[0].event["terminated"], false);
    EXPECT_EQ(events[0].event["signingId"], "");  // unsigned
    EXPECT_EQ(events[1].atMs, start + 1800);
    EXPECT_EQ(events[1].event["strikes"], 9);
    EXPECT_EQ(events[2].atMs, start + 1800);
    EXPECT_EQ(events[2].event["strikes"], 9);
    EXPECT_EQ(events[2].event["owner"], "Answer Overlay");
}

TEST_F(WatchdogResponse, AWellBehavedApplicationIsHiddenOnceAndReportedOnce) {
    platform::sim::ApplicationSpec notes = *desktop_.application(kNotesPid);
    notes.hideRemovesWindows = true;
    desktop_.putApplication(notes);
    showWindows({window(kNotesPid, 100, 100, 300, 200, 0, 1, 1, "Sticky Notes")});
    startWatchdog();
    tick(10);
    EXPECT_EQ(actionsFor({kNotesPid}), Strings{"hide 700 accepted"});
    auto events = takeEvents();
    ASSERT_EQ(names(events), Strings{"overlay_blocked"});
    EXPECT_EQ(events[0].event["reason"], "layer_zero_front_overlay");
    EXPECT_EQ(events[0].event["signingId"], "com.example.stickynotes");
    EXPECT_TRUE(WatchdogTestAccess::strikes(*manager_).empty());
}

TEST_F(WatchdogResponse, AnOwnerOfAnotherUserIsReportedAndNeverSignalled) {
    platform::sim::ApplicationSpec root;
    root.pid = 770;
    root.localizedName = "Remote Helper";
    root.acceptsHide = root.acceptsTerminate = root.acceptsForceTerminate = false;
    desktop_.putApplication(root);
    desktop_.putProcess(platform::sim::ProcessSpec{770, "/Library/Remote/helper", ownUid_ + 1, true});
    showWindows({window(770, 100, 100, 300, 200, 101, 1)});
    startWatchdog();
    tick(9);
    for (const std::string& a : actionsFor({770})) EXPECT_EQ(a.rfind("signal", 0), std::string::npos) << a;
    auto events = takeEvents();
    ASSERT_EQ(names(events), (Strings{"elevated_overlay_detected", "elevated_overlay_detected"}));
    EXPECT_EQ(events[0].event["owner"], "Remote Helper");  // the window has no owner name
    EXPECT_EQ(events[1].atMs - events[0].atMs, 1600);
}

}  // namespace
#endif

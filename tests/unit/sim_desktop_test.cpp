/*
 * Checks the simulated desktop that stands in for macOS behind the platform interfaces: event
 * taps, clock and timers, applications, processes, code signing, windows and displays. The fixture
 * installs a desktop and serves the main run loop on a second thread, while the test thread sets
 * up state through desktop_ and reads it back through the platform calls. Requests made to the
 * desktop are logged as actions, which the tests compare in order. By default their effects appear
 * once the work that made them is over, so tests call settle() or advanceClock() before they look
 * for a change.
 */
#ifdef KORVEN_WITH_SIMULATOR
#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/services.h"
#include "platform/sim/simulated_desktop.h"

namespace dispatch = platform::dispatch;
using platform::sim::Delivery;
using platform::sim::SimulatedDesktop;
using platform::sim::SimulatedEvent;
using nlohmann::json;

namespace {

// The desktop installed as the platform, with the main run loop served on a thread of its
// own; the previous backend comes back afterwards.
class SimDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to be read before install(), or TearDown would put back the simulated services and
        // not the earlier ones.
        previous_ = platform::services();
        desktop_.install();
        // The test thread cannot serve the loop itself, as it waits for work that runs there.
        // SetUp returns once the loop is running, so work sent to main has a thread to run on.
        loop_ = std::thread([] { dispatch::runMainRunLoop(); });
        while (!dispatch::isMainRunLoopRunning()) std::this_thread::yield();
    }
    // The order matters. Queued work finishes while the loop can still serve it, then the loop
    // ends and its thread is joined, since destroying a joinable std::thread ends the program. The
    // old services return last, when no simulated work is left to call them.
    void TearDown() override {
        dispatch::waitUntilIdle();
        dispatch::stopMainRunLoop();
        loop_.join();
        platform::sim::SimulatedDesktop::restore(previous_);
    }

    // Copies the kinds in the order logged and leaves the log as it is, unlike takeActions().
    std::vector<std::string> actionKinds() {
        std::vector<std::string> kinds;
        for (const auto& a : desktop_.actions()) kinds.push_back(a.kind);
        return kinds;
    }

    SimulatedDesktop desktop_;

private:
    platform::Services previous_;
    std::thread loop_;
};

// The tap callback drops everything with Command held and, like the keyboard filter, hands
// its report to the utility queue.
std::atomic<bool> g_callbackOnMain{false};
// The counters are atomic because the callback and the utility queue write them on other threads
// than the one that checks them.
std::atomic<int> g_reports{0};
std::atomic<uint32_t> g_lastType{0};
// Global so that the free callback function can reach the tap and switch it on again. The test has
// to reset it, or the tap would outlive its desktop.
std::shared_ptr<platform::EventTap> g_tap;

// Returning the event lets it pass, and returning nullptr drops it.
platform::EventRef* dropCommand(uint32_t type, platform::EventRef* event) {
    g_callbackOnMain = dispatch::isMainThread();
    g_lastType = type;
    // Quartz reports a switched-off tap through the same callback with a special type. That is
    // handled before the flags are looked at, since it is a notice and not a key.
    if (type == platform::cg::kEventTapDisabledByTimeout || type == platform::cg::kEventTapDisabledByUserInput) {
        if (g_tap) g_tap->enable(true);
        return event;
    }
    if (event->flags() & platform::cg::kFlagCommand) {
        dispatch::asyncUtility([] {
            // The delay makes the report finish late on purpose: a delivery that did not wait for
            // the utility queue would return with g_reports still at 0.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++g_reports;
        });
        return nullptr;
    }
    return event;
}

// Walks one tap through its whole life. Keys reach the callback while the tap is enabled and its
// source is attached to the main run loop; take either away and the delivery answers noTap.
TEST_F(SimDesktopTest, TapCallbackRunsOnMainOnlyWhileTheTapIsLiveAndReportsFinishBeforeTheAnswer) {
    auto& taps = platform::eventTaps();
    const auto cmdTab = SimulatedEvent::physicalKey(platform::cg::kEventKeyDown, 48, platform::cg::kFlagCommand);
    const auto plainA = SimulatedEvent::physicalKey(platform::cg::kEventKeyDown, 0, 0, u"a");
    EXPECT_EQ(desktop_.deliverKeyEvent(cmdTab), Delivery::noTap);

    g_reports = 0;
    // The mask 0x5C00 has bits 10, 11, 12 and 14 set, and Quartz numbers a key down as 10, so the
    // keys sent below are among the events asked for.
    g_tap = taps.createTap(platform::EventTapSpec{1, 0, 0, 0x5C00}, &dropCommand);
    ASSERT_NE(g_tap, nullptr);
    auto source = taps.createRunLoopSource(*g_tap);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(desktop_.deliverKeyEvent(cmdTab), Delivery::noTap) << "source not attached yet";

    taps.addSourceToMainRunLoop(*source);
    g_tap->enable(true);
    EXPECT_EQ(desktop_.deliverKeyEvent(plainA), Delivery::passed);
    EXPECT_TRUE(g_callbackOnMain);
    EXPECT_EQ(desktop_.deliverKeyEvent(cmdTab), Delivery::dropped);
    // Exactly 1, because the two earlier Cmd+Tab deliveries found no live tap and never reached
    // the callback.
    EXPECT_EQ(g_reports.load(), 1) << "the utility-queue report must have finished";

    g_tap->enable(false);
    EXPECT_FALSE(g_tap->isEnabled());
    EXPECT_EQ(desktop_.deliverKeyEvent(cmdTab), Delivery::noTap);
    g_tap->enable(true);

    // The system switches the tap off and tells the callback, which re-enables it.
    EXPECT_EQ(desktop_.deliverTapDisabled(platform::cg::kEventTapDisabledByTimeout), Delivery::passed);
    // The notice must have reached the callback itself; that the tap is enabled would not show
    // this alone, as it was enabled before.
    EXPECT_EQ(g_lastType.load(), platform::cg::kEventTapDisabledByTimeout);
    EXPECT_TRUE(g_tap->isEnabled());

    // The tap is still enabled here, so the noTap that follows comes from the missing source.
    taps.removeSourceFromMainRunLoop(*source);
    EXPECT_EQ(desktop_.deliverKeyEvent(cmdTab), Delivery::noTap);
    g_tap->invalidate();
    EXPECT_FALSE(g_tap->isEnabled());
    g_tap->enable(true);
    EXPECT_FALSE(g_tap->isEnabled()) << "an invalidated tap stays off";

    // The log holds requests, not results. The second of the two neighbouring tap_enabled entries
    // comes from the callback answering the timeout, and the last one is the enable that had no
    // effect on the invalidated tap.
    EXPECT_EQ(actionKinds(), (std::vector<std::string>{"tap_created", "source_added", "tap_enabled", "tap_disabled",
                                                       "tap_enabled", "tap_enabled", "source_removed",
                                                       "tap_invalidated", "tap_enabled"}));
    EXPECT_EQ(desktop_.actions().front().toJson()["eventsOfInterest"], 0x5C00);
    // Both handles go before the check. The desktop keeps its record of the tap and marks it
    // released, which lets a test find a leaked tap.
    g_tap.reset();
    source.reset();
    ASSERT_EQ(desktop_.taps().size(), 1u);
    EXPECT_TRUE(desktop_.taps()[0].released);
}

// Two different failures: a refused creation gives nullptr, while an enable that is not honoured
// gives a working handle whose isEnabled() stays false. Callers have to check both.
TEST_F(SimDesktopTest, RefusedTapsAndUnhonouredEnables) {
    auto& taps = platform::eventTaps();
    desktop_.setTapCreationRefused(true);
    EXPECT_EQ(taps.createTap({}, &dropCommand), nullptr);
    desktop_.setTapCreationRefused(false);
    desktop_.setTapEnableHonoured(false);
    auto tap = taps.createTap({}, &dropCommand);
    ASSERT_NE(tap, nullptr);
    tap->enable(true);
    EXPECT_FALSE(tap->isEnabled());
    EXPECT_EQ(actionKinds(), (std::vector<std::string>{"tap_refused", "tap_created", "tap_enabled"}));
}

TEST_F(SimDesktopTest, AdvancingTheClockFiresEachDueTimerOnceAndWaitsForTheWork) {
    auto queue = dispatch::SerialQueue::create("test.sim.timer");
    auto timer = dispatch::TimerSource::create(queue);
    // The handler runs on the timer's queue while the test thread reads the list, so both take
    // this lock.
    std::mutex m;
    std::vector<int64_t> seen;
    std::atomic<int> followUps{0};
    // The first deadline is 200 ms from now and the period is 200 ms, both given in nanoseconds;
    // the last argument is a leeway of 20 ms, which the simulated clock does not use to fire early
    // or late.
    timer->schedule(platform::clock().uptimeNanoseconds() + 200'000'000, 200'000'000, 20'000'000);
    timer->setHandler([&] {
        std::lock_guard<std::mutex> l(m);
        seen.push_back(platform::uptimeMilliseconds());
        // Work passed on to another queue, to show that advanceClock() waits for what a handler
        // starts and not just for the handler.
        dispatch::asyncMain([&] { ++followUps; });
    });
    timer->resume();

    struct Case {
        int64_t advanceMs;
        std::vector<int64_t> firedAt;  // uptime milliseconds the handler saw
    };
    // Deadlines stay on the 200 ms grid. At 400 ms a move of 801 leads to 1201 and one firing for
    // the deadlines 600, 800, 1000 and 1200. The next is 1400, not 1401, so 198 ms more (1399)
    // fires nothing and the last 1 ms does.
    const Case cases[] = {
        {199, {}},
        {1, {200}},
        {200, {400}},
        {801, {1201}},  // four deadlines passed (600 to 1200): one firing; the next is 1400
        {198, {}},
        {1, {1400}},
        {1'000'000'000'000, {1'000'000'001'400}},  // five billion deadlines passed: still one
        {200, {1'000'000'001'600}},
    };
    // Counts from 0 because a new desktop starts with an uptime of 0; the times in the table rely
    // on that too.
    int64_t uptimeMs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.advanceMs);
        {
            // The lock must be released before the clock moves: advanceClock() waits for the
            // handler, and the handler needs this same lock, so holding it would hang the test.
            std::lock_guard<std::mutex> l(m);
            seen.clear();
        }
        const int before = followUps.load();
        desktop_.advanceClock(c.advanceMs);
        uptimeMs += c.advanceMs;
        std::lock_guard<std::mutex> l(m);
        ASSERT_EQ(seen, c.firedAt);
        EXPECT_EQ(followUps.load() - before, static_cast<int>(c.firedAt.size())) << "the work it caused finished";
        EXPECT_EQ(platform::uptimeMilliseconds(), uptimeMs);
    }
    EXPECT_FALSE(desktop_.setUptime(0)) << "uptime never goes back";
    // The handler refers to locals of this test, so the timer must not fire once they are gone.
    timer->cancel();
}

// The wall clock keeps its offset to the uptime: 1500 ms added to .25 gives 1.75 s past the round
// number. Quarters and halves are exact in a double, so no rounding blurs the result.
TEST_F(SimDesktopTest, WallClockFollowsTheUptimeOnceSet) {
    desktop_.setWallClock(1'700'000'000.25);
    desktop_.advanceClock(1500);
    EXPECT_DOUBLE_EQ(platform::clock().secondsSince1970(), 1'700'000'001.75);
}

// Follows one application that refuses polite requests and one that accepts them, from the request
// through its delayed effect to the log.
TEST_F(SimDesktopTest, ApplicationActionsAreLoggedAndEndedProcessesLeaveTheDesktop) {
    platform::sim::ApplicationSpec stubborn;
    stubborn.pid = 700;
    stubborn.localizedName = "Overlay";
    stubborn.acceptsHide = false;
    stubborn.acceptsTerminate = false;
    platform::sim::ApplicationSpec host;
    host.pid = 500;
    host.localizedName = "Host";
    desktop_.setApplications({host, stubborn});
    desktop_.putProcess({700, "/Applications/Overlay.app/Contents/MacOS/Overlay", 501, true});
    desktop_.putCodeSigning({700, true, "com.example.overlay", false, std::nullopt});
    // Two entries are odd on purpose, an owner pid given as text and an entry that is no object at
    // all. Cleaning up after pid 700 has to leave both alone and must not fail on them.
    desktop_.setWindowList(json::array({{{"kCGWindowOwnerPID", 500}}, {{"kCGWindowOwnerPID", 700}},
                                        {{"kCGWindowOwnerPID", "700"}}, 42}));

    auto overlay = platform::workspace().applicationWithPid(700);
    auto hostApp = platform::workspace().applicationWithPid(500);
    ASSERT_TRUE(overlay && hostApp);
    EXPECT_FALSE(overlay->hide());
    EXPECT_TRUE(hostApp->activate(platform::kActivateIgnoringOtherApps));
    EXPECT_FALSE(overlay->terminate());
    // Force works although acceptsTerminate is false; that flag governs the polite terminate().
    EXPECT_TRUE(overlay->forceTerminate());
    // Nothing has happened yet: the effects wait for the work that asked (here, for settle()).
    EXPECT_TRUE(desktop_.application(700).has_value());
    EXPECT_FALSE(desktop_.application(500)->active);
    // Applies the waiting effects: the host becomes active and pid 700 is removed.
    desktop_.settle();
    EXPECT_TRUE(desktop_.application(500)->active);
    EXPECT_TRUE(platform::workspace().applicationWithPid(500)->isActive());
    EXPECT_FALSE(hostApp->isActive()) << "a handle keeps what it saw when it was made";

    // One ended process has to vanish from the applications, the process table and the code
    // signing table alike, or callers would see a half-dead program.
    EXPECT_EQ(platform::workspace().applicationWithPid(700), nullptr);
    EXPECT_EQ(platform::process().executablePathOfPid(700, 4096), std::nullopt);
    EXPECT_EQ(platform::codeSigning().copyGuestWithPid(700), nullptr);
    // Only the window whose owner pid is the number 700 went away.
    EXPECT_EQ(*platform::windows().copyOnScreenWindowInfo(),
              json::array({{{"kCGWindowOwnerPID", 500}}, {{"kCGWindowOwnerPID", "700"}}, 42}));
    EXPECT_EQ(overlay->localizedName(), "Overlay") << "a handle outlives its process";
    EXPECT_FALSE(overlay->hide());

    // A new program under the old pid is not the one the stale handle names.
    desktop_.putApplication(stubborn);
    // The pid is in use again, but the handle belongs to the ended program. Without this
    // distinction a late request could kill a stranger that got the same pid.
    EXPECT_FALSE(overlay->forceTerminate());
    ASSERT_TRUE(desktop_.application(700).has_value());

    // Refused requests are logged too, with accepted set to false, and the order is that of the
    // calls, not of the effects.
    const std::vector<json> expected = {
        {{"action", "hide"}, {"pid", 700}, {"accepted", false}},
        {{"action", "activate"}, {"pid", 500}, {"options", 2}, {"accepted", true}},
        {{"action", "terminate"}, {"pid", 700}, {"accepted", false}},
        {{"action", "force_terminate"}, {"pid", 700}, {"accepted", true}},
        {{"action", "hide"}, {"pid", 700}, {"accepted", false}},
        {{"action", "force_terminate"}, {"pid", 700}, {"accepted", false}},
    };
    std::vector<json> got;
    // takeActions() hands the log over and empties it, which the check after the comparison
    // confirms.
    for (const auto& a : desktop_.takeActions()) got.push_back(a.toJson());
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(desktop_.actions().empty());
}

// Windows go with a hide because hideRemovesWindows is set here. The application itself stays on
// the desktop, marked hidden and no longer active.
TEST_F(SimDesktopTest, HideTakesWindowsAwayOnlyForWellBehavedApplications) {
    platform::sim::ApplicationSpec polite;
    polite.pid = 800;
    polite.active = true;
    polite.hideRemovesWindows = true;
    desktop_.setApplications({polite});
    desktop_.setWindowList(json::array({{{"kCGWindowOwnerPID", 800}}}));
    EXPECT_TRUE(platform::workspace().applicationWithPid(800)->hide());
    desktop_.settle();
    EXPECT_EQ(*platform::windows().copyOnScreenWindowInfo(), json::array());
    EXPECT_TRUE(desktop_.application(800)->hidden);
    EXPECT_FALSE(desktop_.application(800)->active);
}

// What a request does to the desktop shows, by default, only once the work that made it is
// over, as on a Mac: a tick that terminates, kills, hides or activates still reads the desktop
// as it was; the next one sees the change. "immediate" changes it at once.
TEST_F(SimDesktopTest, EffectsOfRequestsWaitForTheWorkThatMadeThem) {
    using platform::sim::EffectTiming;
    struct Case {
        const char* what;
        std::function<void()> request;  // made inside a timer's handler
        std::function<bool()> changed;  // whether its effect shows on the desktop
    };
    // Makes a new handle on each call, because a handle keeps the state from when it was made and
    // would never show the change.
    auto handle = [](int32_t pid) { return platform::workspace().applicationWithPid(pid); };
    const Case cases[] = {
        {"terminate", [&] { handle(700)->terminate(); }, [&] { return handle(700) == nullptr; }},
        {"force terminate", [&] { handle(700)->forceTerminate(); }, [&] { return handle(700) == nullptr; }},
        {"signal 9", [] { platform::process().sendSignal(700, SIGKILL); },
         [] { return platform::windows().copyOnScreenWindowInfo()->empty(); }},
        {"activate", [&] { handle(500)->activate(platform::kActivateIgnoringOtherApps); },
         [&] { return handle(500)->isActive(); }},
        {"hide", [&] { handle(700)->hide(); }, [&] { return !handle(700)->isActive(); }},
    };
    // Runs the five requests under both timings and builds the desktop anew each time, since most
    // of them remove or alter pid 700.
    for (const EffectTiming timing : {EffectTiming::deferred, EffectTiming::immediate}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + platform::sim::effectTimingName(timing));
            platform::sim::ApplicationSpec overlay;
            overlay.pid = 700;
            overlay.active = true;
            overlay.hideRemovesWindows = true;
            platform::sim::ApplicationSpec host;
            host.pid = 500;
            desktop_.setApplications({host, overlay});
            desktop_.setWindowList(json::array({{{"kCGWindowOwnerPID", 700}}}));
            desktop_.setEffectTiming(timing);

            auto queue = dispatch::SerialQueue::create("test.sim.effects");
            auto timer = dispatch::TimerSource::create(queue);
            std::optional<bool> changedDuringTheWork;
            // The deadline is exactly as far ahead as the later clock move of 200 ms, so the
            // handler runs once within it.
            timer->schedule(platform::clock().uptimeNanoseconds() + 200'000'000, 200'000'000, 0);
            timer->setHandler([&] {
                if (changedDuringTheWork) return;
                c.request();
                // Read in the same handler right after the request: false under deferred timing,
                // true under immediate.
                changedDuringTheWork = c.changed();
            });
            timer->resume();
            desktop_.advanceClock(200);
            timer->cancel();
            ASSERT_TRUE(changedDuringTheWork.has_value());
            EXPECT_EQ(*changedDuringTheWork, timing == EffectTiming::immediate);
            // No settle() is needed here, since advanceClock() applies the waiting effects itself
            // before it returns.
            EXPECT_TRUE(c.changed()) << "applied once the clock move's work was done";
        }
    }
}

// A signal can end simulated processes and nothing else. Pids the desktop does not know, and the
// real parent of the test run, get -1 as the answer.
TEST_F(SimDesktopTest, SignalsStayInsideTheSimulation) {
    auto& proc = platform::process();
    desktop_.putProcess({900, "/usr/bin/sim-target", 0, true});
    desktop_.putProcess({901, std::nullopt, std::nullopt, false});
    platform::sim::ApplicationSpec app;
    app.pid = 902;
    desktop_.putApplication(app);

    struct Case {
        int32_t pid;
        int signal;
        int result;
        bool gone;
    };
    // The order counts for pid 900: signal 0 must leave it alive, or the SIGKILL further down
    // would find nobody and return -1.
    const Case cases[] = {
        {900, 0, 0, false},            // probe: delivered, nothing happens
        {901, SIGKILL, -1, false},     // refused
        {proc.parentPid(), SIGKILL, -1, false},  // a real process is never signalled
        {902, SIGKILL, 0, true},       // an application without a process entry
        {900, SIGKILL, 0, true},
        {12345, SIGKILL, -1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proc.sendSignal(c.pid, c.signal), c.result) << c.pid;
        // The kill takes effect only after the work is over, so the check for a vanished process
        // has to come after this.
        desktop_.settle();
        if (c.gone) {
            EXPECT_EQ(proc.effectiveUserIdOfPid(c.pid), std::nullopt) << c.pid;
        }
    }
    // One entry per call, refused and probing signals included.
    EXPECT_EQ(desktop_.actions().size(), std::size(cases));
    EXPECT_EQ(desktop_.actions()[1].toJson(),
              (json{{"action", "signal"}, {"pid", 901}, {"signal", SIGKILL}, {"delivered", false}}));
}

// Looks a pid up in the simulated table first. Without an entry there, the test's own process
// still gives its real path, while an unrelated pid such as 4242 gives nothing.
TEST_F(SimDesktopTest, ProcessTableAnswersFirstAndRealNeighboursAfter) {
    auto& proc = platform::process();
    desktop_.putProcess({600, "/Applications/A.app/Contents/MacOS/A", 0, true});
    EXPECT_EQ(proc.executablePathOfPid(600, 4096), "/Applications/A.app/Contents/MacOS/A");
    // A path longer than the buffer gives no answer rather than a shortened path, which might be
    // taken for another program.
    EXPECT_EQ(proc.executablePathOfPid(600, 10), std::nullopt) << "does not fit the buffer";
    EXPECT_EQ(proc.effectiveUserIdOfPid(600), 0u);
    EXPECT_EQ(proc.executablePathOfPid(4242, 4096), std::nullopt);
    EXPECT_TRUE(proc.executablePathOfPid(proc.currentPid(), 4096).has_value());
    // The simulated table may shadow a real pid, e.g. to give the parent a bundle path.
    desktop_.putProcess({proc.parentPid(), "/Applications/Exam.app/Contents/MacOS/Electron", std::nullopt, true});
    EXPECT_EQ(proc.executablePathOfPid(proc.parentPid(), 4096), "/Applications/Exam.app/Contents/MacOS/Electron");
    // The simulated entry has no user id, and the gap is not filled from the real parent: an entry
    // hides the real process as a whole.
    EXPECT_EQ(proc.effectiveUserIdOfPid(proc.parentPid()), std::nullopt);
}

// Before setOwnProcess() the answers about the own process match the native services; afterwards
// they come from the given values, and the real pid is no longer known.
TEST_F(SimDesktopTest, OwnProcessIsTheRealOneUntilSetAndEnvironmentLayersOverTheHost) {
    auto& proc = platform::process();
    auto& env = platform::environment();
    const int32_t realPid = proc.currentPid();
    EXPECT_EQ(realPid, static_cast<int32_t>(::getpid()));
    platform::ProcessServices& real = *platform::nativeServices().process;
    EXPECT_EQ(proc.ownExecutablePath(), real.ownExecutablePath());
    EXPECT_EQ(proc.isBeingTraced(), real.isBeingTraced());
    EXPECT_EQ(proc.standardStreamsHeldBy(proc.parentPid()), real.standardStreamsHeldBy(real.parentPid()));
    // Needed before the next check, because building a std::string from a null pointer is
    // undefined.
    ASSERT_NE(std::getenv("PATH"), nullptr);
    EXPECT_EQ(env.get("PATH"), std::string(std::getenv("PATH")));

    platform::sim::OwnProcessSpec own;
    own.pid = 512;
    own.parentPid = 400;
    own.executablePath = "/Apps/Exam.app/Contents/Resources/bin/side";
    own.realUserId = 501;
    own.stdoutIsTerminal = true;
    desktop_.setOwnProcess(own);
    EXPECT_EQ(proc.currentPid(), 512);
    EXPECT_EQ(proc.executablePathOfPid(512, 4096), "/Apps/Exam.app/Contents/Resources/bin/side");
    EXPECT_EQ(proc.executablePathOfPid(400, 4096), std::nullopt) << "a made-up parent without a path";
    // No user id was given for the parent, so it takes the 501 set as the own real user id.
    EXPECT_EQ(proc.effectiveUserIdOfPid(400), 501u);
    EXPECT_EQ(proc.executablePathOfPid(realPid, 4096), std::nullopt) << "the real pid is nobody now";
    EXPECT_TRUE(proc.isTerminal(1));
    EXPECT_EQ(proc.standardStreamsHeldBy(400), platform::Answer::unknown) << "a made-up parent holds nothing real";
    // Fills in what was unknown about the parent. The changed values show after the second
    // setOwnProcess() call.
    own.parentExecutablePath = "/usr/bin/node";
    own.streamsHeldByParent = platform::Answer::yes;
    own.beingTraced = platform::Answer::unknown;
    desktop_.setOwnProcess(own);
    EXPECT_EQ(proc.executablePathOfPid(400, 4096), "/usr/bin/node");
    EXPECT_EQ(proc.standardStreamsHeldBy(400), platform::Answer::yes);
    EXPECT_EQ(proc.isBeingTraced(), platform::Answer::unknown);
    own.executablePath = "";
    desktop_.setOwnProcess(own);
    EXPECT_EQ(proc.ownExecutablePath(), std::nullopt) << "an own path the system cannot give";

    desktop_.setEnvironmentVariable("KORVEN_SIM_ONLY", std::string("x"));
    // Setting a variable to nullopt hides the host's value, which is different from not setting it
    // at all.
    desktop_.setEnvironmentVariable("PATH", std::nullopt);
    EXPECT_EQ(env.get("KORVEN_SIM_ONLY"), "x");
    EXPECT_EQ(env.get("PATH"), std::nullopt);
    // Replaces the whole environment, host variables included, so HOME is gone although nobody
    // removed it by name.
    desktop_.setEnvironment({{"ONLY", "1"}});
    EXPECT_EQ(env.get("HOME"), std::nullopt);
    EXPECT_EQ(env.get("ONLY"), "1");
    // Brings the host's variables back and also undoes the earlier hiding of PATH.
    desktop_.useHostEnvironment();
    EXPECT_EQ(env.get("PATH"), std::string(std::getenv("PATH")));
}

TEST_F(SimDesktopTest, CodeSigningVerdicts) {
    auto& cs = platform::codeSigning();
    // Pids 10 and 11 claim the same identifier and differ just in the flag after it, which decides
    // whether "anchor apple" is met. An identifier alone therefore proves nothing about the
    // signer.
    desktop_.putCodeSigning({10, true, "com.apple.dock", true, std::nullopt});
    desktop_.putCodeSigning({11, true, "com.apple.dock", false, std::nullopt});
    desktop_.putCodeSigning({12, true, std::nullopt, false, std::nullopt});
    // The false after the pid means that no code object can be had at all. Pid 12 is different: it
    // has one, but without an identifier.
    desktop_.putCodeSigning({13, false, "x", true, std::nullopt});
    auto req = cs.createRequirement("anchor apple");
    ASSERT_NE(req, nullptr);
    auto apple = cs.copyGuestWithPid(10);
    auto selfSigned = cs.copyGuestWithPid(11);
    auto unsignedCode = cs.copyGuestWithPid(12);
    ASSERT_TRUE(apple && selfSigned && unsignedCode);
    EXPECT_EQ(cs.copyGuestWithPid(13), nullptr);
    EXPECT_EQ(cs.copyGuestWithPid(14), nullptr);
    EXPECT_EQ(cs.signingIdentifier(*apple), "com.apple.dock");
    EXPECT_EQ(cs.signingIdentifier(*unsignedCode), std::nullopt);
    EXPECT_EQ(cs.checkValidity(*apple, *req), 0);
    EXPECT_NE(cs.checkValidity(*selfSigned, *req), 0);
    // Compiles, but even the code that bears this identifier does not meet it: the simulation does
    // not evaluate the requirement language in general.
    auto other = cs.createRequirement("identifier com.apple.dock");
    EXPECT_NE(cs.checkValidity(*apple, *other), 0);
    desktop_.setRequirementCompilationFails(true);
    EXPECT_EQ(cs.createRequirement("anchor apple"), nullptr);
    // Five lookups for pids 10 to 14; the two that found nothing are counted as well.
    EXPECT_EQ(desktop_.queryCounts().at("copyGuestWithPid"), 5u);
}

// A team requirement is met by the code of exactly that team, spelled exactly so; Apple's own
// code (no team) meets only "anchor apple".
TEST_F(SimDesktopTest, TeamRequirementsAreMetByThatTeamOnly) {
    auto& cs = platform::codeSigning();
    platform::sim::CodeSigningSpec team;
    team.pid = 20;
    team.signingIdentifier = "com.example.remote";
    team.teamIdentifier = "ABCDE12345";
    platform::sim::CodeSigningSpec apple{21, true, "com.apple.dock", true, std::nullopt};
    desktop_.setCodeSigning({team, apple});
    auto teamCode = cs.copyGuestWithPid(20);
    auto appleCode = cs.copyGuestWithPid(21);
    ASSERT_TRUE(teamCode && appleCode);
    // Builds the one spelling of a team requirement that the simulation recognises, with the team
    // in quotes.
    auto teamRequirement = [](const std::string& t) {
        return "anchor apple generic and certificate leaf[subject.OU] = \"" + t + "\"";
    };
    struct Case {
        std::string requirement;
        bool teamMeets;
        bool appleMeets;
    };
    // The near misses change one thing at a time: a digit, the case, one character too few or too
    // many, a hyphen. The later rows keep the right team but alter the spelling, dropping the
    // quotes or adding a space, and so are not met either.
    const Case cases[] = {
        {teamRequirement("ABCDE12345"), true, false},
        {teamRequirement("ABCDE12346"), false, false},
        {teamRequirement("abcde12345"), false, false},
        {teamRequirement("ABCDE1234"), false, false},
        {teamRequirement("ABCDE123456"), false, false},
        {teamRequirement("ABCDE-2345"), false, false},
        {"anchor apple generic and certificate leaf[subject.OU] = ABCDE12345", false, false},
        {"anchor apple generic and certificate leaf[subject.OU]  = \"ABCDE12345\"", false, false},
        {teamRequirement("ABCDE12345") + " ", false, false},
        {"anchor apple generic", false, false},
        {"anchor apple", false, true},
    };
    for (const Case& c : cases) {
        auto requirement = cs.createRequirement(c.requirement);
        // Text that is not recognised still compiles; it is simply met by neither program. A null
        // here would mean a failed compilation instead.
        ASSERT_NE(requirement, nullptr) << c.requirement;
        EXPECT_EQ(cs.checkValidity(*teamCode, *requirement) == 0, c.teamMeets) << c.requirement;
        EXPECT_EQ(cs.checkValidity(*appleCode, *requirement) == 0, c.appleMeets) << c.requirement;
    }
}

// A launched application is on the desktop whole (application, process, code, windows) and
// leaves it whole once it quits: by an accepted terminate, else only by force or signal 9.
TEST_F(SimDesktopTest, ALaunchedApplicationStaysUntilItAcceptsAnEnd) {
    struct Case {
        const char* what;
        bool acceptsTerminate;
        std::function<void()> end;
    };
    // Looks the application up again on each call, so it returns nullptr once the program is gone.
    auto handle = [] { return platform::workspace().applicationWithPid(730); };
    const Case cases[] = {
        {"terminate accepted", true, [&] { EXPECT_TRUE(handle()->terminate()); }},
        {"terminate refused, then forced",
         false,
         [&] {
             EXPECT_FALSE(handle()->terminate());
             // Gives a refused terminate the chance to take effect, so that the check after it
             // shows the application really stayed.
             desktop_.settle();
             ASSERT_NE(handle(), nullptr) << "a refused terminate leaves it running";
             EXPECT_TRUE(handle()->forceTerminate());
         }},
        {"terminate refused, then signal 9",
         false,
         [&] {
             EXPECT_FALSE(handle()->terminate());
             EXPECT_EQ(platform::process().sendSignal(730, SIGKILL), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One window that was there before, to show where the launched windows are put and that it
        // survives the end.
        desktop_.setWindowList(json::array({{{"kCGWindowOwnerPID", 1}}}));
        platform::sim::LaunchSpec launch;
        launch.application.pid = 730;
        launch.application.localizedName = "Remote";
        launch.application.executablePath = "/Applications/Remote.app/Contents/MacOS/Remote";
        launch.application.acceptsTerminate = c.acceptsTerminate;
        launch.signingIdentifier = "com.example.remote";
        launch.teamIdentifier = "ABCDE12345";
        // The first window names no owner and gets pid 730; the second names pid 1 and keeps it.
        // Index 0 puts both before the window already on the desktop.
        launch.windows = {json{{"kCGWindowLayer", 0}}, json{{"kCGWindowLayer", 3}, {"kCGWindowOwnerPID", 1}}};
        launch.windowIndex = 0;
        ASSERT_EQ(desktop_.launchApplication(launch), std::nullopt);
        // A second launch under a running pid is refused with a message. The window list checked
        // below shows that it added nothing.
        EXPECT_EQ(desktop_.launchApplication(launch), "pid 730 is running already");

        ASSERT_NE(handle(), nullptr);
        EXPECT_EQ(platform::process().executablePathOfPid(730, 4096), launch.application.executablePath);
        EXPECT_EQ(platform::process().effectiveUserIdOfPid(730), platform::process().realUserId());
        auto code = platform::codeSigning().copyGuestWithPid(730);
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(platform::codeSigning().signingIdentifier(*code), "com.example.remote");
        EXPECT_EQ(*platform::windows().copyOnScreenWindowInfo(),
                  json::parse(R"([{"kCGWindowLayer":0,"kCGWindowOwnerPID":730},
                                  {"kCGWindowLayer":3,"kCGWindowOwnerPID":1},{"kCGWindowOwnerPID":1}])"));

        // Pid 730 must be gone when this round ends, or the next round's launch would be refused.
        c.end();
        desktop_.settle();
        EXPECT_EQ(handle(), nullptr);
        EXPECT_EQ(platform::process().executablePathOfPid(730, 4096), std::nullopt);
        EXPECT_EQ(platform::codeSigning().copyGuestWithPid(730), nullptr);
        // Windows leave by their owner pid and not by who launched them, so the one with pid 1
        // stays although it came with the launch.
        EXPECT_EQ(*platform::windows().copyOnScreenWindowInfo(),
                  json::parse(R"([{"kCGWindowLayer":3,"kCGWindowOwnerPID":1},{"kCGWindowOwnerPID":1}])"));
    }
}

TEST_F(SimDesktopTest, DisplaysSysctlRegistryWindowsAndAccessibility) {
    platform::sim::DisplaySpec a{5, true, true, true, false, 0, {0, 0, 1512.5, 982, false}};
    // Online but not active, as it mirrors display 5; that is why it is missing from
    // activeDisplays() below.
    platform::sim::DisplaySpec b{6, true, false, false, true, 5, {1512, 0, 1920, 1080, false}};
    desktop_.setDisplays({a, b});
    auto& d = platform::displays();
    EXPECT_EQ(d.onlineDisplays(16), (std::vector<uint32_t>{5, 6}));
    // The argument is the most ids to return, and the list is cut off there without an error.
    EXPECT_EQ(d.onlineDisplays(1), (std::vector<uint32_t>{5}));
    EXPECT_EQ(d.activeDisplays(16), (std::vector<uint32_t>{5}));
    EXPECT_TRUE(d.isBuiltin(5));
    EXPECT_EQ(d.mirrorsDisplay(6), 5u);
    EXPECT_DOUBLE_EQ(d.bounds(5).width, 1512.5);
    EXPECT_FALSE(d.isBuiltin(99));

    desktop_.setSysctlText("hw.model", "VirtualMac2,1");
    desktop_.setSysctlInt("kern.hv_vmm_present", 1);
    // Values come back as raw bytes, as from sysctl: a text has its closing zero byte, so 13
    // characters give 14 bytes, and the integer 1 is four bytes with the lowest first.
    EXPECT_EQ(platform::sysctl().valueByName("hw.model"), std::string("VirtualMac2,1\0", 14));
    EXPECT_EQ(platform::sysctl().valueByName("kern.hv_vmm_present"), std::string("\x01\0\0\0", 4));
    desktop_.removeSysctl("hw.model");
    EXPECT_EQ(platform::sysctl().valueByName("hw.model"), std::nullopt);

    desktop_.setIoRegistryText(std::nullopt);
    EXPECT_EQ(platform::ioRegistry().platformExpertDeviceText(), std::nullopt);
    desktop_.setWindowList(std::nullopt);
    EXPECT_EQ(platform::windows().copyOnScreenWindowInfo(), std::nullopt);

    desktop_.setAccessibilityTrusted(false);
    EXPECT_FALSE(platform::accessibility().isProcessTrusted());
    EXPECT_FALSE(platform::accessibility().isProcessTrustedWithPrompt());
    // Two questions were asked but one action was logged: the plain check leaves no trace, and the
    // one with a prompt does.
    EXPECT_EQ(actionKinds(), std::vector<std::string>{"prompt_requested"});
}

TEST(SimulatedEventTest, FieldsAndTextAsQuartzGivesThem) {
    auto posted = SimulatedEvent::postedKey(platform::cg::kEventKeyDown, 9, platform::cg::kFlagCommand, 4711, u"v");
    EXPECT_EQ(posted.integerValueField(platform::cg::kFieldKeycode), 9);
    EXPECT_EQ(posted.integerValueField(platform::cg::kFieldSourceUnixProcessID), 4711);
    // A posted key carries the private source state -1, which tells it apart from a physical one
    // along with the poster's pid.
    EXPECT_EQ(posted.integerValueField(platform::cg::kFieldSourceStateID), -1);
    // A field the event does not know reads as 0 and is no error.
    EXPECT_EQ(posted.integerValueField(77), 0);
    SimulatedEvent long_ = SimulatedEvent::physicalKey(platform::cg::kEventKeyDown, 0, 0, u"0123456789");
    char16_t buffer[8] = {};
    // Ten units are cut to the eight that fit. No closing zero is written within them, so the
    // string below is built with an explicit length.
    EXPECT_EQ(long_.keyboardUnicodeString(buffer, 8), 8u);
    EXPECT_EQ(std::u16string(buffer, 8), u"01234567");
    auto media = SimulatedEvent::mediaKey(16, true);
    ASSERT_TRUE(media.systemDefinedForm().has_value());
    EXPECT_EQ(media.systemDefinedForm()->subtype, 8);
    // The key code sits in the upper 16 bits and 0x0A in the byte below them: for key 16 that
    // makes 0x100A00.
    EXPECT_EQ(media.systemDefinedForm()->data1, (16 << 16) | (0x0A << 8));
    // The event type alone is not enough; an event built as a plain key has no such form to give.
    EXPECT_FALSE(SimulatedEvent::physicalKey(platform::cg::kEventSystemDefined, 0).systemDefinedForm());
}

}  // namespace
#endif  // KORVEN_WITH_SIMULATOR

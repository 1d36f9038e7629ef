#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/window_list.h"
#include "watchdog/overlay_rules.h"

namespace rules = overlayrules;
using platform::Rect;

namespace {

Rect rect(double x, double y, double w, double h) {
    Rect r;
    r.x = x;
    r.y = y;
    r.width = w;
    r.height = h;
    return r;
}

std::set<std::string> keysOf(const json::Value& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

TEST(WatchdogWindowFacts, ReadsEachKeyOrFallsBackToItsDefault) {
    auto parse = [](const char* text) { return rules::readWindowFacts(*json::parse(text)); };

    auto full = parse(R"({"kCGWindowOwnerPID":42,"kCGWindowAlpha":0.5,"kCGWindowLayer":3,
        "kCGWindowSharingState":0,"kCGWindowOwnerName":"Notes",
        "kCGWindowBounds":{"X":1,"Y":2,"Width":30,"Height":40}})");
    EXPECT_EQ(full.ownerPid, 42);
    EXPECT_EQ(full.alpha, 0.5);
    EXPECT_EQ(full.layer, 3);
    EXPECT_EQ(full.sharingState, 0);
    EXPECT_EQ(full.ownerName, "Notes");
    EXPECT_FALSE(full.bounds.isNull);
    EXPECT_EQ(full.bounds.width, 30);

    auto empty = parse("{}");
    EXPECT_FALSE(empty.ownerPid);
    EXPECT_FALSE(empty.alpha);
    EXPECT_EQ(empty.layer, 0);
    EXPECT_EQ(empty.sharingState, 1);
    EXPECT_FALSE(empty.ownerName);
    EXPECT_TRUE(empty.bounds.isNull);

    // Values of the wrong type count as missing.
    auto wrong = parse(R"({"kCGWindowOwnerPID":"42","kCGWindowAlpha":"0","kCGWindowLayer":"3",
        "kCGWindowSharingState":"0","kCGWindowOwnerName":7,
        "kCGWindowBounds":{"X":1,"Y":2,"Width":"30","Height":40}})");
    EXPECT_FALSE(wrong.ownerPid);
    EXPECT_FALSE(wrong.alpha);
    EXPECT_EQ(wrong.layer, 0);
    EXPECT_EQ(wrong.sharingState, 1);
    EXPECT_FALSE(wrong.ownerName);
    EXPECT_TRUE(wrong.bounds.isNull);
}

TEST(WatchdogWindowFacts, PidMustBeAnIntegralNumberThatFitsThirtyTwoBits) {
    struct Case {
        const char* value;
        std::optional<int32_t> pid;
    };
    const Case cases[] = {
        {"501", 501}, {"501.0", 501}, {"501.5", std::nullopt}, {"-1", -1},
        {"4294967297", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(rules::pidValue(*json::parse(c.value)), c.pid) << c.value;
}

TEST(WatchdogWindowRules, OwnerPidExcludesNoPidPidZeroTheHostAndTheSidecar) {
    const int32_t host = 500, own = 600;
    struct Case {
        std::optional<int32_t> pid;
        bool foreign;
    };
    const Case cases[] = {{std::nullopt, false}, {0, false}, {-1, false}, {host, false},
                          {own, false},          {501, true}};
    for (const Case& c : cases)
        EXPECT_EQ(rules::isForeignOwner(c.pid, host, own), c.foreign) << c.pid.value_or(-999);
}

TEST(WatchdogWindowRules, AlphaAtOnePercentIsInvisible) {
    EXPECT_TRUE(rules::isInvisible(0.0));
    EXPECT_TRUE(rules::isInvisible(0.01));
    EXPECT_FALSE(rules::isInvisible(0.02));
    EXPECT_FALSE(rules::isInvisible(std::nullopt));
}

TEST(WatchdogWindowRules, SizeRuleKeepsSmallWindowsOnlyWhenTheyFloatOrHideFromCapture) {
    struct Case {
        Rect bounds;
        int64_t layer, sharing;
        bool stays;
    };
    const Case cases[] = {
        {rect(0, 0, 10, 10), 3, 1, true},   {rect(0, 0, 10, 10), 0, 1, false},
        {rect(0, 0, 10, 10), 0, 0, true},   {rect(0, 0, 1, 50), 3, 0, false},
        {rect(0, 0, 50, 1), 3, 0, false},   {rect(0, 0, 2, 2), 1, 1, true},
        {rect(0, 0, 20, 20), 0, 1, true},   {rect(0, 0, 19, 400), 0, 1, false},
        {Rect::null(), 3, 0, false},        {rect(0, 0, -30, -30), 0, 1, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rules::passesSizeRule(c.bounds, c.layer, c.sharing), c.stays)
            << c.bounds.width << "x" << c.bounds.height << " layer " << c.layer << " sharing " << c.sharing;
}

TEST(WatchdogWindowRules, OverlapWithTheHostWindow) {
    const Rect host = rect(100, 100, 800, 600);
    struct Case {
        Rect window, host;
        bool overlap;
    };
    const Case cases[] = {
        {rect(0, 0, 200, 200), host, true},         {rect(0, 0, 100, 100), host, false},
        {rect(950, 0, 50, 50), host, false},        {rect(200, 200, 0, 50), host, false},
        {Rect::null(), host, false},                {Rect::null(), Rect::null(), true},
        {rect(5000, 5000, 10, 10), Rect::null(), true}, {rect(0, 0, 200, 200), rect(100, 100, 0, 0), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rules::overlapsHost(c.window, c.host), c.overlap) << c.window.x << "," << c.window.y;
}

TEST(WatchdogWindowRules, CandidateWhenFloatingCaptureExcludedActiveOrLayerZeroInFront) {
    EXPECT_TRUE(rules::isLayerZeroFront(0, 1, true, 0));
    EXPECT_FALSE(rules::isLayerZeroFront(2, 1, true, 0));  // behind the host window
    EXPECT_FALSE(rules::isLayerZeroFront(0, 1, false, 0));
    EXPECT_FALSE(rules::isLayerZeroFront(0, 1, true, 3));

    struct Case {
        int64_t layer, sharing;
        bool active, front, candidate;
    };
    const Case cases[] = {
        {0, 1, false, false, false}, {1, 1, false, false, true}, {0, 0, false, false, true},
        {0, 2, true, false, true},   {0, 1, false, true, true},  {-1, 1, false, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rules::isOverlayCandidate(c.layer, c.sharing, c.active, c.front), c.candidate);
}

TEST(WatchdogWindowRules, ScreenCaptureToolsMatchExactly) {
    struct Case {
        const char *name, *exe, *bundle;
        bool tool;
    };
    const Case cases[] = {
        {"screencaptureui", "", "", true},
        {"Screenshot", "", "", true},
        {"", "screencaptureui", "", true},
        {"Bildschirmfoto", "Screenshot", "", true},
        {"", "", "com.apple.screencaptureui", true},
        {"", "", "com.apple.screenshot.launcher", true},
        {"screenshot", "ScreenCaptureUI", "com.apple.Screenshot.launcher", false},
        {"Screenshot Pro", "Screenshot Pro", "com.example.screenshot", false},
        {"", "", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(rules::isScreenCaptureTool(c.name, c.exe, c.bundle), c.tool) << c.name;
}

TEST(WatchdogDisplayRules, OnlyABooleanFalseIsAViolationAndItRepeatsAfterMoreThanTwoSeconds) {
    EXPECT_TRUE(rules::isDisplayViolation(*json::parse(R"({"ok":false})")));
    EXPECT_FALSE(rules::isDisplayViolation(*json::parse(R"({"ok":true})")));
    EXPECT_FALSE(rules::isDisplayViolation(*json::parse(R"({"ok":"false"})")));
    EXPECT_FALSE(rules::isDisplayViolation(*json::parse(R"({"ok":0})")));
    EXPECT_FALSE(rules::isDisplayViolation(*json::parse(R"({})")));
    EXPECT_FALSE(rules::isDisplayViolation(*json::parse(R"([false])")));

    EXPECT_FALSE(rules::displayViolationDue(12000, 10000));
    EXPECT_TRUE(rules::displayViolationDue(12001, 10000));
}

TEST(WatchdogDisplayRules, ViolationEventCopiesTheReport) {
    auto report = *json::parse(R"j({"ok":false,"count":2,"onlineCount":2,"activeCount":1,"isMirrored":true,
        "universalControlActive":false,"labels":["Built-in Display (1512x982)","External/Virtual Display #5 (1920x1080)"]})j");
    json::Value event = rules::displayViolationEvent(report);
    EXPECT_EQ(keysOf(event), (std::set<std::string>{"event", "type", "count", "onlineCount", "activeCount",
                                                   "isMirrored", "universalControlActive", "labels"}));
    EXPECT_EQ(event["event"], "display_violation");
    EXPECT_EQ(event["type"], "display_violation");
    EXPECT_EQ(event["count"], 2);
    EXPECT_EQ(event["activeCount"], 1);
    EXPECT_EQ(event["isMirrored"], true);
    EXPECT_EQ(event["labels"], report["labels"]);
}

TEST(WatchdogResponseRules, EscalationAndForcedTermination) {
    struct Case {
        bool lsui, excluded, hidden;
        int64_t strikes;
        bool escalate;
    };
    const Case cases[] = {
        {false, false, true, 1, false}, {false, false, true, 2, true}, {true, false, true, 1, true},
        {false, true, true, 1, true},   {false, false, false, 1, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rules::shouldEscalate(c.lsui, c.excluded, c.hidden, c.strikes), c.escalate)
            << c.lsui << c.excluded << c.hidden << c.strikes;

    EXPECT_FALSE(rules::shouldForceTerminate(true, 2, false));
    EXPECT_TRUE(rules::shouldForceTerminate(false, 1, false));
    EXPECT_TRUE(rules::shouldForceTerminate(true, 3, false));
    EXPECT_TRUE(rules::shouldForceTerminate(true, 1, true));
}

TEST(WatchdogReportRules, RateLimitReasonAndEventChoice) {
    EXPECT_FALSE(rules::overlayReportDue(11500, 10000));
    EXPECT_TRUE(rules::overlayReportDue(11501, 10000));

    EXPECT_EQ(rules::overlayReason(true, true, true), "capture_excluded_overlay");
    EXPECT_EQ(rules::overlayReason(false, true, true), "lsui_element_overlay");
    EXPECT_EQ(rules::overlayReason(false, false, true), "layer_zero_front_overlay");
    EXPECT_EQ(rules::overlayReason(false, false, false), "floating_overlay");

    using Names = std::vector<std::string>;
    struct Case {
        bool elevated, hidden, terminated;
        int64_t strikes;
        Names events;
    };
    const Case cases[] = {
        {false, true, false, 1, {"overlay_blocked"}},
        {false, false, true, 2, {"overlay_blocked"}},
        {false, false, false, 1, {"overlay_blocked_failed"}},
        {false, true, true, 3, {"overlay_blocked_failed", "overlay_persistent"}},
        {true, true, false, 1, {"elevated_overlay_detected"}},
        {true, false, false, 5, {"elevated_overlay_detected"}},
        {true, false, true, 1, {"overlay_blocked"}},
        {true, false, true, 4, {"overlay_blocked_failed", "overlay_persistent"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rules::overlayEventNames(c.elevated, c.hidden, c.terminated, c.strikes), c.events)
            << c.elevated << c.hidden << c.terminated << c.strikes;
}

TEST(WatchdogReportRules, EachEventCarriesExactlyItsKeys) {
    OverlayFinding f;
    f.pid = 777;
    f.ownerName = "Ghost";
    f.layer = 25;
    f.sharingState = 0;
    f.strikes = 3;
    f.captureExcluded = true;
    f.signInfo.signingId = "com.example.ghost";

    using Keys = std::set<std::string>;
    const Keys common{"event", "type", "owner", "pid", "layer", "reason"};
    auto with = [&](Keys extra) {
        extra.insert(common.begin(), common.end());
        return extra;
    };
    struct Case {
        const char* name;
        Keys keys;
    };
    const Case cases[] = {
        {"elevated_overlay_detected", with({"sharingState", "signingId"})},
        {"overlay_blocked", with({"sharingState", "signingId", "escalated", "terminated"})},
        {"overlay_blocked_failed", with({"sharingState", "signingId", "strikes"})},
        {"overlay_persistent", with({"strikes"})},
    };
    for (const Case& c : cases) {
        json::Value e = rules::overlayEvent(c.name, f, true, false);
        EXPECT_EQ(keysOf(e), c.keys) << c.name;
        EXPECT_EQ(e["event"], c.name);
        EXPECT_EQ(e["type"], c.name);
        EXPECT_EQ(e["owner"], "Ghost");
        EXPECT_EQ(e["pid"], 777);
        EXPECT_EQ(e["layer"], 25);
        EXPECT_EQ(e["reason"], "capture_excluded_overlay");
    }
    json::Value blocked = rules::overlayEvent("overlay_blocked", f, true, false);
    EXPECT_EQ(blocked["escalated"], true);
    EXPECT_EQ(blocked["terminated"], false);
    EXPECT_EQ(blocked["sharingState"], 0);
    EXPECT_EQ(blocked["signingId"], "com.example.ghost");
    EXPECT_EQ(rules::overlayEvent("overlay_persistent", f, true, false)["strikes"], 3);
}

TEST(WatchdogTestSwitch, OnlyTheExactValueOneInDevelopmentMode) {
    struct Case {
        bool devMode;
        std::optional<std::string> value;
        bool silenced;
    };
    const Case cases[] = {
        {true, "1", true},   {true, "true", false}, {true, "01", false}, {true, " 1", false},
        {true, "", false},   {true, std::nullopt, false}, {false, "1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rules::testNoOverlayKillFrom(c.devMode, c.value), c.silenced) << c.value.value_or("<unset>");
}

}  // namespace

// The display report over recorded display lists and window lists.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inspect/display_rules.h"

namespace {

using MacDisplayInspector::DisplayFacts;
using Labels = std::vector<std::string>;

platform::Rect rect(double x, double y, double w, double h) {
    platform::Rect r;
    r.x = x;
    r.y = y;
    r.width = w;
    r.height = h;
    return r;
}

DisplayFacts builtin(uint32_t id, double w, double h) { return {id, true, false, 0, rect(0, 0, w, h)}; }
DisplayFacts external(uint32_t id, double w, double h) { return {id, false, false, 0, rect(0, 0, w, h)}; }

Labels labelsOf(const json::Value& report) {
    Labels out;
    for (const auto& item : report.at("labels")) out.push_back(item.get<std::string>());
    return out;
}

json::Value windowBounds(double w, double h) { return {{"X", 100}, {"Y", 80}, {"Width", w}, {"Height", h}}; }

// A stand-in for proc_pidpath over a fixed table, counting its calls.
struct Paths {
    std::map<int32_t, std::string> byPid;
    std::vector<int32_t> asked;
    MacDisplayInspector::PathOfPid lookup() {
        return [this](int32_t pid) -> std::optional<std::string> {
            asked.push_back(pid);
            auto it = byPid.find(pid);
            if (it == byPid.end()) return std::nullopt;
            return it->second;
        };
    }
};

struct DisplayCase {
    const char* what;
    std::vector<DisplayFacts> online;
    std::size_t active;
    bool ok;
    int count;
    int onlineCount;
    int activeCount;
    bool mirrored;
    Labels labels;
};

std::vector<DisplayFacts> manyExternals(uint32_t n) {
    std::vector<DisplayFacts> out;
    for (uint32_t i = 1; i <= n; ++i) out.push_back(external(100 + i, 1920, 1080));
    return out;
}

Labels manyExternalLabels(uint32_t n) {
    Labels out;
    for (uint32_t i = 1; i <= n; ++i) out.push_back("External/Virtual Display #" + std::to_string(100 + i) + " (1920x1080)");
    return out;
}

TEST(DisplayRules, DisplayListsMirroringAndLabels) {
    std::vector<DisplayFacts> twentyWithLateMirror = manyExternals(20);
    twentyWithLateMirror[16].inMirrorSet = true;  // the 17th is never looked at
    twentyWithLateMirror[19].mirrors = 101;
    DisplayFacts mirroring = external(2, 1920, 1080);
    mirroring.mirrors = 1;
    DisplayFacts inSet = builtin(1, 1512, 982);
    inSet.inMirrorSet = true;

    const DisplayCase cases[] = {
        {"one built-in display", {builtin(1, 1512.9, 982.4)}, 1, true, 1, 1, 1, false, {"Built-in Display (1512x982)"}},
        {"built-in and external", {builtin(1, 1512, 982), external(69733248, 2560, 1440)}, 2, false, 2, 2, 2, false,
         {"Built-in Display (1512x982)", "External/Virtual Display #69733248 (2560x1440)"}},
        {"hardware mirroring: two online, one active", {builtin(1, 1512, 982), external(2, 1920, 1080)}, 1, false, 2,
         2, 1, true, {"Built-in Display (1512x982)", "External/Virtual Display #2 (1920x1080)"}},
        {"a lone display in a mirror set", {inSet}, 1, false, 2, 1, 1, true, {"Built-in Display (1512x982)"}},
        {"a display that mirrors another", {builtin(1, 1512, 982), mirroring}, 2, false, 2, 2, 2, true,
         {"Built-in Display (1512x982)", "External/Virtual Display #2 (1920x1080)"}},
        {"three online, one active", manyExternals(3), 1, false, 3, 3, 1, true, manyExternalLabels(3)},
        {"no display at all", {}, 0, true, 1, 0, 0, false, {}},
        {"online but none active (a sleeping lone display)", {builtin(1, 1512, 982)}, 0, true, 1, 1, 0, false,
         {"Built-in Display (1512x982)"}},
        {"more than 16: only the first 16 counted, labelled and checked for mirroring", twentyWithLateMirror, 20,
         false, 16, 16, 16, false, manyExternalLabels(16)},
        {"negative origin and fractional size", {{7, false, false, 0, rect(-1920.5, -200, 1919.99, 1080.5)}}, 1, true,
         1, 1, 1, false, {"External/Virtual Display #7 (1919x1080)"}},
        {"null bounds count as zero", {{4294967295u, false, false, 0, platform::Rect::null()}}, 1, true, 1, 1, 1,
         false, {"External/Virtual Display #4294967295 (0x0)"}},
    };
    for (const DisplayCase& c : cases) {
        SCOPED_TRACE(c.what);
        Paths paths;
        const json::Value report = MacDisplayInspector::reportFrom(c.online, c.active, std::nullopt, paths.lookup());
        EXPECT_EQ(report.at("ok"), c.ok);
        EXPECT_EQ(report.at("count"), c.count);
        EXPECT_EQ(report.at("onlineCount"), c.onlineCount);
        EXPECT_EQ(report.at("activeCount"), c.activeCount);
        EXPECT_EQ(report.at("isMirrored"), c.mirrored);
        EXPECT_EQ(report.at("universalControlActive"), false);
        EXPECT_EQ(labelsOf(report), c.labels);
    }
}

const char* const kUcPath = "/System/Library/CoreServices/UniversalControl.app/Contents/MacOS/UniversalControl";

struct WindowCase {
    const char* what;
    json::Value windows;
    std::optional<std::string> ucLabel;  // nullopt: no Universal Control
};

TEST(DisplayRules, UniversalControlProbe) {
    const json::Value opaqueByName = {{"kCGWindowOwnerName", "Universal Control"},
                                      {"kCGWindowOwnerPID", 812},
                                      {"kCGWindowAlpha", 1},
                                      {"kCGWindowBounds", windowBounds(300.7, 200.2)}};
    auto with = [](json::Value w, const char* key, json::Value value) {
        w[key] = std::move(value);
        return w;
    };
    auto without = [](json::Value w, const char* key) {
        w.erase(key);
        return w;
    };
    const json::Value pathOnly = without(with(opaqueByName, "kCGWindowOwnerPID", 900), "kCGWindowOwnerName");
    const json::Value finder = {{"kCGWindowOwnerName", "Finder"},
                                {"kCGWindowOwnerPID", 300},
                                {"kCGWindowAlpha", 1},
                                {"kCGWindowBounds", windowBounds(800, 600)}};

    const WindowCase cases[] = {
        {"visible window by owner name", {finder, opaqueByName}, "Universal Control (300x200)"},
        {"found only by its executable path", {pathOnly}, "Universal Control (300x200)"},
        {"path with invalid bytes around the marker still matches",
         {with(pathOnly, "kCGWindowOwnerPID", 901)}, "Universal Control (300x200)"},
        {"a NUL ends the path before the marker", {with(pathOnly, "kCGWindowOwnerPID", 902)}, std::nullopt},
        {"owner name compared exactly", {with(with(pathOnly, "kCGWindowOwnerName", "universal control"),
                                              "kCGWindowOwnerPID", 300)},
         std::nullopt},
        {"alpha 0 is hidden", {with(opaqueByName, "kCGWindowAlpha", 0)}, std::nullopt},
        {"alpha 0.01 is hidden", {with(opaqueByName, "kCGWindowAlpha", 0.01)}, std::nullopt},
        {"alpha 0.02 is visible", {with(opaqueByName, "kCGWindowAlpha", 0.02)}, "Universal Control (300x200)"},
        {"missing alpha is visible", {without(opaqueByName, "kCGWindowAlpha")}, "Universal Control (300x200)"},
        {"alpha of another type is visible", {with(opaqueByName, "kCGWindowAlpha", "0")},
         "Universal Control (300x200)"},
        {"narrower than 1 point, then a qualifying one",
         {with(opaqueByName, "kCGWindowBounds", windowBounds(0.5, 200)),
          with(opaqueByName, "kCGWindowBounds", windowBounds(640, 48))},
         "Universal Control (640x48)"},
        {"lower than 1 point", {with(opaqueByName, "kCGWindowBounds", windowBounds(300, 0.99))}, std::nullopt},
        {"exactly 1x1 counts", {with(opaqueByName, "kCGWindowBounds", windowBounds(1, 1))}, "Universal Control (1x1)"},
        {"missing bounds", {without(opaqueByName, "kCGWindowBounds")}, std::nullopt},
        {"bounds of another type", {with(opaqueByName, "kCGWindowBounds", "300x200")}, std::nullopt},
        {"bounds with a text width",
         {with(opaqueByName, "kCGWindowBounds", json::Value{{"X", 0}, {"Y", 0}, {"Width", "300"}, {"Height", 200}})},
         std::nullopt},
        {"pid of another type is not looked up", {with(pathOnly, "kCGWindowOwnerPID", "900")}, std::nullopt},
        {"fractional pid is not looked up", {with(pathOnly, "kCGWindowOwnerPID", 900.5)}, std::nullopt},
        {"pid 0 is not looked up", {with(pathOnly, "kCGWindowOwnerPID", 0)}, std::nullopt},
        {"owner name of another type falls back to the path", {with(pathOnly, "kCGWindowOwnerName", 42)},
         "Universal Control (300x200)"},
        {"entries that are not windows are skipped", {42, "window", nullptr, opaqueByName},
         "Universal Control (300x200)"},
        {"the first visible window names the label",
         {with(opaqueByName, "kCGWindowBounds", windowBounds(10, 20)), opaqueByName}, "Universal Control (10x20)"},
        {"huge bounds do not overflow the label",
         {with(opaqueByName, "kCGWindowBounds", windowBounds(1e300, 2))},
         "Universal Control (9000000000000000000x2)"},
        {"a list that is not an array", json::Value{{"kCGWindowOwnerName", "Universal Control"}}, std::nullopt},
        {"an empty list", json::Value::array(), std::nullopt},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.what);
        Paths paths;
        paths.byPid = {{300, "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder"},
                       {812, kUcPath},
                       {900, kUcPath},
                       {901, std::string("/Sys\xff\xfe/CoreServices/UniversalControl.app/Contents/MacOS/UC\xc3")},
                       {902, std::string("/usr/bin/x") + '\0' + "/UniversalControl.app/Contents/MacOS/UC"},
                       {0, kUcPath}};
        const json::Value report =
            MacDisplayInspector::reportFrom({builtin(1, 1512, 982)}, 1, c.windows, paths.lookup());
        Labels expected{"Built-in Display (1512x982)"};
        if (c.ucLabel) expected.push_back(*c.ucLabel);
        EXPECT_EQ(labelsOf(report), expected);
        EXPECT_EQ(report.at("universalControlActive"), c.ucLabel.has_value());
        EXPECT_EQ(report.at("count"), c.ucLabel ? 2 : 1);
        EXPECT_EQ(report.at("ok"), !c.ucLabel);
    }
}

// One path lookup per window with an owner pid, none once the probe has its answer.
TEST(DisplayRules, ProbeAsksEachOwnerPathOnceAndStopsAtTheFirstHit) {
    json::Value windows = json::Value::array();
    windows.push_back({{"kCGWindowOwnerName", "Dock"}, {"kCGWindowOwnerPID", 10}});
    windows.push_back({{"kCGWindowOwnerPID", 11}, {"kCGWindowBounds", windowBounds(300, 200)}});
    windows.push_back({{"kCGWindowOwnerName", "NoPid"}});
    windows.push_back({{"kCGWindowOwnerPID", 12}, {"kCGWindowBounds", windowBounds(400, 300)}});
    windows.push_back({{"kCGWindowOwnerPID", 13}, {"kCGWindowBounds", windowBounds(500, 300)}});
    Paths paths;
    paths.byPid = {{10, "/System/Library/CoreServices/Dock.app/Contents/MacOS/Dock"},
                   {11, "/Applications/Safari.app/Contents/MacOS/Safari"},
                   {12, kUcPath},
                   {13, kUcPath}};
    const json::Value report = MacDisplayInspector::reportFrom({}, 0, windows, paths.lookup());
    EXPECT_EQ(paths.asked, (std::vector<int32_t>{10, 11, 12}));
    EXPECT_EQ(labelsOf(report), Labels{"Universal Control (400x300)"});
    // No display but Universal Control: the shared screen is a second one.
    EXPECT_EQ(report.at("count"), 2);
    EXPECT_EQ(report.at("onlineCount"), 0);
}

TEST(DisplayRules, CountTakesTheLargerOfOnlineAndFlags) {
    json::Value uc = json::Value::array(
        {{{"kCGWindowOwnerName", "Universal Control"}, {"kCGWindowBounds", windowBounds(300, 200)}}});
    Paths paths;
    // Three displays and Universal Control: still three, not four.
    const json::Value report = MacDisplayInspector::reportFrom(manyExternals(3), 3, uc, paths.lookup());
    EXPECT_EQ(report.at("count"), 3);
    EXPECT_EQ(report.at("universalControlActive"), true);
    EXPECT_EQ(report.at("labels").size(), 4u);
}

TEST(DisplayRules, ReportHasExactlyItsKeysWithTheirTypes) {
    Paths paths;
    const json::Value report =
        MacDisplayInspector::reportFrom({builtin(1, 1512, 982)}, 1, json::Value::array(), paths.lookup());
    std::vector<std::string> keys;
    for (const auto& [key, value] : report.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"activeCount", "count", "isMirrored", "labels", "ok", "onlineCount",
                                              "universalControlActive"}));
    EXPECT_TRUE(report.at("ok").is_boolean());
    EXPECT_TRUE(report.at("isMirrored").is_boolean());
    EXPECT_TRUE(report.at("universalControlActive").is_boolean());
    EXPECT_TRUE(report.at("count").is_number_integer());
    EXPECT_TRUE(report.at("onlineCount").is_number_integer());
    EXPECT_TRUE(report.at("activeCount").is_number_integer());
    EXPECT_TRUE(report.at("labels").is_array());
}

}  // namespace

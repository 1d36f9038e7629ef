#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/geometry.h"
#include "watchdog/overlay_finding.h"

// The watchdog's decisions over plain values: what a window description says, which windows
// are overlay candidates, how far a response escalates and which events report it. The tick
// and the response feed these from the platform; they touch nothing themselves.
namespace overlayrules {

inline constexpr int64_t kTickIntervalNanos = 200'000'000;
inline constexpr int64_t kTickLeewayNanos = 20'000'000;
inline constexpr int64_t kDisplayCheckEveryTicks = 5;
inline constexpr int64_t kDisplayViolationMinGapMs = 2000;  // strictly more than this
inline constexpr int64_t kOverlayReportMinGapMs = 1501;      // at least this
inline constexpr int kKillSignal = 9;

// A pid of a window description: a number with an integral value that fits 32 bits.
std::optional<int32_t> pidValue(const json::Value& value);

// A window list the tick can use: a list whose every element is a description (an object).
bool isListOfDescriptions(const json::Value& windowList);

// One window description with every key read the way the tick needs it.
struct WindowFacts {
    std::optional<int32_t> ownerPid;        // absent when missing or not a number
    std::optional<double> alpha;            // absent when missing or not a number
    platform::Rect bounds;                  // null when missing or unreadable
    int64_t layer = 0;                      // 0 when missing or not a number
    int64_t sharingState = 1;               // 1 when missing or not a number
    std::optional<std::string> ownerName;   // absent when missing or not text
};
WindowFacts readWindowFacts(const json::Value& description);

// Width and height as Quartz reports them (null rectangles have none; signs are dropped).
double rectWidth(const platform::Rect& r);
double rectHeight(const platform::Rect& r);

// Owner pid test: a window of no pid, pid 0 or below, the host or the sidecar itself is never
// an overlay.
bool isForeignOwner(std::optional<int32_t> ownerPid, int32_t hostPid, int32_t ownPid);
// A window at most 1% opaque is invisible; a missing alpha counts as visible.
bool isInvisible(std::optional<double> alpha);
// Full-size windows stay; a small one only when it floats or hides from capture and is more
// than one point in both directions.
bool passesSizeRule(const platform::Rect& bounds, int64_t layer, int64_t sharingState);
// Whether a window covers the host window. Unknown host bounds count as covered.
bool overlapsHost(const platform::Rect& window, const platform::Rect& host);
// A layer-0 window in front of the host window (smaller index) that covers it.
bool isLayerZeroFront(std::size_t index, std::size_t hostWindowIndex, bool overlap, int64_t layer);
bool isOverlayCandidate(int64_t layer, int64_t sharingState, bool active, bool layerZeroFront);
// Activation policy 1 (accessory) or 2 (prohibited).
bool isBackgroundPolicy(int activationPolicy);

// The system's screen-capture tools, by name, executable file name or bundle identifier.
bool isScreenCaptureTool(const std::string& localizedName, const std::string& executableName,
                         const std::string& bundleIdentifier);

// Display check: true only when the report's `ok` is the Boolean false.
bool isDisplayViolation(const json::Value& report);
// Whether a violation seen at nowMs may be reported after the last one at lastSentMs.
bool displayViolationDue(int64_t nowMs, int64_t lastSentMs);
json::Value displayViolationEvent(const json::Value& report);

// Whether the response goes on from hiding to terminating.
bool shouldEscalate(bool lsuiElement, bool captureExcluded, bool hidden, int64_t strikes);
// After the polite terminate: whether a forced terminate follows.
bool shouldForceTerminate(bool terminateAccepted, int64_t strikes, bool captureExcluded);

// Whether a report for a finding detected at detectedAtMs may leave after the last one.
bool overlayReportDue(int64_t detectedAtMs, int64_t lastReportMs);
std::string overlayReason(bool captureExcluded, bool lsuiElement, bool layerZeroFront);
// The event names of one report, in the order they are written.
std::vector<std::string> overlayEventNames(bool elevated, bool hidden, bool terminated, int64_t strikes);
json::Value overlayEvent(const std::string& name, const OverlayFinding& finding, bool escalated,
                         bool terminated);

// The test switch: development mode and the variable equal to "1" exactly.
bool testNoOverlayKillFrom(bool explicitDevMode, const std::optional<std::string>& variable);

}  // namespace overlayrules

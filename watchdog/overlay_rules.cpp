#include "watchdog/overlay_rules.h"

#include <cmath>
#include <limits>

#include "platform/window_list.h"

namespace overlayrules {

std::optional<int32_t> pidValue(const json::Value& value) {
    std::optional<int64_t> v = json::integralValue(value);
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(*v);
}

namespace {
std::optional<int64_t> integerMember(const json::Value& object, const char* key) {
    const json::Value* v = json::member(object, key);
    if (!v) return std::nullopt;
    return json::integralValue(*v);
}
}  // namespace

bool isListOfDescriptions(const json::Value& windowList) {
    if (!windowList.is_array()) return false;
    for (const json::Value& element : windowList)
        if (!element.is_object()) return false;
    return true;
}

WindowFacts readWindowFacts(const json::Value& description) {
    namespace wk = platform::windowkey;
    WindowFacts f;
    if (!description.is_object()) {
        f.bounds = platform::Rect::null();
        return f;
    }
    if (const json::Value* pid = json::member(description, wk::kOwnerPID)) f.ownerPid = pidValue(*pid);
    if (const json::Value* alpha = json::member(description, wk::kAlpha); alpha && alpha->is_number())
        f.alpha = alpha->get<double>();
    const json::Value* bounds = json::member(description, wk::kBounds);
    std::optional<platform::Rect> rect = bounds ? platform::rectFromDictionary(*bounds) : std::nullopt;
    f.bounds = rect ? *rect : platform::Rect::null();
    f.layer = integerMember(description, wk::kLayer).value_or(0);
    f.sharingState = integerMember(description, wk::kSharingState).value_or(1);
    f.ownerName = json::stringMember(description, wk::kOwnerName);
    return f;
}

double rectWidth(const platform::Rect& r) { return r.isNull ? 0 : std::fabs(r.width); }
double rectHeight(const platform::Rect& r) { return r.isNull ? 0 : std::fabs(r.height); }

bool isForeignOwner(std::optional<int32_t> ownerPid, int32_t hostPid, int32_t ownPid) {
    return ownerPid && *ownerPid > 0 && *ownerPid != hostPid && *ownerPid != ownPid;
}

bool isInvisible(std::optional<double> alpha) { return alpha && *alpha <= 0.01; }

bool passesSizeRule(const platform::Rect& bounds, int64_t layer, int64_t sharingState) {
    double w = rectWidth(bounds), h = rectHeight(bounds);
    if (w >= 20 && h >= 20) return true;
    return (sharingState == 0 || layer > 0) && w > 1 && h > 1;
}

bool overlapsHost(const platform::Rect& window, const platform::Rect& host) {
    if (host.isNull) return true;
    if (window.isNull) return false;
    if (!(rectWidth(window) > 0 && rectHeight(window) > 0 && rectWidth(host) > 0 && rectHeight(host) > 0))
        return false;
    return window.intersects(host);
}

bool isLayerZeroFront(std::size_t index, std::size_t hostWindowIndex, bool overlap, int64_t layer) {
    return index < hostWindowIndex && overlap && layer == 0;
}

bool isOverlayCandidate(int64_t layer, int64_t sharingState, bool active, bool layerZeroFront) {
    return layer > 0 || sharingState == 0 || active || layerZeroFront;
}

bool isBackgroundPolicy(int activationPolicy) { return activationPolicy == 1 || activationPolicy == 2; }

bool isScreenCaptureTool(const std::string& localizedName, const std::string& executableName,
                         const std::string& bundleIdentifier) {
    auto isToolName = [](const std::string& s) { return s == "screencaptureui" || s == "Screenshot"; };
    return isToolName(localizedName) || isToolName(executableName) ||
           bundleIdentifier == "com.apple.screencaptureui" || bundleIdentifier == "com.apple.screenshot.launcher";
}

bool isDisplayViolation(const json::Value& report) {
    std::optional<bool> ok = report.is_object() ? json::boolMember(report, "ok") : std::nullopt;
    return ok.has_value() && !*ok;
}

bool displayViolationDue(int64_t nowMs, int64_t lastSentMs) {
    return nowMs - lastSentMs > kDisplayViolationMinGapMs;
}

json::Value displayViolationEvent(const json::Value& report) {
    auto copy = [&](const char* key, json::Value fallback) {
        const json::Value* v = report.is_object() ? json::member(report, key) : nullptr;
        return v ? *v : fallback;
    };
    json::Value event = json::Value::object();
    event["event"] = "display_violation";
    event["type"] = "display_violation";
    event["count"] = copy("count", 0);
    event["onlineCount"] = copy("onlineCount", 0);
    event["activeCount"] = copy("activeCount", 0);
    event["isMirrored"] = copy("isMirrored", false);
    event["universalControlActive"] = copy("universalControlActive", false);
    event["labels"] = copy("labels", json::Value::array());
    return event;
}

bool shouldEscalate(bool lsuiElement, bool captureExcluded, bool hidden, int64_t strikes) {
    return lsuiElement || captureExcluded || !hidden || strikes >= 2;
}

bool shouldForceTerminate(bool terminateAccepted, int64_t strikes, bool captureExcluded) {
    return !terminateAccepted || strikes >= 3 || captureExcluded;
}

bool overlayReportDue(int64_t detectedAtMs, int64_t lastReportMs) {
    return detectedAtMs - lastReportMs >= kOverlayReportMinGapMs;
}

std::string overlayReason(bool captureExcluded, bool lsuiElement, bool layerZeroFront) {
    if (captureExcluded) return "capture_excluded_overlay";
    if (lsuiElement) return "lsui_element_overlay";
    if (layerZeroFront) return "layer_zero_front_overlay";
    return "floating_overlay";
}

std::vector<std::string> overlayEventNames(bool elevated, bool hidden, bool terminated, int64_t strikes) {
    if (elevated && !terminated) return {"elevated_overlay_detected"};
    if (strikes < 3 && (hidden || terminated)) return {"overlay_blocked"};
    if (strikes >= 3) return {"overlay_blocked_failed", "overlay_persistent"};
    return {"overlay_blocked_failed"};
}

json::Value overlayEvent(const std::string& name, const OverlayFinding& finding, bool escalated,
                         bool terminated) {
    json::Value e = json::Value::object();
    e["event"] = name;
    e["type"] = name;
    e["owner"] = finding.ownerName;
    e["pid"] = finding.pid;
    e["layer"] = finding.layer;
    e["reason"] = overlayReason(finding.captureExcluded, finding.lsuiElement, finding.layerZeroFront);
    if (name != "overlay_persistent") {
        e["sharingState"] = finding.sharingState;
        e["signingId"] = finding.signInfo.signingId;
    }
    if (name == "overlay_blocked") {
        e["escalated"] = escalated;
        e["terminated"] = terminated;
    }
    if (name == "overlay_blocked_failed" || name == "overlay_persistent") e["strikes"] = finding.strikes;
    return e;
}

bool testNoOverlayKillFrom(bool explicitDevMode, const std::optional<std::string>& variable) {
    return explicitDevMode && variable.has_value() && *variable == "1";
}

}  // namespace overlayrules

#pragma once
#include <optional>
#include <nlohmann/json.hpp>

namespace platform {

// Window description keys of CGWindowListCopyWindowInfo.
namespace windowkey {
inline constexpr const char* kOwnerPID = "kCGWindowOwnerPID";
inline constexpr const char* kOwnerName = "kCGWindowOwnerName";
inline constexpr const char* kBounds = "kCGWindowBounds";
inline constexpr const char* kAlpha = "kCGWindowAlpha";
inline constexpr const char* kLayer = "kCGWindowLayer";
inline constexpr const char* kSharingState = "kCGWindowSharingState";
inline constexpr const char* kNumber = "kCGWindowNumber";
}  // namespace windowkey

// CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements,
// kCGNullWindowID): the descriptions front to back, or nullopt ("nothing"). The value is
// whatever the window server gave: callers check that it is a list of objects and that
// each key has the type they need (any key may be missing or of another type).
class WindowList {
public:
    virtual ~WindowList() = default;
    virtual std::optional<nlohmann::json> copyOnScreenWindowInfo() = 0;
};

}  // namespace platform

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Packaged or development: where the sidecar runs decides which inputs it honours.
namespace AsarAttestation {

// Marks a path inside an application bundle.
inline constexpr std::string_view kBundleContentsMarker = ".app/Contents/";

// True also when the sidecar cannot read its own executable path.
bool isPackagedEnvironment();
// Not packaged and "--dev-mode" among the process arguments. Computed anew at every call.
bool isExplicitDevMode();
// The sidecar's own executable, symbolic links resolved; "" when the system cannot give it.
std::string getExecutablePath();
std::string canonicalRealPath(const std::string& path);

}  // namespace AsarAttestation

// Executable path of any process, or nullopt (pid <= 0, unreadable).
std::optional<std::string> getProcessExecutablePath(int32_t pid);

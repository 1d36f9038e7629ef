#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Environment classification and the host invocation guard.
namespace AsarAttestation {

struct HostInvocation {
    std::optional<std::vector<std::string>> args;  // default: the process arguments
    std::optional<int32_t> parentPid;              // default: getppid()
    std::optional<std::string> parentExePath;      // default: looked up from parentPid when needed
    std::optional<std::string> selfExePath;        // default: getExecutablePath()
    std::optional<bool> stdinIsTty;                // default: isatty(0)
    std::optional<bool> stdoutIsTty;               // default: isatty(1)
    std::optional<bool> packagedOverride;          // default: isPackagedEnvironment()
};

bool isAuthorizedHostInvocation(const HostInvocation& inputs = {});
bool isPackagedEnvironment();
// Not packaged and "--dev-mode" among the process arguments. Computed anew at every call.
bool isExplicitDevMode();
bool isAllowedPackagedHostExecutable(const std::optional<std::string>& parentPath,
                                     const std::optional<std::string>& selfExePath = std::nullopt);
bool isBlockedParentProcessName(const std::optional<std::string>& path);
std::string getExecutablePath();
std::string canonicalRealPath(const std::string& path);

}  // namespace AsarAttestation

// Executable path of any process, or nullopt (pid <= 0, unreadable).
std::optional<std::string> getProcessExecutablePath(int32_t pid);

// Path text operations with Foundation's meanings.
namespace pathtext {
std::string lastComponent(const std::string& path);
std::string deletingLastComponent(const std::string& path);
std::string deletingExtension(const std::string& name);
std::string appendingComponent(const std::string& path, const std::string& component);
// URL.standardized: "." and ".." removed lexically, no links resolved, no trailing slash.
std::string standardized(const std::string& path);
}  // namespace pathtext

#include "ipc/host_guard.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "ipc/text.h"
#include "platform/services.h"

namespace {

constexpr std::size_t kOwnPathBufferSize = 1024;
constexpr std::size_t kOtherPathBufferSize = 4096;

// Shells, interpreters, terminals and launchers: never a host of the sidecar.
constexpr std::array<std::string_view, 31> kBlockedParentNames = {
    "sh",      "bash",       "zsh",     "csh",    "tcsh",     "fish",     "ksh",    "dash",
    "python",  "pythonw",    "python2", "python3", "perl",    "ruby",     "php",    "osascript",
    "curl",    "wget",       "swift",   "expect", "tclsh",    "awk",      "terminal", "iterm2",
    "script",  "launchctl",  "launchd", "cmd",    "powershell", "pwsh",   "explorer",
};

constexpr std::array<std::string_view, 3> kAllowedHostNames = {
    "korven zel browser",
    "electron",
    "korven-zel-browser",
};

constexpr std::string_view kBundleContentsMarker = ".app/Contents/";
constexpr std::string_view kBundleMacOSMarker = ".app/Contents/MacOS/";
constexpr std::string_view kDevelopmentElectronMarker = "/node_modules/electron/";
constexpr std::array<std::string_view, 3> kArchiveProbes = {
    "../app.asar",
    "../Resources/app.asar",
    "../../Resources/app.asar",
};

template <std::size_t N>
bool isOneOf(const std::string& name, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), std::string_view(name)) != names.end();
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Offset of the first occurrence of an ASCII marker, ignoring ASCII case. Bytes of other
// characters never equal an ASCII byte, so offsets stay those of the original text.
std::optional<std::size_t> findIgnoringCase(std::string_view haystack, std::string_view marker) {
    if (marker.size() > haystack.size()) return std::nullopt;
    for (std::size_t start = 0; start + marker.size() <= haystack.size(); ++start) {
        bool match = true;
        for (std::size_t i = 0; i < marker.size(); ++i) {
            if (asciiLower(haystack[start + i]) != asciiLower(marker[i])) {
                match = false;
                break;
            }
        }
        if (match) return start;
    }
    return std::nullopt;
}

bool containsArgument(const std::vector<std::string>& args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

// The executable name as the name lists hold it: last component, extension removed, lower case.
std::string comparableExecutableName(const std::string& path) {
    return text::lowercased(pathtext::deletingExtension(pathtext::lastComponent(path)));
}

}  // namespace

namespace pathtext {

namespace {
// Runs of "/" collapsed, a trailing "/" removed (the root stays "/").
std::string fixingSlashes(const std::string& path) {
    std::string fixed;
    fixed.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !fixed.empty() && fixed.back() == '/') continue;
        fixed.push_back(c);
    }
    if (fixed.size() > 1 && fixed.back() == '/') fixed.pop_back();
    return fixed;
}

std::size_t startOfLastComponent(const std::string& fixed) {
    const std::size_t slash = fixed.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// Start of the extension (after the dot) in the last component, or npos: a leading dot
// and the component ".." are not extensions.
std::size_t startOfExtension(const std::string& fixed) {
    const std::size_t componentStart = startOfLastComponent(fixed);
    const std::size_t dot = fixed.rfind('.');
    if (dot == std::string::npos || dot < componentStart) return std::string::npos;
    if (dot == componentStart) return std::string::npos;
    if (dot + 1 == fixed.size() && dot == componentStart + 1 && fixed[componentStart] == '.') {
        return std::string::npos;
    }
    return dot + 1;
}
}  // namespace

std::string lastComponent(const std::string& path) {
    const std::string fixed = fixingSlashes(path);
    if (fixed.size() <= 1) return fixed;
    return fixed.substr(startOfLastComponent(fixed));
}

std::string deletingLastComponent(const std::string& path) {
    const std::string fixed = fixingSlashes(path);
    if (fixed.empty() || fixed == "/") return fixed;
    const std::size_t start = startOfLastComponent(fixed);
    if (start == 0) return "";
    if (start == 1) return "/";
    return fixed.substr(0, start - 1);
}

std::string deletingExtension(const std::string& name) {
    const std::string fixed = fixingSlashes(name);
    if (fixed.empty() || fixed == "/") return fixed;
    const std::size_t extension = startOfExtension(fixed);
    if (extension == std::string::npos) return fixed;
    return fixed.substr(0, extension - 1);
}

std::string appendingComponent(const std::string& path, const std::string& component) {
    if (component.empty()) return path;
    if (path.empty()) return component;
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::size_t skip = 0;
    while (skip < component.size() && component[skip] == '/') ++skip;
    if (base == "/") return "/" + component.substr(skip);
    return base + "/" + component.substr(skip);
}

std::string standardized(const std::string& path) {
    if (path.empty()) return path;
    const bool absolute = path.front() == '/';
    std::vector<std::string> kept;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        const std::string component = path.substr(start, end - start);
        if (component.empty() || component == ".") {
            // nothing
        } else if (component == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!absolute) {
                kept.push_back(component);  // a relative path keeps what it cannot climb
            }
        } else {
            kept.push_back(component);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) result += '/';
        result += kept[i];
    }
    if (result.empty()) return ".";
    return result;
}

}  // namespace pathtext

std::optional<std::string> getProcessExecutablePath(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    std::optional<std::string> path = platform::process().executablePathOfPid(pid, kOtherPathBufferSize);
    if (!path) return std::nullopt;
    const std::size_t nul = path->find('\0');
    if (nul != std::string::npos) path->resize(nul);
    return path;
}

namespace AsarAttestation {

std::string canonicalRealPath(const std::string& path) {
    if (std::optional<std::string> real = platform::files().realPath(path)) return *real;
    return pathtext::standardized(platform::files().resolveSymlinks(path));
}

std::string getExecutablePath() {
    std::string path;
    if (std::optional<std::string> own = platform::process().ownExecutablePath(kOwnPathBufferSize)) {
        path = *own;
    } else {
        const std::vector<std::string>& args = platform::processArguments();
        path = args.empty() ? std::string() : args.front();
    }
    const std::size_t nul = path.find('\0');
    if (nul != std::string::npos) path.resize(nul);
    if (path.empty() || path.front() != '/') {
        const std::optional<std::string> cwd = platform::files().currentDirectory();
        if (cwd) path = pathtext::appendingComponent(*cwd, path);
    }
    return platform::files().resolveSymlinks(path);
}

bool isBlockedParentProcessName(const std::optional<std::string>& path) {
    if (!path) return false;
    const std::string trimmed = text::trimWhitespaceAndNewlines(*path);
    if (trimmed.empty()) return false;
    return isOneOf(comparableExecutableName(trimmed), kBlockedParentNames);
}

bool isAllowedPackagedHostExecutable(const std::optional<std::string>& parentPath,
                                     const std::optional<std::string>& selfExePath) {
    if (!parentPath) return false;
    const std::string trimmed = text::trimWhitespaceAndNewlines(*parentPath);
    if (trimmed.empty()) return false;
    if (isBlockedParentProcessName(trimmed)) return false;

    const std::string parent = canonicalRealPath(trimmed);
    if (pathtext::lastComponent(pathtext::deletingLastComponent(parent)) != "MacOS") return false;
    const std::optional<std::size_t> hostMarker = findIgnoringCase(parent, kBundleMacOSMarker);
    if (!hostMarker) return false;
    const std::string hostPrefix = parent.substr(0, *hostMarker);
    if (!isOneOf(comparableExecutableName(parent), kAllowedHostNames)) return false;

    const std::string self = canonicalRealPath(selfExePath ? *selfExePath : getExecutablePath());
    const std::optional<std::size_t> ownMarker = findIgnoringCase(self, kBundleContentsMarker);
    if (!ownMarker) return false;
    const std::string ownPrefix = self.substr(0, *ownMarker);

    return text::lowercased(hostPrefix) == text::lowercased(ownPrefix);
}

bool isPackagedEnvironment() {
    const std::string self = getExecutablePath();
    if (text::contains(self, kBundleContentsMarker)) return true;

    const std::string directory = pathtext::deletingLastComponent(self);
    for (std::string_view probe : kArchiveProbes) {
        const std::string candidate = pathtext::standardized(pathtext::appendingComponent(directory, std::string(probe)));
        if (platform::files().exists(candidate)) return true;
    }

    const std::optional<std::string> parent = getProcessExecutablePath(platform::process().parentPid());
    if (!parent) return false;
    return text::contains(*parent, kBundleContentsMarker) && !text::contains(*parent, kDevelopmentElectronMarker);
}

bool isExplicitDevMode() {
    return platform::processArgumentsContain("--dev-mode") && !isPackagedEnvironment();
}

bool isAuthorizedHostInvocation(const HostInvocation& inputs) {
    const std::vector<std::string>& args = inputs.args ? *inputs.args : platform::processArguments();
    if (!containsArgument(args, "--electron-ipc")) return false;

    const bool packaged = inputs.packagedOverride ? *inputs.packagedOverride : isPackagedEnvironment();
    const auto stdinIsTty = [&] { return inputs.stdinIsTty ? *inputs.stdinIsTty : platform::process().isTerminal(0); };
    const auto stdoutIsTty = [&] { return inputs.stdoutIsTty ? *inputs.stdoutIsTty : platform::process().isTerminal(1); };
    const auto parentPid = [&] { return inputs.parentPid ? *inputs.parentPid : platform::process().parentPid(); };
    const auto parentPath = [&] {
        return inputs.parentExePath ? inputs.parentExePath : getProcessExecutablePath(parentPid());
    };

    if (packaged) {
        if (stdinIsTty() || stdoutIsTty() || parentPid() < 2) return false;
        return isAllowedPackagedHostExecutable(parentPath(), inputs.selfExePath);
    }
    if (containsArgument(args, "--dev-mode")) return true;
    if (stdinIsTty() || stdoutIsTty()) return false;
    return !isBlockedParentProcessName(parentPath());
}

}  // namespace AsarAttestation

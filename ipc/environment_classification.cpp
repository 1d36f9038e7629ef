#include "ipc/environment_classification.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "common/path_text.h"
#include "common/text.h"
#include "platform/services.h"

namespace {

constexpr std::size_t kOtherPathBufferSize = 4096;

constexpr std::string_view kDevelopmentElectronMarker = "/node_modules/electron/";

// Where an archive beside a development binary sits.
constexpr std::array<std::string_view, 3> kArchiveProbes = {
    "../app.asar",
    "../Resources/app.asar",
    "../../Resources/app.asar",
};

}  // namespace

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
    // No fallback to argv[0]: the launcher chooses it, and a path it names could classify and
    // be hashed as any file it likes.
    std::string path = platform::process().ownExecutablePath().value_or("");
    const std::size_t nul = path.find('\0');
    if (nul != std::string::npos) path.resize(nul);
    if (path.empty()) return path;
    if (path.front() != '/') {
        const std::optional<std::string> cwd = platform::files().currentDirectory();
        if (cwd) path = pathtext::appendingComponent(*cwd, path);
    }
    return platform::files().resolveSymlinks(path);
}

bool isPackagedEnvironment() {
    const std::string self = getExecutablePath();
    // A sidecar that cannot tell where it runs honours no development input.
    if (self.empty()) return true;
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

}  // namespace AsarAttestation

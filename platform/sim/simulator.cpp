#include "platform/sim/simulator.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/services.h"
#include "platform/sim/control_channel.h"
#include "platform/sim/scenario.h"
#include "platform/sim/simulated_desktop.h"
#include "platform/stdio.h"

namespace platform::sim {

namespace {

[[noreturn]] void refuse(const std::string& message) {
    platform::writeStandardError("[KORVEN Simulator] " + message + "\n");
    platform::exitProcess(1);
}

std::optional<std::string> nonEmpty(const char* name) {
    auto value = platform::environment().get(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// A scenario describes one desktop; anything larger is not one (and a file that never ends
// must not take the process's memory with it).
constexpr std::size_t kMaxScenarioBytes = 16u << 20;

std::string readScenarioFile(const std::string& path) {
    std::unique_ptr<FileReader> reader = platform::files().openForReading(path);
    if (!reader) refuse("cannot read the scenario file " + path + " (a regular file is expected)");
    std::string text;
    std::vector<unsigned char> chunk(64 * 1024);
    for (;;) {
        const long n = reader->read(chunk.data(), chunk.size());
        if (n < 0) refuse("cannot read the scenario file " + path);
        if (n == 0) return text;
        if (text.size() + static_cast<std::size_t>(n) > kMaxScenarioBytes)
            refuse("scenario file " + path + " is larger than " + std::to_string(kMaxScenarioBytes >> 20) + " MiB");
        text.append(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(n));
    }
}

}  // namespace

bool installFromEnvironmentIfAllowed(const std::function<bool()>& isDevelopmentRun) {
    const auto scenario = nonEmpty(kScenarioVariable);
    const auto control = nonEmpty(kControlVariable);
    if (!scenario && !control) return false;
    // Decided on the real backend, before anything is simulated.
    if (!isDevelopmentRun()) return false;

    auto* desktop = new SimulatedDesktop();  // lives as long as the process
    if (scenario) {
        const std::string text = readScenarioFile(*scenario);
        if (auto error = applyScenarioText(*desktop, text)) refuse("scenario " + *scenario + ": " + *error);
    }
    desktop->install();
    if (control) {
        if (auto error = startControlChannel(*desktop, *control)) refuse(*error);
    }
    return true;
}

}  // namespace platform::sim

#include "platform/sim/simulator.h"

#include <string>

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

}  // namespace

bool installFromEnvironmentIfAllowed(const std::function<bool()>& isDevelopmentRun) {
    const auto scenario = nonEmpty(kScenarioVariable);
    const auto control = nonEmpty(kControlVariable);
    if (!scenario && !control) return false;
    // Decided on the real backend, before anything is simulated.
    if (!isDevelopmentRun()) return false;

    auto* desktop = new SimulatedDesktop();  // lives as long as the process
    if (scenario) {
        const auto text = platform::files().readWholeFile(*scenario);
        if (!text) refuse("cannot read the scenario file " + *scenario);
        if (auto error = applyScenarioText(*desktop, *text)) refuse("scenario " + *scenario + ": " + *error);
    }
    desktop->install();
    if (control) {
        if (auto error = startControlChannel(*desktop, *control)) refuse(*error);
    }
    return true;
}

}  // namespace platform::sim

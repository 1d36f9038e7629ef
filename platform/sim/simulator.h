#pragma once
#include <functional>

// Development builds only: switches the platform to the simulated desktop when asked to.
namespace platform::sim {

// Environment variables read (only in explicit development mode: not packaged and
// "--dev-mode" among the arguments; a packaged sidecar ignores them):
inline constexpr const char* kScenarioVariable = "KORVEN_SIM_SCENARIO";  // scenario file path
inline constexpr const char* kControlVariable = "KORVEN_SIM_CONTROL";    // control socket path

// Called by main right after the native backend is installed and the process arguments are
// set. When either variable is set and `isDevelopmentRun` (asked on the native backend, so
// the caller's classification decides, not the simulation) answers true, loads the scenario,
// installs the simulated desktop and starts the control channel; returns true then. A
// scenario or socket that cannot be used (a scenario that is not a regular file of at most
// 16 MiB, a socket another process answers on) ends the process: a message on standard
// error, exit status 1. Returns false (and changes nothing) otherwise.
bool installFromEnvironmentIfAllowed(const std::function<bool()>& isDevelopmentRun);

}  // namespace platform::sim

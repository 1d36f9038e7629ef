#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/sim/simulated_desktop.h"
#include "platform/sim/simulated_event.h"

// The scenario format: a JSON object describing the simulated desktop, section by section
// (docs/simulator.md). The reader is strict: an unknown key, a value of the wrong type or
// out of range, or a duplicate pid rejects the whole description with a message that names
// the place ("applications[1].pid: ..."), and nothing is changed.
namespace platform::sim {

// Applies the sections present in `description` (each replaces that part of the desktop;
// fields missing inside a section take their defaults). Returns the error, or nullopt.
std::optional<std::string> applyDesktopDescription(SimulatedDesktop& desktop, const nlohmann::json& description);

// A scenario file's text: one JSON object in the format above.
std::optional<std::string> applyScenarioText(SimulatedDesktop& desktop, std::string_view text);

// Readers shared with the control channel. Each returns the error, or nullopt and fills `out`.
std::optional<std::string> readApplication(const nlohmann::json& value, const std::string& where,
                                           ApplicationSpec& out);
std::optional<std::string> readProcess(const nlohmann::json& value, const std::string& where, ProcessSpec& out);
std::optional<std::string> readCodeSigning(const nlohmann::json& value, const std::string& where,
                                           CodeSigningSpec& out);
// An application as readApplication reads it, with effectiveUid, signingIdentifier,
// teamIdentifier, anchorApple, windows (a list of objects) and windowIndex besides.
std::optional<std::string> readLaunch(const nlohmann::json& value, const std::string& where, LaunchSpec& out);
// A key event: {"type": "down"|"up"|"flags"|"system"|number, "keyCode", "flags" (number or
// list of modifier names), "sourcePid", "sourceUserData", "sourceStateId", "text" (UTF-8 or a
// list of UTF-16 units), "subtype", "data1"}. `extraKeys` are accepted and ignored.
std::optional<std::string> readEvent(const nlohmann::json& value, const std::string& where, SimulatedEvent& out,
                                     std::initializer_list<const char*> extraKeys = {});

// Parses one JSON value, with the parser's message on failure.
std::optional<nlohmann::json> parseJson(std::string_view text, std::string* error);

}  // namespace platform::sim

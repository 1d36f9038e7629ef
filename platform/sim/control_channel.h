#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/sim/simulated_desktop.h"

// The control channel of the simulated desktop: JSON lines over a Unix stream socket, one
// request per line and one reply line per request (docs/simulator.md lists the requests).
// Replies to requests that cause work (key events, clock moves) are written only once that
// work has finished, so the channel is served on a thread of its own, never on a dispatch
// queue.
namespace platform::sim {

// Answers one request line. Never throws; malformed input gets {"ok": false, "error": ...}.
nlohmann::json handleControlRequest(SimulatedDesktop& desktop, std::string_view line);

// One reply as it goes on the wire: compact JSON and a line feed (invalid UTF-8 replaced).
std::string controlReplyLine(const nlohmann::json& reply);

// Listens on `socketPath` and serves one client at a time on a detached thread for the rest
// of the process. A stale socket there (nobody answers) is replaced; a live one, or any other
// file, is not. The socket is created owner-only, and a client of another user is refused.
// Returns the error when the socket cannot be set up.
std::optional<std::string> startControlChannel(SimulatedDesktop& desktop, const std::string& socketPath);

}  // namespace platform::sim

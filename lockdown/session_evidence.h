#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

// What the sidecar reported during a lockdown session, kept so that an exam server can check
// what the host forwarded: a hash chain over the exact text of every evidence line written
// while the session was open, and a count per event name.
//
// Sessions follow the lines themselves, so that a host reading the output draws the same
// boundaries: a session opens right after a successful lockdown_started line whose sessionId
// differs from the open one's, and closes right after a lockdown_stopped line or a
// lockdown_started line with hookActive false. While one is open, each evidence line is
// chained (chain = SHA-256(previous chain ‖ line), starting from 32 zero bytes) and counted.
namespace session {

struct Snapshot {
    bool exists = false;  // a session was opened in this process
    std::string sessionId;
    uint64_t number = 0;  // sessions opened so far, this one included
    int64_t startedAt = 0;  // seconds since 1970
    std::optional<int64_t> endedAt;
    std::string policySha256;
    bool active = false;
    bool paused = false;  // the session's last hook_paused was not followed by a hook_resumed
    std::map<std::string, uint64_t> counts;
    uint64_t events = 0;
    std::string chainHex;  // 64 lowercase hex digits
};

// The event names whose lines are evidence.
bool isEvidenceEvent(std::string_view event);

// Starts recording: becomes the output's line observer. Called once at start-up.
void install();
Snapshot snapshot();

// 32 lowercase hex digits of fresh randomness naming a new session.
std::string newSessionId();

// What the observer does with one line; exposed for tests that feed lines directly.
void observeLine(const json::Value& object, const std::string& line);
void resetForTesting();

}  // namespace session

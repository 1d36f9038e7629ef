#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

// The per-exam configuration a host hands to start_lockdown: applications that must not run,
// applications whose windows may float over the exam, shortcuts to let through or to add, and
// the pasteboard. Parsed and checked in full before anything starts; what comes out is plain
// data the key filter and the watchdog read.
namespace lockdown {

// All fields given must match. Bundle identifiers compare without ASCII case (as Launch
// Services treats them); the team is proved by the code signature, the other fields are what
// the application says of itself.
struct AppMatcher {
    std::optional<std::string> bundleId;
    std::optional<std::string> executable;  // the executable's file name
    std::optional<std::string> teamId;      // 10 characters A-Z 0-9
    std::optional<std::string> pathPrefix;  // absolute; the path itself or a folder above it
};

// An application as a matcher sees it; empty texts are unknown.
struct AppFacts {
    std::string bundleId;
    std::string executablePath;
    std::string bundlePath;
};

// A shortcut the policy adds to the blocking table.
struct ExtraShortcut {
    int64_t keyCode = 0;
    uint64_t required = 0;  // modifier flag bits that must all be held
    std::string key;        // canonical text, as key_blocked reports it
};

struct ExamPolicy {
    std::vector<AppMatcher> prohibitedApps;
    bool terminateRunning = false;  // onRunning "terminate" (else "refuse")
    std::vector<AppMatcher> permittedApps;
    // Signing identifiers of the built-in assistive tools the policy switched on (Apple-signed).
    std::vector<std::string> assistiveSigningIds;
    uint64_t allowedRows = 0;  // bit i: row i of shortcutRules() lets its key through
    bool allowMenu = false;    // NX_MENU
    bool allowFnFn = false;    // "Fn+Fn (Dictation)"
    bool allowGlobe = false;   // "Globe"
    std::vector<ExtraShortcut> extraBlocks;
    bool clearClipboardOnStart = false;
    bool clearClipboardOnStop = false;

    json::Value canonical;  // every field, defaults filled in, as reported back to the host
    std::string sha256;     // of json::write(canonical), lowercase hex

    bool isAssistiveSigningId(std::string_view signingId) const;
};

struct PolicyParse {
    std::shared_ptr<const ExamPolicy> policy;  // null when refused
    std::string field;                         // the first bad field, e.g. "policy.keys.allow[1]"
    std::string problem;                       // what is wrong with it (English)
};

// nullptr or JSON null: the default policy (today's lockdown, nothing added).
PolicyParse parseExamPolicy(const json::Value* policy);
std::shared_ptr<const ExamPolicy> defaultExamPolicy();

// The names keys.allow accepts, in table order, and the built-in assistive tools.
std::vector<std::string> allowableKeyNames();
struct AssistiveTool {
    const char* name;
    const char* signingId;
    const char* what;
};
std::vector<AssistiveTool> assistiveTools();

// The first matcher field (bundleId, executable, teamId, pathPrefix) of the first matcher
// that the application satisfies, or nullptr. `signedByTeam` is asked only when every other
// field of a matcher already matched.
const char* matchApplication(const std::vector<AppMatcher>& matchers, const AppFacts& app,
                             const std::function<bool(const std::string& teamId)>& signedByTeam);

// The requirement a team's signature must satisfy (the team id was checked to be 10
// characters A-Z 0-9, so nothing in it can change the requirement's meaning).
std::string teamRequirement(const std::string& teamId);

}  // namespace lockdown

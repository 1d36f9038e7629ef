/*
 * Turns JSON into settings and actions for the simulated desktop: whole descriptions of its state,
 * and single applications, processes, code signing entries, launches and events. A description is
 * first read in full into a Patch, then its uptime is compared with the desktop's present one, and
 * only then do the setters run, so a reading error leaves the desktop as it was. The readers
 * report a problem by throwing Bad with the path of the offending value; guarded at the entry
 * points catches it and hands back the text. An empty optional as the result of an entry point
 * that applies or reads a value means success.
 */
#include "platform/sim/scenario.h"

#include <cmath>
#include <limits>
#include <set>

namespace platform::sim {

using nlohmann::json;

namespace {

// Raised inside this file only; every entry point turns it into an error text.
struct Bad {
    // Finished text, path included. Bad does not derive from std::exception, so guarded needs a
    // handler of its own for it and can pass the text on without a prefix.
    std::string message;
};

// Being noreturn lets callers go on after a failed check without an else, as readInt does when it
// dereferences its optional on the next line.
[[noreturn]] void fail(const std::string& where, const std::string& what) { throw Bad{where + ": " + what}; }

// These two build the path shown in error texts, one step per nesting level: at("applications", 2)
// gives "applications[2]", and at() of that with "pid" gives "applications[2].pid". An empty path
// stands for the top level, which therefore gets no leading dot.
std::string at(const std::string& where, const char* key) { return where.empty() ? key : where + "." + key; }
std::string at(const std::string& where, std::size_t index) { return where + "[" + std::to_string(index) + "]"; }

// Worded to follow "got " in a message. The default case covers the three numeric kinds of the
// library (signed, unsigned and floating point), so 2.5 where an integer is needed reads "expected
// an integer, got a number".
const char* typeName(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "a list";
        case json::value_t::object: return "an object";
        case json::value_t::binary: return "binary data";
        case json::value_t::discarded: return "nothing";
        default: return "a number";
    }
}

// Refuses keys outside both lists, so a misspelt key is an error instead of a setting silently
// left at its default. A new key has to be added to the caller's list as well as read there.
// `extra` lets a caller admit keys that it reads itself, as parseLaunch does on top of
// parseApplication.
void requireObject(const json& v, const std::string& where, std::initializer_list<const char*> allowed,
                   std::initializer_list<const char*> extra = {}) {
    // The top level has an empty path, so it is called "scenario" here; a list handed in as the
    // whole description gives "scenario: expected an object, got a list".
    if (!v.is_object()) fail(where.empty() ? "scenario" : where, std::string("expected an object, got ") + typeName(v));
    for (auto it = v.begin(); it != v.end(); ++it) {
        bool known = false;
        for (const char* k : allowed) known = known || it.key() == k;
        for (const char* k : extra) known = known || it.key() == k;
        if (!known) fail(at(where, it.key().c_str()), "unknown key");
    }
}

// The pointer leads into `obj` and is valid only as long as that lives unchanged. A key present
// with the value null gives a pointer to a JSON null, not nullptr; the readers rely on that
// difference.
const json* find(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Whole numbers written as floating point count as integers: 5.0 and 5e0 give 5, while 5.5 gives
// nullopt.
std::optional<int64_t> integral(const json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The bounds lie just inside the int64_t range (about 9.22e18), because casting a double
        // outside that range is undefined behaviour.
        if (std::isfinite(d) && std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// Both ends of the range are allowed. Callers that narrow the result afterwards depend on `lo` and
// `hi` to make their cast lossless.
int64_t readInt(const json& v, const std::string& where, int64_t lo, int64_t hi) {
    auto i = integral(v);
    if (!i) fail(where, std::string("expected an integer, got ") + typeName(v));
    if (*i < lo || *i > hi) fail(where, "out of range " + std::to_string(lo) + ".." + std::to_string(hi));
    return *i;
}

// There is no conversion from 0, 1 or "true"; null is refused too.
bool readBool(const json& v, const std::string& where) {
    if (!v.is_boolean()) fail(where, std::string("expected true or false, got ") + typeName(v));
    return v.get<bool>();
}

std::string readString(const json& v, const std::string& where) {
    if (!v.is_string()) fail(where, std::string("expected a string, got ") + typeName(v));
    return v.get<std::string>();
}

// Takes integers as well as fractions, so a bound may be written 1920 or 1920.5.
double readNumber(const json& v, const std::string& where) {
    if (!v.is_number()) fail(where, std::string("expected a number, got ") + typeName(v));
    return v.get<double>();
}

// An explicit null becomes an empty optional. Together with member() this gives three cases: key
// missing keeps the field's default, null clears it, a string sets it.
std::optional<std::string> readOptString(const json& v, const std::string& where) {
    if (v.is_null()) return std::nullopt;
    return readString(v, where);
}

// Reads an optional key. When it is missing, the field keeps what it held before the call, so
// defaults must be in place beforehand; when it is present, even as null, the reader decides. The
// reader gets the full path of the value for its error text.
template <typename T, typename F>
void member(const json& obj, const std::string& where, const char* key, T& field, F reader) {
    if (const json* v = find(obj, key)) field = reader(*v, at(where, key));
}

// Starts at 1, since 0 and negative numbers do not name a single process in Unix calls such as
// kill.
int32_t readPid(const json& v, const std::string& where) {
    return static_cast<int32_t>(readInt(v, where, 1, std::numeric_limits<int32_t>::max()));
}

// The readers as objects, so that they can be passed to member() as its `reader` argument.
const auto kBool = [](const json& v, const std::string& w) { return readBool(v, w); };
// A change count stays exact in a JSON number (2^53 - 1).
constexpr int64_t kMaxChangeCount = 9'007'199'254'740'991;
const auto kOptString = [](const json& v, const std::string& w) { return readOptString(v, w); };
const auto kString = [](const json& v, const std::string& w) { return readString(v, w); };

// Only pid is required; the other keys fall back to the defaults of ApplicationSpec. Keys named in
// `extra` are let through but not read here, which is the caller's job.
ApplicationSpec parseApplication(const json& v, const std::string& where,
                                 std::initializer_list<const char*> extra = {}) {
    requireObject(v, where,
                  {"pid", "localizedName", "executablePath", "bundlePath", "bundleIdentifier", "active",
                   "activationPolicy", "hidden", "acceptsHide", "acceptsTerminate", "acceptsForceTerminate",
                   "hideRemovesWindows"},
                  extra);
    const json* pid = find(v, "pid");
    if (pid == nullptr) fail(at(where, "pid"), "missing");
    ApplicationSpec a;
    a.pid = readPid(*pid, at(where, "pid"));
    member(v, where, "localizedName", a.localizedName, kOptString);
    member(v, where, "executablePath", a.executablePath, kOptString);
    member(v, where, "bundlePath", a.bundlePath, kOptString);
    member(v, where, "bundleIdentifier", a.bundleIdentifier, kOptString);
    member(v, where, "active", a.active, kBool);
    // The range check makes the cast to int lossless.
    member(v, where, "activationPolicy", a.activationPolicy,
           [](const json& x, const std::string& w) { return static_cast<int>(readInt(x, w, 0, 2)); });
    member(v, where, "hidden", a.hidden, kBool);
    member(v, where, "acceptsHide", a.acceptsHide, kBool);
    member(v, where, "acceptsTerminate", a.acceptsTerminate, kBool);
    member(v, where, "acceptsForceTerminate", a.acceptsForceTerminate, kBool);
    member(v, where, "hideRemovesWindows", a.hideRemovesWindows, kBool);
    return a;
}

// `ownUid` is passed in so that a process without effectiveUid gets the user of this process.
ProcessSpec parseProcess(const json& v, const std::string& where, uint32_t ownUid) {
    requireObject(v, where, {"pid", "executablePath", "effectiveUid", "signalsDelivered"});
    const json* pid = find(v, "pid");
    if (pid == nullptr) fail(at(where, "pid"), "missing");
    ProcessSpec p;
    p.pid = readPid(*pid, at(where, "pid"));
    p.effectiveUid = ownUid;  // a process of our own user unless told otherwise
    member(v, where, "executablePath", p.executablePath, kOptString);
    member(v, where, "effectiveUid", p.effectiveUid, [](const json& x, const std::string& w) -> std::optional<uint32_t> {
        // Null differs from leaving the key out: missing keeps ownUid from above, null leaves the
        // process with no known user.
        if (x.is_null()) return std::nullopt;
        return static_cast<uint32_t>(readInt(x, w, 0, std::numeric_limits<uint32_t>::max()));
    });
    member(v, where, "signalsDelivered", p.signalsDelivered, kBool);
    return p;
}

// One entry of codeSigning.guests. Again pid alone is required, and the rest keeps the defaults of
// CodeSigningSpec.
CodeSigningSpec parseGuest(const json& v, const std::string& where) {
    requireObject(v, where, {"pid", "guestCode", "signingIdentifier", "teamIdentifier", "anchorApple"});
    const json* pid = find(v, "pid");
    if (pid == nullptr) fail(at(where, "pid"), "missing");
    CodeSigningSpec g;
    g.pid = readPid(*pid, at(where, "pid"));
    member(v, where, "guestCode", g.guestCode, kBool);
    member(v, where, "signingIdentifier", g.signingIdentifier, kOptString);
    member(v, where, "anchorApple", g.satisfiesAnchorApple, kBool);
    member(v, where, "teamIdentifier", g.teamIdentifier, kOptString);
    return g;
}

// Null asks for the null rectangle. Otherwise the four keys are required, with capital initials as
// listed, so a rectangle is never half given.
Rect parseBounds(const json& v, const std::string& where) {
    if (v.is_null()) return Rect::null();
    requireObject(v, where, {"X", "Y", "Width", "Height"});
    Rect r;
    // `keys` and `fields` run in parallel; entry i of one belongs to entry i of the other, so
    // their order must be changed together.
    const char* keys[] = {"X", "Y", "Width", "Height"};
    double* fields[] = {&r.x, &r.y, &r.width, &r.height};
    for (int i = 0; i < 4; ++i) {
        const json* x = find(v, keys[i]);
        if (x == nullptr) fail(at(where, keys[i]), "missing");
        *fields[i] = readNumber(*x, at(where, keys[i]));
    }
    return r;
}

DisplaySpec parseDisplay(const json& v, const std::string& where) {
    requireObject(v, where, {"id", "online", "active", "builtin", "inMirrorSet", "mirrors", "bounds"});
    const json* id = find(v, "id");
    if (id == nullptr) fail(at(where, "id"), "missing");
    DisplaySpec d;
    // Zero is refused as an id, though `mirrors` below accepts it.
    d.id = static_cast<uint32_t>(readInt(*id, at(where, "id"), 1, std::numeric_limits<uint32_t>::max()));
    // Set before member() runs, so a display without bounds is 1920 by 1080 at the origin, while
    // "bounds": null replaces this with the null rectangle.
    d.bounds = Rect{0, 0, 1920, 1080, false};
    member(v, where, "online", d.online, kBool);
    member(v, where, "active", d.active, kBool);
    member(v, where, "builtin", d.builtin, kBool);
    member(v, where, "inMirrorSet", d.inMirrorSet, kBool);
    // Only the range is checked here, not whether a display with that id is in the list.
    member(v, where, "mirrors", d.mirrors, [](const json& x, const std::string& w) {
        return static_cast<uint32_t>(readInt(x, w, 0, std::numeric_limits<uint32_t>::max()));
    });
    member(v, where, "bounds", d.bounds, parseBounds);
    return d;
}

// Stops at the first bad element. The result keeps the order and the indices of the JSON list,
// which the duplicate checks need to name the right element.
template <typename T, typename F>
std::vector<T> parseList(const json& v, const std::string& where, F parseOne) {
    if (!v.is_array()) fail(where, std::string("expected a list, got ") + typeName(v));
    std::vector<T> out;
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(parseOne(v[i], at(where, i)));
    return out;
}

// Run after parseList on the same list. The error points at the later of the two: pids 10, 20, 10
// under "applications" give "applications[2].pid: pid 10 appears twice".
template <typename T>
void requireDistinctPids(const std::vector<T>& items, const std::string& where) {
    std::set<int32_t> seen;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!seen.insert(items[i].pid).second)
            fail(at(at(where, i), "pid"), "pid " + std::to_string(items[i].pid) + " appears twice");
}

// An application with what launching it brings along: the application's fields and
// effectiveUid, signingIdentifier, teamIdentifier, anchorApple, windows, windowIndex.
LaunchSpec parseLaunch(const json& v, const std::string& where) {
    // Application fields and launch fields share one flat object, so parseApplication checks the
    // keys for both and the extra ones are read below from the same object.
    LaunchSpec l;
    l.application = parseApplication(
        v, where, {"effectiveUid", "signingIdentifier", "teamIdentifier", "anchorApple", "windows", "windowIndex"});
    member(v, where, "effectiveUid", l.effectiveUid, [](const json& x, const std::string& w) {
        return static_cast<uint32_t>(readInt(x, w, 0, std::numeric_limits<uint32_t>::max()));
    });
    member(v, where, "signingIdentifier", l.signingIdentifier, kOptString);
    member(v, where, "teamIdentifier", l.teamIdentifier, kOptString);
    member(v, where, "anchorApple", l.anchorApple, kBool);
    if (const json* windows = find(v, "windows")) {
        // Each window must be an object, but its keys are not checked; it is carried along as raw
        // JSON.
        l.windows = parseList<json>(*windows, at(where, "windows"), [](const json& x, const std::string& w) {
            if (!x.is_object()) fail(w, std::string("expected an object, got ") + typeName(x));
            return x;
        });
    }
    member(v, where, "windowIndex", l.windowIndex, [](const json& x, const std::string& w) {
        // Bounded by the int32_t maximum; whether the index fits the present window list is not
        // checked here.
        return static_cast<std::size_t>(readInt(x, w, 0, std::numeric_limits<int32_t>::max()));
    });
    return l;
}

// Everything a description may set, read completely before anything is applied.
struct Patch {
    // An empty optional means the description did not mention the setting, and applyPatch then
    // leaves the desktop's value alone. That is what allows a description to name only what it
    // changes.
    std::optional<bool> trusted;
    std::optional<bool> postEventAccess;
    std::optional<bool> listenEventAccess;
    std::optional<bool> secureEventInput;
    std::optional<bool> refuseTaps;
    std::optional<int64_t> tapTimeoutMs;
    std::optional<bool> enableHonoured;
    std::optional<bool> runLoopSourceFails;
    std::optional<EffectTiming> effectTiming;
    bool hasClock = false;
    std::optional<int64_t> uptimeMs;
    std::optional<double> wallClock;
    // For windows, ioRegistry and the pasteboard text an empty value is itself a valid setting.
    // The flag tells "given as null", which is applied, from "not given", which is not.
    bool hasWindows = false;
    std::optional<json> windows;
    std::optional<std::vector<ApplicationSpec>> apps;
    std::optional<std::vector<ProcessSpec>> processes;
    std::optional<std::vector<CodeSigningSpec>> guests;
    std::optional<bool> requirementFails;
    std::optional<std::vector<DisplaySpec>> displays;
    std::optional<std::map<std::string, json>> sysctl;
    bool hasIoRegistry = false;
    std::optional<std::string> ioRegistry;
    std::optional<HostIdentitySpec> host;
    bool hasPasteboard = false;
    std::optional<std::string> pasteboardText;
    std::optional<int64_t> pasteboardChangeCount;
};

// Touches no desktop: it either returns a complete Patch or throws Bad at the first problem. A new
// section needs its key in the list below, a field in Patch and a line in applyPatch.
Patch parseDescription(const json& d, uint32_t ownUid) {
    requireObject(d, "",
                  {"description", "accessibility", "eventTaps", "effects", "clock", "windows", "applications",
                   "processes", "codeSigning", "displays", "sysctl", "ioRegistry", "host", "sidecar", "pasteboard"});
    Patch p;
    // Free text for the reader of a scenario; its type is checked and the text is then dropped.
    if (const json* v = find(d, "description")) readString(*v, "description");
    // What get_state reports about the sidecar's own process; read only, so a snapshot can be
    // handed back as it is.
    if (const json* v = find(d, "sidecar")) requireObject(*v, "sidecar", {"pid", "parentPid"});
    if (const json* v = find(d, "accessibility")) {
        requireObject(*v, "accessibility", {"trusted", "postEventAccess", "listenEventAccess", "secureEventInput"});
        member(*v, "accessibility", "trusted", p.trusted, kBool);
        member(*v, "accessibility", "postEventAccess", p.postEventAccess, kBool);
        member(*v, "accessibility", "listenEventAccess", p.listenEventAccess, kBool);
        member(*v, "accessibility", "secureEventInput", p.secureEventInput, kBool);
    }
    if (const json* v = find(d, "eventTaps")) {
        requireObject(*v, "eventTaps", {"refuseCreation", "enableHonoured", "runLoopSourceFails", "timeoutMs"});
        member(*v, "eventTaps", "timeoutMs", p.tapTimeoutMs, [](const json& x, const std::string& w) {
            return readInt(x, w, 0, 3'600'000);
        });
        member(*v, "eventTaps", "refuseCreation", p.refuseTaps, kBool);
        member(*v, "eventTaps", "enableHonoured", p.enableHonoured, kBool);
        member(*v, "eventTaps", "runLoopSourceFails", p.runLoopSourceFails, kBool);
    }
    if (const json* v = find(d, "effects")) {
        requireObject(*v, "effects", {"timing"});
        member(*v, "effects", "timing", p.effectTiming, [](const json& x, const std::string& w) {
            const std::string name = readString(x, w);
            // An unknown name gives an empty optional here, which is turned into an error that
            // repeats the name.
            std::optional<EffectTiming> timing = effectTimingNamed(name);
            if (!timing) fail(w, "expected \"deferred\" or \"immediate\", got \"" + name + "\"");
            return *timing;
        });
    }
    if (const json* v = find(d, "clock")) {
        requireObject(*v, "clock", {"uptimeMs", "wallClock"});
        p.hasClock = true;
        member(*v, "clock", "uptimeMs", p.uptimeMs, [](const json& x, const std::string& w) {
            // applyDesktopDescription and applyPatch multiply this by 1,000,000 to get
            // nanoseconds; dividing the limit by the same factor keeps that product within
            // int64_t. The largest accepted value is 9,223,372,036,854 ms.
            return readInt(x, w, 0, std::numeric_limits<int64_t>::max() / 1'000'000);
        });
        member(*v, "clock", "wallClock", p.wallClock, [](const json& x, const std::string& w) {
            const double s = readNumber(x, w);
            if (!std::isfinite(s) || s < 0) fail(w, "expected seconds since 1970");
            return s;
        });
    }
    if (const json* v = find(d, "windows")) {
        // Any JSON value, as the window server might give it; null means "no list at all".
        p.hasWindows = true;
        // A null leaves `windows` empty while hasWindows is true, so applyPatch hands over an
        // empty optional. An empty list is a different thing and is kept as a JSON list.
        if (!v->is_null()) p.windows = *v;
    }
    if (const json* v = find(d, "applications")) {
        // The lambda is needed because parseApplication has a third, defaulted parameter, and
        // parseList calls its reader with two arguments.
        p.apps = parseList<ApplicationSpec>(
            *v, "applications", [](const json& x, const std::string& w) { return parseApplication(x, w); });
        requireDistinctPids(*p.apps, "applications");
    }
    if (const json* v = find(d, "processes")) {
        p.processes = parseList<ProcessSpec>(
            *v, "processes", [&](const json& x, const std::string& w) { return parseProcess(x, w, ownUid); });
        requireDistinctPids(*p.processes, "processes");
    }
    if (const json* v = find(d, "codeSigning")) {
        requireObject(*v, "codeSigning", {"requirementCompilationFails", "guests"});
        member(*v, "codeSigning", "requirementCompilationFails", p.requirementFails, kBool);
        // Without the key the guests stay as they are; an empty list sets an empty list.
        if (const json* g = find(*v, "guests")) {
            p.guests = parseList<CodeSigningSpec>(*g, "codeSigning.guests", parseGuest);
            requireDistinctPids(*p.guests, "codeSigning.guests");
        }
    }
    if (const json* v = find(d, "displays")) {
        p.displays = parseList<DisplaySpec>(*v, "displays", parseDisplay);
        // Displays are told apart by id, not pid, so requireDistinctPids does not fit and the
        // check is repeated here.
        std::set<uint32_t> ids;
        for (std::size_t i = 0; i < p.displays->size(); ++i)
            if (!ids.insert((*p.displays)[i].id).second) fail(at(at("displays", i), "id"), "id appears twice");
    }
    if (const json* v = find(d, "sysctl")) {
        // The names are free, so requireObject with its fixed key list cannot be used.
        if (!v->is_object()) fail("sysctl", std::string("expected an object, got ") + typeName(*v));
        std::map<std::string, json> values;
        for (auto it = v->begin(); it != v->end(); ++it) {
            const std::string w = "sysctl." + it.key();
            if (it->is_string()) {
                // A C string ends at its first NUL, so text with one inside would be cut short
                // when read as such.
                if (it->get<std::string>().find('\0') != std::string::npos) fail(w, "text must not hold a NUL");
                values[it.key()] = *it;
            } else if (it->is_number()) {
                // Stored as a 64-bit JSON number but held to the int32_t range, which makes the
                // cast in applyPatch lossless. A whole float such as 8.0 is accepted and stored as
                // 8.
                values[it.key()] = readInt(*it, w, std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max());
            } else if (!it->is_null()) {
                // A null passes without being stored; since applyPatch clears the old values
                // first, that name ends up unset.
                fail(w, std::string("expected a string, a 32-bit integer or null, got ") + typeName(*it));
            }
        }
        // Set even for an empty object, so "sysctl": {} clears the values.
        p.sysctl = std::move(values);
    }
    if (const json* v = find(d, "ioRegistry")) {
        p.hasIoRegistry = true;
        p.ioRegistry = readOptString(*v, "ioRegistry");
    }
    if (const json* v = find(d, "host")) {
        requireObject(*v, "host", {"computerName", "hostName", "userName"});
        // Starts from the defaults of HostIdentitySpec, not from the desktop's present identity: a
        // host object with only userName also resets the other two names to those defaults.
        HostIdentitySpec h;
        member(*v, "host", "computerName", h.computerName, kOptString);
        member(*v, "host", "hostName", h.hostName, kString);
        member(*v, "host", "userName", h.userName, kString);
        p.host = h;
    }
    if (const json* v = find(d, "pasteboard")) {
        requireObject(*v, "pasteboard", {"text", "changeCount"});
        // Set for the section as a whole, so a pasteboard object with only changeCount also hands
        // over an empty text.
        p.hasPasteboard = true;
        member(*v, "pasteboard", "text", p.pasteboardText, kOptString);
        member(*v, "pasteboard", "changeCount", p.pasteboardChangeCount, [](const json& x, const std::string& w) {
            return readInt(x, w, 0, kMaxChangeCount);
        });
    }
    return p;
}

// Expects a Patch that parseDescription has completed, and does no checks of its own. It is taken
// by value so that the lists and texts can be moved into the desktop.
void applyPatch(SimulatedDesktop& desktop, Patch p) {
    if (p.trusted) desktop.setAccessibilityTrusted(*p.trusted);
    if (p.postEventAccess) desktop.setPostEventAccess(*p.postEventAccess);
    if (p.listenEventAccess) desktop.setListenEventAccess(*p.listenEventAccess);
    if (p.secureEventInput) desktop.setSecureEventInput(*p.secureEventInput);
    if (p.tapTimeoutMs) desktop.setTapTimeout(*p.tapTimeoutMs);
    if (p.refuseTaps) desktop.setTapCreationRefused(*p.refuseTaps);
    if (p.enableHonoured) desktop.setTapEnableHonoured(*p.enableHonoured);
    if (p.runLoopSourceFails) desktop.setRunLoopSourceCreationFails(*p.runLoopSourceFails);
    if (p.effectTiming) desktop.setEffectTiming(*p.effectTiming);
    if (p.hasWindows) desktop.setWindowList(std::move(p.windows));
    if (p.apps) desktop.setApplications(std::move(*p.apps));
    if (p.processes) desktop.setProcesses(std::move(*p.processes));
    if (p.guests) desktop.setCodeSigning(std::move(*p.guests));
    if (p.requirementFails) desktop.setRequirementCompilationFails(*p.requirementFails);
    if (p.displays) desktop.setDisplays(std::move(*p.displays));
    if (p.sysctl) {
        // The section replaces the old set as a whole; without this, names missing from the new
        // description would survive.
        desktop.clearSysctl();
        for (const auto& [name, value] : *p.sysctl) {
            // parseDescription stores only strings and integers in this map, so whatever is not a
            // string can be read as a number.
            if (value.is_string()) {
                desktop.setSysctlText(name, value.get<std::string>());
            } else {
                desktop.setSysctlInt(name, static_cast<int32_t>(value.get<int64_t>()));
            }
        }
    }
    if (p.hasIoRegistry) desktop.setIoRegistryText(std::move(p.ioRegistry));
    if (p.host) desktop.setHostIdentity(std::move(*p.host));
    if (p.hasPasteboard) desktop.setPasteboardText(std::move(p.pasteboardText));
    // After the text, so that a count given in the description is the last thing set on the
    // pasteboard.
    if (p.pasteboardChangeCount) desktop.setPasteboardChangeCount(*p.pasteboardChangeCount);
    // The clock last: moving it fires timers, which should see the rest of the new desktop.
    if (p.uptimeMs) desktop.setUptime(*p.uptimeMs * 1'000'000);
    if (p.wallClock) desktop.setWallClock(*p.wallClock);
}

// Asked once, on the first call, and kept for the rest of the process.
uint32_t ownUid() {
    static const uint32_t uid = nativeServices().process->realUserId();
    return uid;
}

// UTF-8 to UTF-16; nullopt for invalid UTF-8.
std::optional<std::u16string> utf16(const std::string& s) {
    // Decodes one code point per round and checks it completely before adding it to the output.
    std::u16string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0;
        std::size_t len = 0;
        // The leading byte tells the length and gives the first bits. For C3 A9, C3 means two
        // bytes and leaves 3; the next byte adds 29 hex, giving (3 << 6) | 0x29 = U+00E9. A
        // continuation byte in leading position matches none of the patterns and ends in nullopt.
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
        else return std::nullopt;
        // A sequence cut off by the end of the string; without this check the loop below would
        // read past it.
        if (i + len > s.size()) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong means more bytes than the value needs: C0 80 decodes to 0 in two bytes and is
        // refused. Surrogate values and those above U+10FFFF are not valid in UTF-8 either.
        const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        if (cp >= 0x10000) {
            // Splits the remaining 20 bits into two surrogates. U+1F600 leaves F600 hex; its upper
            // ten bits are 3D and its lower ten 200, giving D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

uint64_t parseFlags(const json& v, const std::string& where) {
    // Anything but a list is taken as the raw flag bits in one number, so a lone string such as
    // "shift" is an error and has to be written ["shift"].
    if (!v.is_array()) return static_cast<uint64_t>(readInt(v, where, 0, std::numeric_limits<int64_t>::max()));
    struct Name {
        const char* name;
        uint64_t bit;
    };
    // Several names may share a bit, so "cmd" and "command" mean the same.
    static const Name names[] = {{"shift", cg::kFlagShift},       {"control", cg::kFlagControl},
                                 {"ctrl", cg::kFlagControl},      {"option", cg::kFlagAlternate},
                                 {"alt", cg::kFlagAlternate},     {"command", cg::kFlagCommand},
                                 {"cmd", cg::kFlagCommand},       {"fn", cg::kFlagSecondaryFn}};
    // Bits are combined with OR, so a repeated name or two aliases do no harm, and an empty list
    // gives 0.
    uint64_t flags = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::string n = readString(v[i], at(where, i));
        bool found = false;
        for (const auto& k : names)
            if (n == k.name) { flags |= k.bit; found = true; }
        if (!found) fail(at(where, i), "unknown modifier '" + n + "' (shift, control, option, command, fn)");
    }
    return flags;
}

// No key is required; missing ones keep the defaults of SimulatedEvent. Keys in `extra` are
// admitted but not read here.
SimulatedEvent parseEvent(const json& v, const std::string& where, std::initializer_list<const char*> extra) {
    requireObject(v, where,
                  {"type", "keyCode", "flags", "sourcePid", "sourceUserData", "sourceStateId", "text", "subtype",
                   "data1"},
                  extra);
    SimulatedEvent e;
    if (const json* t = find(v, "type")) {
        const std::string w = at(where, "type");
        if (t->is_string()) {
            const std::string s = t->get<std::string>();
            if (s == "down") e.type = cg::kEventKeyDown;
            else if (s == "up") e.type = cg::kEventKeyUp;
            else if (s == "flags") e.type = cg::kEventFlagsChanged;
            else if (s == "system") e.type = cg::kEventSystemDefined;
            else fail(w, "expected down, up, flags, system or an event type number");
        } else {
            // A number is taken as it stands, so event types without a name above can be used too.
            e.type = static_cast<uint32_t>(readInt(*t, w, 0, std::numeric_limits<uint32_t>::max()));
        }
    }
    const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    // The full int64_t range: this checks that the value is an integer and leaves its meaning to
    // the event.
    auto anyInt = [&](const json& x, const std::string& w) { return readInt(x, w, lo, hi); };
    member(v, where, "keyCode", e.keyCode, anyInt);
    member(v, where, "flags", e.eventFlags, parseFlags);
    member(v, where, "sourcePid", e.sourcePid, anyInt);
    member(v, where, "sourceUserData", e.sourceUserData, anyInt);
    member(v, where, "sourceStateId", e.sourceStateId, anyInt);
    if (const json* t = find(v, "text")) {
        const std::string w = at(where, "text");
        if (t->is_string()) {
            auto u = utf16(t->get<std::string>());
            if (!u) fail(w, "not valid UTF-8");
            e.text = *u;
        } else if (t->is_array()) {
            // The list form takes UTF-16 units one by one without checking surrogate pairs, so it
            // can express a lone surrogate, which the string form refuses.
            for (std::size_t i = 0; i < t->size(); ++i)
                e.text.push_back(static_cast<char16_t>(readInt((*t)[i], at(w, i), 0, 0xFFFF)));
        } else {
            fail(w, std::string("expected a string or a list of UTF-16 units, got ") + typeName(*t));
        }
    }
    const json* subtype = find(v, "subtype");
    const json* data1 = find(v, "data1");
    // Either key alone is enough to create the form, and the other then keeps its default. The
    // event's type is not consulted.
    if (subtype != nullptr || data1 != nullptr) {
        SystemDefinedForm form;
        if (subtype != nullptr)
            form.subtype = static_cast<int16_t>(readInt(*subtype, at(where, "subtype"), -32768, 32767));
        if (data1 != nullptr) form.data1 = anyInt(*data1, at(where, "data1"));
        e.systemDefined = form;
    }
    return e;
}

// The border between exceptions and error texts: runs `f` and returns nullopt when it finished,
// otherwise the message. The entry points assign their result inside `f`, after the parser has
// returned, so a refused value leaves the caller's object untouched.
template <typename F>
std::optional<std::string> guarded(F f) {
    try {
        f();
        return std::nullopt;
    } catch (const Bad& b) {
        return b.message;
    } catch (const std::exception& e) {
        // Exceptions other than Bad, such as those of the JSON library, carry no path, hence the
        // general prefix.
        return std::string("invalid value: ") + e.what();
    } catch (...) {
        return std::string("invalid value");
    }
}

}  // namespace

std::optional<std::string> applyDesktopDescription(SimulatedDesktop& desktop, const json& description) {
    Patch patch;
    // Nothing has reached the desktop at this point, so returning the error needs no undoing.
    if (auto err = guarded([&] { patch = parseDescription(description, ownUid()); })) return err;
    // Checked here because the parser does not know the desktop. Asking for exactly the present
    // uptime is allowed.
    if (patch.uptimeMs && *patch.uptimeMs * 1'000'000 < desktop.uptimeNanoseconds())
        return "clock.uptimeMs: the uptime cannot go back (now " +
               std::to_string(desktop.uptimeNanoseconds() / 1'000'000) + " ms)";
    applyPatch(desktop, std::move(patch));
    return std::nullopt;
}

// An empty result means the text could not be parsed. The JSON text "null" does parse and gives an
// optional that holds a null value. `error` may be nullptr when the reason is not wanted, and is
// written only on failure.
std::optional<json> parseJson(std::string_view text, std::string* error) {
    try {
        return json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        if (error != nullptr) *error = std::string("malformed JSON: ") + e.what();
    } catch (...) {
        if (error != nullptr) *error = "malformed JSON";
    }
    return std::nullopt;
}

// Two kinds of error come back the same way: text that is not JSON, and JSON that does not
// describe a desktop. The text "null" passes the first step and fails the second with "scenario:
// expected an object, got null".
std::optional<std::string> applyScenarioText(SimulatedDesktop& desktop, std::string_view text) {
    std::string error;
    auto value = parseJson(text, &error);
    if (!value) return error;
    return applyDesktopDescription(desktop, *value);
}

// `where` is the path that error texts start with, so callers can name the value as it appears in
// their own request. An empty optional means `out` was filled in.
std::optional<std::string> readApplication(const json& value, const std::string& where, ApplicationSpec& out) {
    return guarded([&] { out = parseApplication(value, where); });
}

// Fills in the same default user as a process inside a full description.
std::optional<std::string> readProcess(const json& value, const std::string& where, ProcessSpec& out) {
    return guarded([&] { out = parseProcess(value, where, ownUid()); });
}

std::optional<std::string> readCodeSigning(const json& value, const std::string& where, CodeSigningSpec& out) {
    return guarded([&] { out = parseGuest(value, where); });
}

std::optional<std::string> readLaunch(const json& value, const std::string& where, LaunchSpec& out) {
    return guarded([&] { out = parseLaunch(value, where); });
}

// `extraKeys` names further keys the caller expects in the same object; they are accepted here,
// and the caller has to read them itself.
std::optional<std::string> readEvent(const json& value, const std::string& where, SimulatedEvent& out,
                                     std::initializer_list<const char*> extraKeys) {
    return guarded([&] { out = parseEvent(value, where, extraKeys); });
}

}  // namespace platform::sim

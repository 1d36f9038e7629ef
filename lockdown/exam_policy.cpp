#include "lockdown/exam_policy.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "common/text.h"
#include "lockdown/key_filter.h"
#include "platform/event_tap.h"
#include "platform/services.h"

namespace lockdown {
namespace {

// Enough for any real exam, small enough that a policy costs nothing to hold or match.
constexpr std::size_t kMaxMatchers = 256;
constexpr std::size_t kMaxKeyNames = 128;
constexpr std::size_t kMaxTextBytes = 1024;

// Apple's assistive tools a host can switch on by name; spared only when Apple signed them
// under this identifier.
constexpr AssistiveTool kAssistiveTools[] = {
    {"voiceover", "com.apple.VoiceOver", "VoiceOver, the screen reader, with its caption panel and cursor"},
    {"zoom", "com.apple.universalaccessd", "Zoom, Hover Text and the other display accommodations"},
    {"accessibility_keyboard", "com.apple.AssistiveControl", "the Accessibility Keyboard (on-screen keyboard)"},
    {"switch_control", "com.apple.AssistiveControl", "Switch Control's panels"},
    {"voice_control", "com.apple.VoiceControl", "Voice Control's overlays (numbers and grid)"},
};

// Virtual key codes of an ANSI keyboard (the kVK_* constants).
struct KeyName {
    const char* name;
    int64_t code;
};
constexpr KeyName kKeyNames[] = {
    {"A", 0},       {"S", 1},        {"D", 2},      {"F", 3},     {"H", 4},      {"G", 5},     {"Z", 6},
    {"X", 7},       {"C", 8},        {"V", 9},      {"B", 11},    {"Q", 12},     {"W", 13},    {"E", 14},
    {"R", 15},      {"Y", 16},       {"T", 17},     {"1", 18},    {"2", 19},     {"3", 20},    {"4", 21},
    {"6", 22},      {"5", 23},       {"=", 24},     {"9", 25},    {"7", 26},     {"-", 27},    {"8", 28},
    {"0", 29},      {"]", 30},       {"O", 31},     {"U", 32},    {"[", 33},     {"I", 34},    {"P", 35},
    {"Return", 36}, {"L", 37},       {"J", 38},     {"'", 39},    {"K", 40},     {";", 41},    {"\\", 42},
    {",", 43},      {"/", 44},       {"N", 45},     {"M", 46},    {".", 47},     {"Tab", 48},  {"Space", 49},
    {"`", 50},      {"Delete", 51},  {"Esc", 53},   {"F5", 96},   {"F6", 97},    {"F7", 98},   {"F3", 99},
    {"F8", 100},    {"F9", 101},     {"F11", 103},  {"F10", 109}, {"F12", 111},  {"Home", 115}, {"PageUp", 116},
    {"ForwardDelete", 117}, {"F4", 118}, {"End", 119}, {"F2", 120}, {"PageDown", 121}, {"F1", 122},
    {"Left", 123},  {"Right", 124},  {"Down", 125}, {"Up", 126},
};

struct Modifier {
    const char* name;  // canonical, in canonical order
    uint64_t flag;
    std::initializer_list<const char*> aliases;  // lower case
};
const Modifier kModifiers[] = {
    {"Cmd", platform::cg::kFlagCommand, {"cmd", "command"}},
    {"Ctrl", platform::cg::kFlagControl, {"ctrl", "control"}},
    {"Option", platform::cg::kFlagAlternate, {"option", "opt", "alt"}},
    {"Shift", platform::cg::kFlagShift, {"shift"}},
    {"Fn", platform::cg::kFlagSecondaryFn, {"fn"}},
};

constexpr const char* kMenuName = "NX_MENU";
constexpr const char* kFnFnName = "Fn+Fn (Dictation)";
constexpr const char* kGlobeName = "Globe";

// The first problem found; later checks do not overwrite it.
struct Checker {
    std::string field;
    std::string problem;
    bool failed() const { return !problem.empty(); }
    bool fail(std::string at, std::string what) {
        if (!failed()) {
            field = std::move(at);
            problem = std::move(what);
        }
        return false;
    }
};

std::string indexed(const std::string& field, std::size_t i) { return field + "[" + std::to_string(i) + "]"; }

bool onlyKeys(Checker& c, const json::Value& object, const std::string& field, std::initializer_list<const char*> keys) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; }))
            return c.fail(field + "." + key, "unknown field");
    }
    return true;
}

std::optional<std::string> textField(Checker& c, const json::Value& object, const std::string& field, const char* key) {
    const json::Value* value = json::member(object, key);
    if (!value) return std::nullopt;
    const std::string at = field + "." + key;
    if (!value->is_string()) {
        c.fail(at, "must be text");
        return std::nullopt;
    }
    std::string text = value->get<std::string>();
    if (text.empty()) {
        c.fail(at, "must not be empty");
        return std::nullopt;
    }
    if (text.size() > kMaxTextBytes || !text::isValidUtf8(text) || text.find('\0') != std::string::npos) {
        c.fail(at, "must be valid UTF-8 of at most 1024 bytes without NUL");
        return std::nullopt;
    }
    return text;
}

bool isTeamId(const std::string& text) {
    return text.size() == 10 &&
           std::all_of(text.begin(), text.end(), [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'); });
}

std::optional<AppMatcher> readMatcher(Checker& c, const json::Value& entry, const std::string& field, json::Value& out) {
    if (!entry.is_object()) {
        c.fail(field, "must be an object");
        return std::nullopt;
    }
    if (!onlyKeys(c, entry, field, {"bundleId", "executable", "teamId", "pathPrefix"})) return std::nullopt;
    AppMatcher m;
    m.bundleId = textField(c, entry, field, "bundleId");
    m.executable = textField(c, entry, field, "executable");
    m.teamId = textField(c, entry, field, "teamId");
    m.pathPrefix = textField(c, entry, field, "pathPrefix");
    if (c.failed()) return std::nullopt;
    if (m.executable && m.executable->find('/') != std::string::npos)
        return c.fail(field + ".executable", "is a file name, without \"/\""), std::nullopt;
    if (m.teamId && !isTeamId(*m.teamId))
        return c.fail(field + ".teamId", "must be 10 characters A-Z or 0-9"), std::nullopt;
    if (m.pathPrefix) {
        if (!m.pathPrefix->starts_with('/')) return c.fail(field + ".pathPrefix", "must be an absolute path"), std::nullopt;
        // "/" would match every application: a typo that must not terminate the desktop.
        while (m.pathPrefix->size() > 1 && m.pathPrefix->back() == '/') m.pathPrefix->pop_back();
        if (*m.pathPrefix == "/") return c.fail(field + ".pathPrefix", "must name a folder or file below /"), std::nullopt;
    }
    if (!m.bundleId && !m.executable && !m.teamId && !m.pathPrefix)
        return c.fail(field, "needs bundleId, executable, teamId or pathPrefix"), std::nullopt;
    out = json::Value::object();
    if (m.bundleId) out["bundleId"] = *m.bundleId;
    if (m.executable) out["executable"] = *m.executable;
    if (m.teamId) out["teamId"] = *m.teamId;
    if (m.pathPrefix) out["pathPrefix"] = *m.pathPrefix;
    return m;
}

const json::Value* listField(Checker& c, const json::Value& object, const std::string& field, const char* key,
                             std::size_t limit) {
    const json::Value* value = json::member(object, key);
    if (!value) return nullptr;
    if (!value->is_array()) return c.fail(field + "." + key, "must be a list"), nullptr;
    if (value->size() > limit)
        return c.fail(field + "." + key, "has more than " + std::to_string(limit) + " entries"), nullptr;
    return value;
}

std::optional<ExtraShortcut> parseShortcut(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (true) {
        const std::size_t plus = text.find('+', from);
        parts.push_back(text.substr(from, plus == std::string::npos ? std::string::npos : plus - from));
        if (plus == std::string::npos) break;
        from = plus + 1;
    }
    ExtraShortcut shortcut;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string lower = text::asciiLowercased(parts[i]);
        const Modifier* found = nullptr;
        for (const Modifier& m : kModifiers) {
            if (std::any_of(m.aliases.begin(), m.aliases.end(), [&](const char* a) { return lower == a; })) found = &m;
        }
        if (!found || (shortcut.required & found->flag) != 0) return std::nullopt;
        shortcut.required |= found->flag;
    }
    const std::string keyLower = text::asciiLowercased(parts.back());
    const KeyName* key = nullptr;
    for (const KeyName& k : kKeyNames) {
        if (text::asciiLowercased(k.name) == keyLower) key = &k;
    }
    if (!key) return std::nullopt;
    shortcut.keyCode = key->code;
    for (const Modifier& m : kModifiers) {
        if (shortcut.required & m.flag) shortcut.key += std::string(m.name) + "+";
    }
    shortcut.key += key->name;
    return shortcut;
}

void readKeys(Checker& c, const json::Value& keys, ExamPolicy& policy, json::Value& out) {
    const std::string field = "policy.keys";
    if (!keys.is_object()) return void(c.fail(field, "must be an object"));
    if (!onlyKeys(c, keys, field, {"allow", "block"})) return;
    out["allow"] = json::Value::array();
    out["block"] = json::Value::array();
    if (const json::Value* allow = listField(c, keys, field, "allow", kMaxKeyNames)) {
        const auto rules = shortcutRules();
        for (std::size_t i = 0; i < allow->size(); ++i) {
            const std::string at = indexed(field + ".allow", i);
            if (!(*allow)[i].is_string()) return void(c.fail(at, "must be text"));
            const std::string name = (*allow)[i].get<std::string>();
            bool known = false;
            for (std::size_t row = 0; row < rules.size(); ++row) {
                if (name == rules[row].key) {
                    policy.allowedRows |= uint64_t{1} << row;
                    known = true;
                }
            }
            if (name == kMenuName) policy.allowMenu = known = true;
            if (name == kFnFnName) policy.allowFnFn = known = true;
            if (name == kGlobeName) policy.allowGlobe = known = true;
            if (!known) return void(c.fail(at, "is not a name of the blocking table: \"" + name + "\""));
            out["allow"].push_back(name);
        }
    }
    if (const json::Value* block = listField(c, keys, field, "block", kMaxKeyNames)) {
        for (std::size_t i = 0; i < block->size(); ++i) {
            const std::string at = indexed(field + ".block", i);
            if (!(*block)[i].is_string()) return void(c.fail(at, "must be text"));
            auto shortcut = parseShortcut((*block)[i].get<std::string>());
            if (!shortcut) return void(c.fail(at, "is not a shortcut such as \"Cmd+C\" (modifiers Cmd, Ctrl, Option, Shift, Fn)"));
            out["block"].push_back(shortcut->key);
            policy.extraBlocks.push_back(std::move(*shortcut));
        }
    }
}

void readClipboard(Checker& c, const json::Value& clipboard, ExamPolicy& policy) {
    const std::string field = "policy.clipboard";
    if (!clipboard.is_object()) return void(c.fail(field, "must be an object"));
    if (!onlyKeys(c, clipboard, field, {"clearOnStart", "clearOnStop"})) return;
    for (auto [key, target] : {std::pair{"clearOnStart", &policy.clearClipboardOnStart},
                               std::pair{"clearOnStop", &policy.clearClipboardOnStop}}) {
        const json::Value* value = json::member(clipboard, key);
        if (!value) continue;
        if (!value->is_boolean()) return void(c.fail(field + "." + key, "must be true or false"));
        *target = value->get<bool>();
    }
}

std::string sha256Hex(const std::string& bytes) {
    auto digest = platform::crypto().sha256();
    std::optional<platform::Sha256Digest> result;
    if (digest) {
        digest->update(bytes.data(), bytes.size());
        result = digest->finish();
    }
    // A failed library gives a hash that names no policy rather than a wrong one.
    if (!result) return std::string(64, '0');
    return text::lowercaseHex(result->data(), result->size());
}

void finish(ExamPolicy& policy) {
    policy.sha256 = sha256Hex(json::write(policy.canonical).value_or(""));
}

// Equal but for ASCII case, without building lowered copies (a tick compares every running
// application with every matcher).
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view fileName(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool pathUnder(const std::string& path, const std::string& prefix) {
    return !path.empty() && path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

bool ExamPolicy::isAssistiveSigningId(std::string_view signingId) const {
    return std::find(assistiveSigningIds.begin(), assistiveSigningIds.end(), signingId) != assistiveSigningIds.end();
}

PolicyParse parseExamPolicy(const json::Value* input) {
    if (!input || input->is_null()) return {defaultExamPolicy(), {}, {}};
    Checker c;
    if (!input->is_object()) return {nullptr, "policy", "must be an object"};
    auto policy = std::make_shared<ExamPolicy>();
    json::Value canonical = defaultExamPolicy()->canonical;
    onlyKeys(c, *input, "policy", {"prohibitedApps", "onRunning", "permittedApps", "keys", "clipboard"});

    if (const json::Value* list = listField(c, *input, "policy", "prohibitedApps", kMaxMatchers)) {
        for (std::size_t i = 0; i < list->size() && !c.failed(); ++i) {
            json::Value out;
            if (auto m = readMatcher(c, (*list)[i], indexed("policy.prohibitedApps", i), out)) {
                policy->prohibitedApps.push_back(std::move(*m));
                canonical["prohibitedApps"].push_back(std::move(out));
            }
        }
    }
    if (const json::Value* onRunning = json::member(*input, "onRunning"); onRunning && !c.failed()) {
        if (*onRunning == "terminate") policy->terminateRunning = true;
        else if (*onRunning != "refuse") c.fail("policy.onRunning", "must be \"refuse\" or \"terminate\"");
        if (!c.failed()) canonical["onRunning"] = *onRunning;
    }
    if (const json::Value* list = listField(c, *input, "policy", "permittedApps", kMaxMatchers)) {
        for (std::size_t i = 0; i < list->size() && !c.failed(); ++i) {
            const json::Value& entry = (*list)[i];
            const std::string at = indexed("policy.permittedApps", i);
            if (const json::Value* tool = entry.is_object() ? json::member(entry, "assistiveTool") : nullptr) {
                if (!onlyKeys(c, entry, at, {"assistiveTool"})) break;
                const AssistiveTool* found = nullptr;
                for (const AssistiveTool& t : kAssistiveTools) {
                    if (tool->is_string() && *tool == t.name) found = &t;
                }
                if (!found) {
                    c.fail(at + ".assistiveTool", "is not a built-in assistive tool");
                    break;
                }
                if (!policy->isAssistiveSigningId(found->signingId)) policy->assistiveSigningIds.push_back(found->signingId);
                canonical["permittedApps"].push_back({{"assistiveTool", found->name}});
                continue;
            }
            json::Value out;
            if (auto m = readMatcher(c, entry, at, out)) {
                policy->permittedApps.push_back(std::move(*m));
                canonical["permittedApps"].push_back(std::move(out));
            }
        }
    }
    if (const json::Value* keys = json::member(*input, "keys"); keys && !c.failed()) readKeys(c, *keys, *policy, canonical["keys"]);
    if (const json::Value* clipboard = json::member(*input, "clipboard"); clipboard && !c.failed()) {
        readClipboard(c, *clipboard, *policy);
        canonical["clipboard"] = {{"clearOnStart", policy->clearClipboardOnStart},
                                  {"clearOnStop", policy->clearClipboardOnStop}};
    }
    if (c.failed()) return {nullptr, c.field, c.problem};
    policy->canonical = std::move(canonical);
    finish(*policy);
    return {std::move(policy), {}, {}};
}

std::shared_ptr<const ExamPolicy> defaultExamPolicy() {
    // Built on first use, after a backend is installed (the hash needs the platform's crypto).
    static const std::shared_ptr<const ExamPolicy> policy = [] {
        auto p = std::make_shared<ExamPolicy>();
        p->canonical = {{"prohibitedApps", json::Value::array()},
                        {"onRunning", "refuse"},
                        {"permittedApps", json::Value::array()},
                        {"keys", {{"allow", json::Value::array()}, {"block", json::Value::array()}}},
                        {"clipboard", {{"clearOnStart", false}, {"clearOnStop", false}}}};
        finish(*p);
        return p;
    }();
    return policy;
}

std::vector<std::string> allowableKeyNames() {
    std::vector<std::string> names;
    for (const ShortcutRule& rule : shortcutRules()) {
        if (std::find(names.begin(), names.end(), rule.key) == names.end()) names.push_back(rule.key);
    }
    for (const char* special : {kMenuName, kFnFnName}) names.push_back(special);
    return names;
}

std::vector<AssistiveTool> assistiveTools() { return {std::begin(kAssistiveTools), std::end(kAssistiveTools)}; }

const char* matchApplication(const std::vector<AppMatcher>& matchers, const AppFacts& app,
                             const std::function<bool(const std::string& teamId)>& signedByTeam) {
    const std::string_view exeName = fileName(app.executablePath);
    for (const AppMatcher& m : matchers) {
        if (m.bundleId && (app.bundleId.empty() || !equalsIgnoringAsciiCase(*m.bundleId, app.bundleId))) continue;
        if (m.executable && (exeName.empty() || exeName != *m.executable)) continue;
        if (m.pathPrefix && !pathUnder(app.executablePath, *m.pathPrefix) && !pathUnder(app.bundlePath, *m.pathPrefix))
            continue;
        if (m.teamId && !signedByTeam(*m.teamId)) continue;
        if (m.bundleId) return "bundleId";
        if (m.executable) return "executable";
        if (m.teamId) return "teamId";
        return "pathPrefix";
    }
    return nullptr;
}

std::string teamRequirement(const std::string& teamId) {
    return "anchor apple generic and certificate leaf[subject.OU] = \"" + teamId + "\"";
}

}  // namespace lockdown

// Exam policies: what is refused (and where), the canonical form the hash is taken of, the
// shortcut texts, and which applications the matchers take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "lockdown/exam_policy.h"
#include "lockdown/key_filter.h"
#include "platform/event_tap.h"
#include "platform/services.h"
#include "support/host_services.h"

namespace {

using lockdown::AppFacts;
using lockdown::parseExamPolicy;

class ExamPolicyTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::useHostServices(); }

    static lockdown::PolicyParse parse(const char* text) {
        const json::Value value = json::Value::parse(text);
        return parseExamPolicy(&value);
    }
};

std::string sha256Hex(const std::string& bytes) {
    auto sha = platform::crypto().sha256();
    sha->update(bytes.data(), bytes.size());
    const auto digest = sha->finish();
    return text::lowercaseHex(digest->data(), digest->size());
}

TEST_F(ExamPolicyTest, ARefusedPolicyNamesItsFirstBadField) {
    const struct {
        const char* policy;
        const char* field;
    } cases[] = {
        {R"([])", "policy"},
        {R"({"prohibitedApp": []})", "policy.prohibitedApp"},
        {R"({"prohibitedApps": {}})", "policy.prohibitedApps"},
        {R"({"prohibitedApps": [{}]})", "policy.prohibitedApps[0]"},
        {R"({"prohibitedApps": [{"bundleId": "a"}, {"bundle": "b"}]})", "policy.prohibitedApps[1].bundle"},
        {R"({"prohibitedApps": [{"bundleId": ""}]})", "policy.prohibitedApps[0].bundleId"},
        {R"({"prohibitedApps": [{"bundleId": 7}]})", "policy.prohibitedApps[0].bundleId"},
        {R"({"prohibitedApps": [{"teamId": "abcde12345"}]})", "policy.prohibitedApps[0].teamId"},
        // A team id goes into a code requirement: a quote must never get there.
        {R"({"prohibitedApps": [{"teamId": "ABCDE1234\""}]})", "policy.prohibitedApps[0].teamId"},
        {R"({"prohibitedApps": [{"executable": "bin/chat"}]})", "policy.prohibitedApps[0].executable"},
        {R"({"prohibitedApps": [{"pathPrefix": "Applications"}]})", "policy.prohibitedApps[0].pathPrefix"},
        {R"({"prohibitedApps": [{"pathPrefix": "//"}]})", "policy.prohibitedApps[0].pathPrefix"},
        {R"({"onRunning": "kill"})", "policy.onRunning"},
        {R"({"permittedApps": [{"assistiveTool": "magnifier"}]})", "policy.permittedApps[0].assistiveTool"},
        {R"({"permittedApps": [{"assistiveTool": "zoom", "bundleId": "x"}]})", "policy.permittedApps[0].bundleId"},
        {R"({"keys": {"allow": ["Cmd+Tab", "Cmd+Z"]}})", "policy.keys.allow[1]"},
        {R"({"keys": {"allow": ["Injected_Key"]}})", "policy.keys.allow[0]"},
        {R"({"keys": {"block": ["Cmd+Cmd+C"]}})", "policy.keys.block[0]"},
        {R"({"keys": {"block": ["Hyper+C"]}})", "policy.keys.block[0]"},
        {R"({"keys": {"block": ["Cmd+"]}})", "policy.keys.block[0]"},
        {R"({"keys": {"deny": []}})", "policy.keys.deny"},
        {R"({"clipboard": {"clearOnStart": "yes"}})", "policy.clipboard.clearOnStart"},
        {R"({"clipboard": true})", "policy.clipboard"},
    };
    for (const auto& c : cases) {
        const lockdown::PolicyParse result = parse(c.policy);
        EXPECT_EQ(result.policy, nullptr) << c.policy;
        EXPECT_EQ(result.field, c.field) << c.policy << ": " << result.problem;
        EXPECT_FALSE(result.problem.empty()) << c.policy;
    }
}

TEST_F(ExamPolicyTest, TheHashIsTakenOfTheCanonicalTextWithDefaultsFilledIn) {
    const std::string defaults =
        R"({"clipboard":{"clearOnStart":false,"clearOnStop":false},"keys":{"allow":[],"block":[]},)"
        R"("onRunning":"refuse","permittedApps":[],"prohibitedApps":[]})";
    EXPECT_EQ(json::write(lockdown::defaultExamPolicy()->canonical), defaults);
    EXPECT_EQ(lockdown::defaultExamPolicy()->sha256, sha256Hex(defaults));
    // Absent, null and an empty object are the same policy.
    EXPECT_EQ(parseExamPolicy(nullptr).policy->sha256, sha256Hex(defaults));
    EXPECT_EQ(parse("null").policy->sha256, sha256Hex(defaults));
    EXPECT_EQ(parse("{}").policy->sha256, sha256Hex(defaults));

    // Order of the members and the spelling of a shortcut do not change the policy's name.
    const auto a = parse(R"({"keys": {"block": ["cmd+shift+v"]}, "onRunning": "terminate",
                             "prohibitedApps": [{"pathPrefix": "/Applications/Chat.app/", "bundleId": "com.example.Chat"}]})");
    const auto b = parse(R"({"prohibitedApps": [{"bundleId": "com.example.Chat", "pathPrefix": "/Applications/Chat.app"}],
                             "onRunning": "terminate", "keys": {"block": ["Shift+Command+V"]}})");
    ASSERT_NE(a.policy, nullptr) << a.field << ": " << a.problem;
    ASSERT_NE(b.policy, nullptr) << b.field << ": " << b.problem;
    EXPECT_EQ(a.policy->sha256, b.policy->sha256);
    EXPECT_EQ(a.policy->canonical["keys"]["block"], json::Value::parse(R"(["Cmd+Shift+V"])"));
    EXPECT_NE(a.policy->sha256, lockdown::defaultExamPolicy()->sha256);
}

TEST_F(ExamPolicyTest, ShortcutsAndAllowedNamesBecomeWhatTheKeyFilterReads) {
    using namespace platform::cg;
    const auto parsed = parse(R"({"keys": {"allow": ["Cmd+H", "Cmd+Shift+3", "NX_MENU"],
                                           "block": ["Cmd+C", "ctrl+option+F5", "Fn+Up"]}})");
    ASSERT_NE(parsed.policy, nullptr) << parsed.field << ": " << parsed.problem;
    const lockdown::ExamPolicy& p = *parsed.policy;
    EXPECT_TRUE(p.allowMenu);
    EXPECT_FALSE(p.allowGlobe);
    // Cmd+H and Cmd+Shift+3 pass; Cmd+Shift+4 and Cmd+Q are still blocked.
    EXPECT_EQ(lockdown::matchShortcutRule(4, kFlagCommand, p.allowedRows), nullptr);
    EXPECT_EQ(lockdown::matchShortcutRule(20, kFlagCommand | kFlagShift, p.allowedRows), nullptr);
    ASSERT_NE(lockdown::matchShortcutRule(21, kFlagCommand | kFlagShift, p.allowedRows), nullptr);
    ASSERT_NE(lockdown::matchShortcutRule(12, kFlagCommand, p.allowedRows), nullptr);

    ASSERT_EQ(p.extraBlocks.size(), 3u);
    EXPECT_EQ(p.extraBlocks[0].key, "Cmd+C");
    EXPECT_EQ(p.extraBlocks[0].keyCode, 8);
    EXPECT_EQ(p.extraBlocks[0].required, kFlagCommand);
    EXPECT_EQ(p.extraBlocks[1].key, "Ctrl+Option+F5");
    EXPECT_EQ(p.extraBlocks[1].keyCode, 96);
    EXPECT_EQ(p.extraBlocks[1].required, kFlagControl | kFlagAlternate);
    EXPECT_EQ(p.extraBlocks[2].key, "Fn+Up");
    EXPECT_EQ(p.extraBlocks[2].keyCode, 126);

    // Every name the table reports can be allowed.
    for (const std::string& name : lockdown::allowableKeyNames()) {
        const json::Value policy = {{"keys", {{"allow", {name}}}}};
        EXPECT_NE(parseExamPolicy(&policy).policy, nullptr) << name;
    }
}

TEST_F(ExamPolicyTest, MatchersTakeAnApplicationOnlyWhenEveryFieldHolds) {
    const auto parsed = parse(R"({"prohibitedApps": [
        {"bundleId": "com.example.chat", "teamId": "CHAT000001"},
        {"executable": "helper"},
        {"pathPrefix": "/Applications/Remote.app"}]})");
    ASSERT_NE(parsed.policy, nullptr) << parsed.field << ": " << parsed.problem;
    const auto& matchers = parsed.policy->prohibitedApps;
    const AppFacts chat{"COM.Example.Chat", "/Applications/Chat.app/Contents/MacOS/Chat", "/Applications/Chat.app"};
    const struct {
        AppFacts app;
        const char* team;  // the team whose signature the application carries
        const char* matchedBy;
    } cases[] = {
        {chat, "CHAT000001", "bundleId"},
        {chat, "OTHER00001", nullptr},  // the claimed bundle id alone is not enough
        {{"", "/opt/tools/helper", ""}, "", "executable"},
        {{"", "/opt/tools/helper2", ""}, "", nullptr},
        {{"com.x", "/Applications/Remote.app/Contents/MacOS/Remote", "/Applications/Remote.app"}, "", "pathPrefix"},
        {{"com.x", "/Applications/Remote.app2/Contents/MacOS/x", "/Applications/Remote.app2"}, "", nullptr},
        {{"com.x", "/Users/s/x", "/Applications/Remote.app"}, "", "pathPrefix"},
        {{}, "", nullptr},
    };
    for (const auto& c : cases) {
        const char* by = lockdown::matchApplication(matchers, c.app, [&](const std::string& team) { return team == c.team; });
        EXPECT_STREQ(by ? by : "none", c.matchedBy ? c.matchedBy : "none") << c.app.executablePath << " " << c.team;
    }
    EXPECT_EQ(lockdown::teamRequirement("CHAT000001"),
              "anchor apple generic and certificate leaf[subject.OU] = \"CHAT000001\"");
}

}  // namespace

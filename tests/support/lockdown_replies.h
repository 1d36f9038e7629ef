#pragma once
// The replies of start_lockdown as the in-process and the end-to-end tests expect them.
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lockdowntest {

inline constexpr const char* kStartedMessage = "Đã kích hoạt macOS Native Lockdown (CGEventTap + Anti-Overlay Watchdog).";
inline constexpr const char* kStartFailedMessage =
    "Không thể kích hoạt macOS Native Lockdown (CGEventTap/Accessibility bị từ chối).";
// The hash servers name the default policy by: it must never change.
inline constexpr const char* kDefaultPolicySha256 = "db54355dad8b9a609b0d70c5fd132b20fdacfdd446f1fc3e15e5e011ce020d47";

// Under the default policy, on a desktop that grants the event access and has no secure event
// input on; without the session id (see takeSessionIds).
inline nlohmann::json startedReply(const std::string& key, bool trusted, bool hook) {
    nlohmann::json reply = {{"event", "lockdown_started"}, {"type", "result"},   {"key", key},
                            {"success", hook},             {"trusted", trusted}, {"hookActive", hook},
                            {"watchdogActive", hook},      {"message", hook ? kStartedMessage : kStartFailedMessage},
                            {"postEventAccess", true},     {"listenEventAccess", true},
                            {"secureEventInput", false},   {"policySha256", kDefaultPolicySha256}};
    reply["policy"] = nlohmann::json::parse(
        R"({"clipboard":{"clearOnStart":false,"clearOnStop":false},"keys":{"allow":[],"block":[]},)"
        R"("onRunning":"refuse","permittedApps":[],"prohibitedApps":[]})");
    if (!trusted) {
        reply["missingPermissions"] = {"accessibility"};
        reply["settingsPane"] = "Privacy & Security > Accessibility";
    }
    return reply;
}

// Takes the random session id out of each lockdown_started reply, after checking its form
// (32 lowercase hex digits, present exactly when the start succeeded).
inline void takeSessionIds(std::vector<nlohmann::json>& lines) {
    for (nlohmann::json& line : lines) {
        if (!line.is_object() || line.value("event", "") != "lockdown_started") continue;
        const bool success = line.value("success", false);
        EXPECT_EQ(line.contains("sessionId"), success) << line;
        if (!line.contains("sessionId")) continue;
        const std::string id = line["sessionId"].is_string() ? line["sessionId"].get<std::string>() : "";
        EXPECT_EQ(id.size(), 32u) << line;
        for (char c : id) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << line;
        line.erase("sessionId");
    }
}

}  // namespace lockdowntest

// The inspection modes and commands of the sidecar binary on this machine's Linux readings
// (the Linux backend).
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sidecar_process.h"

namespace {

using nlohmann::json;
using testsupport::SidecarProcess;

const std::string kSidecar = KORVEN_SIDECAR_PATH;

std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

json parseObject(const std::optional<std::string>& line) {
    if (!line) return json();
    json value = json::parse(*line, nullptr, false);
    return value.is_object() ? value : json();
}

// Whether the kernel reports running under a hypervisor (the `hypervisor` cpu flag).
bool cpuFlagsListHypervisor() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::string word;
        while (words >> word) {
            if (word == "hypervisor") return true;
        }
    }
    return false;
}

void expectVmReportShape(const json& report) {
    EXPECT_EQ(keysOf(report), (std::set<std::string>{"isVm", "is_vm", "isRemote", "is_remote", "vmType", "vm_type",
                                                      "hwModel", "cpuBrand", "vmmPresent", "indicators"}));
    EXPECT_TRUE(report["isVm"].is_boolean());
    EXPECT_EQ(report["is_vm"], report["isVm"]);
    EXPECT_EQ(report["isRemote"], false);
    EXPECT_EQ(report["is_remote"], false);
    EXPECT_TRUE(report["vmType"].is_string());
    EXPECT_EQ(report["vm_type"], report["vmType"]);
    EXPECT_TRUE(report["hwModel"].is_string());
    EXPECT_TRUE(report["cpuBrand"].is_string());
    EXPECT_TRUE(report["vmmPresent"].is_number_integer());
    ASSERT_TRUE(report["indicators"].is_array());
    for (const auto& item : report["indicators"]) EXPECT_TRUE(item.is_string());
    EXPECT_EQ(report["isVm"].get<bool>(), !report["indicators"].empty());
    EXPECT_EQ(report["vmType"] == "none", report["indicators"].empty());
}

// This machine's own evidence: the hypervisor cpu flag is the kernel flag; on Linux no model
// name is a real Mac's, so the flag alone makes it a virtual machine.
void expectHonestAboutThisMachine(const json& report) {
    const bool flag = cpuFlagsListHypervisor();
    EXPECT_EQ(report["vmmPresent"], flag ? 1 : 0);
    const std::string flagIndicator =
        "sysctl kern.hv_vmm_present = 1 (Model: " + report["hwModel"].get<std::string>() + ")";
    bool hasFlagIndicator = false;
    for (const auto& item : report["indicators"]) hasFlagIndicator |= item == flagIndicator;
    EXPECT_EQ(hasFlagIndicator, flag);
    if (flag) {
        EXPECT_EQ(report["isVm"], true);
    }
}

// Runs a one-shot mode: exit status 0, nothing on standard error, exactly one line of output
// holding one JSON object.
void runOneShot(const char* flag, json& report) {
    auto child = SidecarProcess::spawn(kSidecar, {flag});
    ASSERT_NE(child, nullptr);
    const std::string out = child->readRemainingOutput();
    EXPECT_EQ(child->waitForExit(), 0);
    EXPECT_EQ(child->standardError(), "");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
    report = parseObject(out.substr(0, out.size() - 1));
    ASSERT_TRUE(report.is_object()) << out;
}

TEST(InspectModes, CheckVmWritesTheReportAloneAndExitsZero) {
    json report;
    ASSERT_NO_FATAL_FAILURE(runOneShot("--check-vm", report));
    expectVmReportShape(report);
    expectHonestAboutThisMachine(report);
}

TEST(InspectModes, CheckDisplaysWritesTheReportWithItsEventAndExitsZero) {
    json report;
    ASSERT_NO_FATAL_FAILURE(runOneShot("--check-displays", report));
    EXPECT_EQ(keysOf(report), (std::set<std::string>{"event", "ok", "count", "onlineCount", "activeCount", "isMirrored",
                                                      "universalControlActive", "labels"}));
    EXPECT_EQ(report["event"], "display_status");
    ASSERT_TRUE(report["onlineCount"].is_number_integer());
    ASSERT_TRUE(report["labels"].is_array());
    // Linux: no window list (so no Universal Control), no hardware mirroring, active = online.
    const int online = report["onlineCount"].get<int>();
    EXPECT_EQ(report["activeCount"], online);
    EXPECT_EQ(report["isMirrored"], false);
    EXPECT_EQ(report["universalControlActive"], false);
    EXPECT_EQ(report["labels"].size(), static_cast<std::size_t>(online));
    EXPECT_EQ(report["count"], std::max(online, 1));
    EXPECT_EQ(report["ok"], online <= 1);
    if (!std::filesystem::exists("/sys/class/drm")) {
        EXPECT_EQ(online, 0) << "a headless machine has no display";
    }
}

TEST(InspectCommands, ServedOverTheChannel) {
    auto child = SidecarProcess::spawn(kSidecar, {"--electron-ipc"});
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(parseObject(child->readLine())["event"], "ready") << child->standardError();

    ASSERT_TRUE(child->writeLine(R"({"action":"check_vm"})"));
    json first = parseObject(child->readLine());
    json reply = first;
    if (first["event"] == "vm_detected") {
        reply = parseObject(child->readLine());
        EXPECT_EQ(keysOf(first), (std::set<std::string>{"event", "type", "key", "desc"}));
        EXPECT_EQ(first["type"], "vm_detected");
        EXPECT_EQ(first["key"], reply["vmType"]);
        std::string joined;
        for (const auto& item : reply["indicators"]) joined += (joined.empty() ? "" : "; ") + item.get<std::string>();
        EXPECT_EQ(first["desc"], joined);
    }
    EXPECT_EQ(keysOf(reply), (std::set<std::string>{"event", "type", "key", "success", "isVm", "is_vm", "isRemote",
                                                     "is_remote", "vmType", "vm_type", "indicators", "data"}));
    EXPECT_EQ(reply["event"], "vm_status");
    EXPECT_EQ(reply["type"], "result");
    EXPECT_EQ(reply["key"], "check_vm");
    EXPECT_EQ(reply["success"], true);
    expectVmReportShape(reply["data"]);
    expectHonestAboutThisMachine(reply["data"]);
    EXPECT_EQ(first["event"] == "vm_detected", reply["data"]["isVm"] == true);
    for (const char* key : {"isVm", "is_vm", "isRemote", "is_remote", "vmType", "vm_type", "indicators"}) {
        EXPECT_EQ(reply[key], reply["data"][key]) << key;
    }

    ASSERT_TRUE(child->writeLine(R"({"command":"check_displays"})"));
    const json displays = parseObject(child->readLine());
    EXPECT_EQ(keysOf(displays), (std::set<std::string>{"event", "type", "key", "success", "ok", "count", "onlineCount",
                                                        "activeCount", "isMirrored", "universalControlActive",
                                                        "labels", "data"}));
    EXPECT_EQ(displays["event"], "display_status");
    EXPECT_EQ(displays["type"], "result");
    EXPECT_EQ(displays["key"], "check_displays");
    EXPECT_EQ(displays["success"], true);
    EXPECT_EQ(keysOf(displays["data"]), (std::set<std::string>{"ok", "count", "onlineCount", "activeCount",
                                                                "isMirrored", "universalControlActive", "labels"}));
    for (const char* key : {"ok", "count", "onlineCount", "activeCount", "isMirrored", "universalControlActive",
                            "labels"}) {
        EXPECT_EQ(displays[key], displays["data"][key]) << key;
    }

    child->closeStdin();
    EXPECT_EQ(child->readRemainingOutput(), "");
    EXPECT_EQ(child->waitForExit(), 0);
}

}  // namespace

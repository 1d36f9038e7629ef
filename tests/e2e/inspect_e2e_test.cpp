#ifdef KORVEN_WITH_SIMULATOR
// The inspection modes and commands of the sidecar binary on a simulated Mac (on the host's
// own readings: tests/linux/inspect_native_e2e_test.cpp).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sidecar_process.h"

namespace {

using nlohmann::json;
using testsupport::SidecarProcess;

const std::string kSidecar = KORVEN_SIDECAR_PATH;

json parseObject(const std::optional<std::string>& line) {
    if (!line) return json();
    json value = json::parse(*line, nullptr, false);
    return value.is_object() ? value : json();
}

// A virtual machine with two displays and Universal Control on screen, checked line for line.
const std::string kScenario =
    std::string(KORVEN_SOURCE_DIR) + "/tests/fixtures/inspect/sim_virtual_mac_shared_screen.json";

const std::string kVmReport =
    R"j({"cpuBrand":"Apple M2 (Virtual)","hwModel":"VirtualMac2,1","indicators":[)j"
    R"j("Phát hiện dấu hiệu máy ảo 'virtualmac' trong thông tin phần cứng (hw.model\/ioreg)",)j"
    R"j("Phát hiện dấu hiệu máy ảo 'apple virtual machine' trong thông tin phần cứng (hw.model\/ioreg)",)j"
    R"j("sysctl kern.hv_vmm_present = 1 (Model: VirtualMac2,1)"],"isRemote":false,"isVm":true,)j"
    R"j("is_remote":false,"is_vm":true,"vmType":"Apple Virtualization (VM)",)j"
    R"j("vm_type":"Apple Virtualization (VM)","vmmPresent":1})j";

const std::string kDisplayLabels =
    R"j(["Built-in Display (1512x982)","External\/Virtual Display #69733248 (2560x1440)",)j"
    R"j("Universal Control (312x180)"])j";

std::unique_ptr<SidecarProcess> spawnOnScenario(std::vector<std::string> args) {
    SidecarProcess::Options options;
    options.args = std::move(args);
    options.args.push_back("--dev-mode");
    options.env["KORVEN_SIM_SCENARIO"] = kScenario;
    return SidecarProcess::spawn(kSidecar, options);
}

TEST(InspectModesOnSimulatedMac, OneShotReportsLineForLine) {
    struct Case {
        const char* mode;
        std::string line;
    };
    const Case cases[] = {
        {"--check-vm", kVmReport},
        // A bad verdict still exits 0; the report gains `event` and nothing else.
        {"--check-displays", R"j({"activeCount":2,"count":2,"event":"display_status","isMirrored":false,"labels":)j" +
                                 kDisplayLabels + R"j(,"ok":false,"onlineCount":2,"universalControlActive":true})j"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto child = spawnOnScenario({c.mode});
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->readRemainingOutput(), c.line + "\n");
        EXPECT_EQ(child->waitForExit(), 0);
        EXPECT_EQ(child->standardError(), "");
    }
}

TEST(InspectModesOnSimulatedMac, CommandsLineForLine) {
    auto child = spawnOnScenario({"--electron-ipc"});
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(parseObject(child->readLine())["event"], "ready") << child->standardError();

    ASSERT_TRUE(child->writeLine(R"j({"action":"check_vm"})j"));
    EXPECT_EQ(child->readLine(),
              R"j({"desc":"Phát hiện dấu hiệu máy ảo 'virtualmac' trong thông tin phần cứng (hw.model\/ioreg); )j"
              R"j(Phát hiện dấu hiệu máy ảo 'apple virtual machine' trong thông tin phần cứng (hw.model\/ioreg); )j"
              R"j(sysctl kern.hv_vmm_present = 1 (Model: VirtualMac2,1)","event":"vm_detected",)j"
              R"j("key":"Apple Virtualization (VM)","type":"vm_detected"})j");
    const json vmReport = json::parse(kVmReport);
    EXPECT_EQ(parseObject(child->readLine()),
              (json{{"event", "vm_status"}, {"type", "result"}, {"key", "check_vm"}, {"success", true},
                    {"isVm", true}, {"is_vm", true}, {"isRemote", false}, {"is_remote", false},
                    {"vmType", "Apple Virtualization (VM)"}, {"vm_type", "Apple Virtualization (VM)"},
                    {"indicators", vmReport["indicators"]}, {"data", vmReport}}));

    ASSERT_TRUE(child->writeLine(R"j({"command":"check_displays"})j"));
    const std::string report = R"j({"activeCount":2,"count":2,"isMirrored":false,"labels":)j" + kDisplayLabels +
                               R"j(,"ok":false,"onlineCount":2,"universalControlActive":true})j";
    EXPECT_EQ(child->readLine(), R"j({"activeCount":2,"count":2,"data":)j" + report +
                                     R"j(,"event":"display_status","isMirrored":false,"key":"check_displays","labels":)j" +
                                     kDisplayLabels +
                                     R"j(,"ok":false,"onlineCount":2,"success":true,"type":"result",)j"
                                     R"j("universalControlActive":true})j");

    child->closeStdin();
    EXPECT_EQ(child->readRemainingOutput(), "");
    EXPECT_EQ(child->waitForExit(), 0);
}

}  // namespace
#endif

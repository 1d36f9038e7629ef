// The Linux readings behind sysctl, the platform-expert dump and the display list, over
// recorded machine trees (a laptop, a QEMU guest, an ARM board without DMI).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inspect/vm_rules.h"
#include "platform/linux/linux_inspect_readings.h"

namespace {

namespace readings = platform::linuxos::readings;

readings::SourcePaths machine(const std::string& name) {
    const std::string root = std::string(KORVEN_SOURCE_DIR) + "/tests/fixtures/inspect/host/" + name;
    readings::SourcePaths p;
    p.cpuinfo = root + "/cpuinfo";
    p.dmiDir = root + "/dmi";
    p.deviceTreeModel = root + "/device-tree-model";
    p.drmDir = root + "/drm";
    return p;
}

std::optional<int32_t> asInt(const std::optional<std::string>& bytes) {
    if (!bytes || bytes->size() != sizeof(int32_t)) return std::nullopt;
    int32_t v = 0;
    std::memcpy(&v, bytes->data(), sizeof v);
    return v;
}

std::string text(const char* s) { return std::string(s) + '\0'; }

struct SysctlCase {
    const char* machine;
    std::optional<std::string> model;
    std::optional<std::string> brand;
    std::optional<int32_t> vmm;
};

TEST(HostReadings, SysctlNamesFromDmiDeviceTreeAndCpuinfo) {
    const SysctlCase cases[] = {
        {"laptop", text("20XW0055GE"), text("11th Gen Intel(R) Core(TM) i7-1185G7 @ 3.00GHz"), 0},
        {"qemu-guest", text("Standard PC (Q35 + ICH9, 2009)"), text("QEMU Virtual CPU version 2.5+"), 1},
        // No DMI: the device-tree model; no "model name" line on this CPU.
        {"arm-board", text("Raspberry Pi 4 Model B Rev 1.4"), std::nullopt, 0},
        {"missing-machine", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const SysctlCase& c : cases) {
        SCOPED_TRACE(c.machine);
        const readings::SourcePaths p = machine(c.machine);
        EXPECT_EQ(readings::sysctlValue("hw.model", p), c.model);
        EXPECT_EQ(readings::sysctlValue("machdep.cpu.brand_string", p), c.brand);
        EXPECT_EQ(asInt(readings::sysctlValue("kern.hv_vmm_present", p)), c.vmm);
        EXPECT_EQ(readings::sysctlValue("hw.memsize", p), std::nullopt);
        EXPECT_EQ(readings::sysctlValue("", p), std::nullopt);
    }
}

// A flag list that merely contains the word inside another flag is not the flag.
TEST(HostReadings, HypervisorFlagIsAWholeWord) {
    const std::string path = ::testing::TempDir() + "/inspect_cpuinfo_" + std::to_string(::getpid());
    std::ofstream(path) << "model name\t: Some CPU\nflags\t\t: fpu nohypervisor hypervisor_x\n";
    readings::SourcePaths p;
    p.cpuinfo = path;
    EXPECT_EQ(asInt(readings::sysctlValue("kern.hv_vmm_present", p)), 0);
    std::remove(path.c_str());
}

TEST(HostReadings, PlatformExpertDumpFromDmi) {
    const std::optional<std::string> qemu = readings::platformExpertTextFromDmi(machine("qemu-guest"));
    ASSERT_TRUE(qemu);
    EXPECT_EQ(*qemu,
              "+-o Standard PC (Q35 + ICH9, 2009)  <class IOPlatformExpertDevice>\n"
              "    {\n"
              "      \"manufacturer\" = <\"QEMU\">\n"
              "      \"model\" = <\"Standard PC (Q35 + ICH9, 2009)\">\n"
              "      \"version\" = <\"pc-q35-8.2\">\n"
              "      \"bios-vendor\" = <\"EFI Development Kit II / OVMF\">\n"
              "      \"bios-version\" = <\"0.0.0\">\n"
              "      \"IOPlatformUUID\" = \"0f2c8a4e-6b1d-4c3a-9e7f-5d2b1a0c9e84\"\n"
              "    }\n");

    const std::optional<std::string> laptop = readings::platformExpertTextFromDmi(machine("laptop"));
    ASSERT_TRUE(laptop);
    EXPECT_NE(laptop->find("\"manufacturer\" = <\"LENOVO\">\n"), std::string::npos);
    EXPECT_NE(laptop->find("\"bios-version\" = <\"N32ET86W (1.62 )\">\n"), std::string::npos);
    EXPECT_EQ(laptop->find("IOPlatformUUID"), std::string::npos);  // product_uuid not readable there

    EXPECT_EQ(readings::platformExpertTextFromDmi(machine("arm-board")), std::nullopt);
}

// The rules see through the Linux readings: a QEMU guest is a QEMU VM, the laptop is none.
TEST(HostReadings, VmRulesOverLinuxMachines) {
    auto factsOf = [](const readings::SourcePaths& p) {
        auto trimmedText = [](std::optional<std::string> v) {
            std::string s = v.value_or("");
            return s.substr(0, s.find('\0'));
        };
        MacVmDetector::VmFacts f;
        f.model = trimmedText(readings::sysctlValue("hw.model", p));
        f.cpu = trimmedText(readings::sysctlValue("machdep.cpu.brand_string", p));
        f.vmm = asInt(readings::sysctlValue("kern.hv_vmm_present", p)).value_or(0);
        f.registry = readings::platformExpertTextFromDmi(p).value_or("");
        return f;
    };
    const json::Value guest = MacVmDetector::reportFrom(factsOf(machine("qemu-guest")));
    EXPECT_EQ(guest.at("vmType"), "QEMU");
    EXPECT_EQ(guest.at("indicators").back(),
              "sysctl kern.hv_vmm_present = 1 (Model: Standard PC (Q35 + ICH9, 2009))");
    EXPECT_EQ(MacVmDetector::reportFrom(factsOf(machine("laptop"))).at("isVm"), false);
    EXPECT_EQ(MacVmDetector::reportFrom(factsOf(machine("arm-board"))).at("isVm"), false);
}

struct DrmCase {
    const char* machine;
    std::vector<readings::DrmDisplay> displays;
};

platform::Rect at(double x, double w, double h) {
    platform::Rect r;
    r.x = x;
    r.width = w;
    r.height = h;
    return r;
}

TEST(HostReadings, DrmConnectorsConnectedAndEnabledPlacedLeftToRight) {
    const DrmCase cases[] = {
        // Sorted: DP-1 (disconnected), DP-2 (disabled), HDMI-A-1, eDP-1.
        {"laptop",
         {{3, "card0-HDMI-A-1", false, at(0, 2560, 1440)}, {4, "card0-eDP-1", true, at(2560, 1920, 1200)}}},
        {"qemu-guest", {{1, "card0-Virtual-1", false, at(0, 1280, 800)}}},
        {"arm-board", {}},
    };
    for (const DrmCase& c : cases) {
        SCOPED_TRACE(c.machine);
        const std::vector<readings::DrmDisplay> got = readings::drmDisplays(machine(c.machine));
        ASSERT_EQ(got.size(), c.displays.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, c.displays[i].id);
            EXPECT_EQ(got[i].connector, c.displays[i].connector);
            EXPECT_EQ(got[i].builtin, c.displays[i].builtin);
            EXPECT_EQ(got[i].bounds.x, c.displays[i].bounds.x);
            EXPECT_EQ(got[i].bounds.y, 0);
            EXPECT_EQ(got[i].bounds.width, c.displays[i].bounds.width);
            EXPECT_EQ(got[i].bounds.height, c.displays[i].bounds.height);
        }
    }
}

}  // namespace

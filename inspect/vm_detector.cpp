#include "inspect/vm_detector.h"

#include <array>
#include <string_view>

#include "inspect/system_tools.h"
#include "inspect/vm_rules.h"
#include "common/text.h"
#include "platform/services.h"

namespace MacVmDetector {
namespace {

struct Signature {
    std::string_view needle;  // lower case, matched as a plain substring
    std::string_view type;
};

// Tested in this order; the first match names the type, every match is evidence.
constexpr std::array<Signature, 8> kSignatures{{
    {"vmware", "VMware"},
    {"virtualbox", "VirtualBox"},
    {"innotek", "VirtualBox"},
    {"parallels", "Parallels"},
    {"qemu", "QEMU"},
    {"utm", "UTM"},
    {"virtualmac", "Apple Virtualization (VM)"},
    {"apple virtual machine", "Apple Virtualization (VM)"},
}};

constexpr std::array<std::string_view, 5> kRealMacPrefixes{"macbook", "imac", "macmini", "macpro", "macstudio"};

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// One or more ASCII digits starting at pos; returns the position after them, or npos.
std::size_t skipDigits(const std::string& s, std::size_t pos) {
    std::size_t end = pos;
    while (end < s.size() && isAsciiDigit(s[end])) ++end;
    return end == pos ? std::string::npos : end;
}

}  // namespace

bool isRealMacModel(const std::string& lowerModel) {
    for (std::string_view prefix : kRealMacPrefixes) {
        if (text::startsWith(lowerModel, prefix)) return true;
    }
    // Whole-string "mac<digits>,<digits>" (Mac14,2 and its kin).
    if (!text::startsWith(lowerModel, "mac")) return false;
    std::size_t pos = skipDigits(lowerModel, 3);
    if (pos == std::string::npos || pos >= lowerModel.size() || lowerModel[pos] != ',') return false;
    pos = skipDigits(lowerModel, pos + 1);
    return pos == lowerModel.size();
}

json::Value reportFrom(const VmFacts& facts) {
    const std::string haystack = text::lowercased(facts.model + "\n" + facts.cpu + "\n" + facts.registry);

    std::string vmType = "none";
    json::Value indicators = json::Value::array();
    for (const Signature& sig : kSignatures) {
        if (!text::contains(haystack, sig.needle)) continue;
        if (vmType == "none") vmType = std::string(sig.type);
        indicators.push_back("Phát hiện dấu hiệu máy ảo '" + std::string(sig.needle) +
                             "' trong thông tin phần cứng (hw.model/ioreg)");
    }

    // The kernel flag is also set on a real Mac running a hypervisor itself, so it counts only
    // when the model is not a real Mac's (or says it is virtual).
    const std::string lowerModel = text::lowercased(facts.model);
    const bool realMac = isRealMacModel(lowerModel);
    if (facts.vmm != 0 && (!realMac || text::contains(lowerModel, "virtual"))) {
        if (vmType == "none") vmType = "Hypervisor VM";
        indicators.push_back("sysctl kern.hv_vmm_present = " + std::to_string(facts.vmm) + " (Model: " +
                             facts.model + ")");
    }

    const bool isVm = !indicators.empty();
    json::Value report = json::Value::object();
    report["isVm"] = isVm;
    report["is_vm"] = isVm;
    report["isRemote"] = false;
    report["is_remote"] = false;
    report["vmType"] = vmType;
    report["vm_type"] = vmType;
    report["hwModel"] = facts.model;
    report["cpuBrand"] = facts.cpu;
    report["vmmPresent"] = facts.vmm;
    report["indicators"] = std::move(indicators);
    return report;
}

json::Value check() {
    VmFacts facts;
    facts.model = sysctlString("hw.model");
    facts.cpu = sysctlString("machdep.cpu.brand_string");
    facts.vmm = sysctlInt("kern.hv_vmm_present");
    // `/usr/sbin/ioreg -rd1 -c IOPlatformExpertDevice`; the backend decides how it is obtained.
    facts.registry = platform::ioRegistry().platformExpertDeviceText().value_or("");
    return reportFrom(facts);
}

}  // namespace MacVmDetector

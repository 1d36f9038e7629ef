#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/linux/linux_backends.h"
#include "platform/linux/linux_inspect_readings.h"

namespace platform::linuxos {
namespace readings {
namespace {

std::string trimmedAscii(const std::string& s) {
    const char* blanks = " \t\r\n\v\f";
    const std::size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// "key<TAB>: value" lines of /proc/cpuinfo: the value of the first line with this key.
std::optional<std::string> cpuinfoField(const std::string& cpuinfo, const std::string& key) {
    std::istringstream lines(cpuinfo);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (trimmedAscii(line.substr(0, colon)) == key) return trimmedAscii(line.substr(colon + 1));
    }
    return std::nullopt;
}

bool cpuinfoHasFlag(const std::string& cpuinfo, const std::string& flag) {
    std::istringstream lines(cpuinfo);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || trimmedAscii(line.substr(0, colon)) != "flags") continue;
        std::istringstream words(line.substr(colon + 1));
        std::string word;
        while (words >> word) {
            if (word == flag) return true;
        }
    }
    return false;
}

std::optional<std::string> nonEmpty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// The device-tree model is a NUL-terminated string.
std::optional<std::string> deviceTreeModel(const SourcePaths& paths) {
    std::optional<std::string> raw = readSmallFile(paths.deviceTreeModel);
    if (!raw) return std::nullopt;
    return nonEmpty(trimmedAscii(raw->substr(0, raw->find('\0'))));
}

std::optional<std::string> hardwareModel(const SourcePaths& paths) {
    if (std::optional<std::string> product = readSmallFile(paths.dmiDir + "/product_name")) {
        if (std::optional<std::string> model = nonEmpty(trimmedAscii(*product))) return model;
    }
    return deviceTreeModel(paths);
}

std::string withNul(std::string s) {
    s.push_back('\0');
    return s;
}

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content;
    char buffer[4096];
    // Cap the read: these are one-line kernel attributes, not files to slurp.
    while (content.size() < (1u << 20) && in.read(buffer, sizeof buffer).gcount() > 0) {
        content.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
    return content;
}

std::optional<std::string> sysctlValue(const std::string& name, const SourcePaths& paths) {
    if (name == "hw.model") {
        std::optional<std::string> model = hardwareModel(paths);
        if (!model) return std::nullopt;
        return withNul(*model);
    }
    if (name == "machdep.cpu.brand_string") {
        std::optional<std::string> cpuinfo = readSmallFile(paths.cpuinfo);
        if (!cpuinfo) return std::nullopt;
        std::optional<std::string> brand = cpuinfoField(*cpuinfo, "model name");
        if (!brand || brand->empty()) return std::nullopt;
        return withNul(*brand);
    }
    if (name == "kern.hv_vmm_present") {
        std::optional<std::string> cpuinfo = readSmallFile(paths.cpuinfo);
        if (!cpuinfo) return std::nullopt;
        const int32_t present = cpuinfoHasFlag(*cpuinfo, "hypervisor") ? 1 : 0;
        std::string bytes(sizeof present, '\0');
        std::memcpy(bytes.data(), &present, sizeof present);
        return bytes;
    }
    return std::nullopt;
}

}  // namespace readings

namespace {
class HostSysctl final : public Sysctl {
public:
    std::optional<std::string> valueByName(const std::string& name) override {
        return readings::sysctlValue(name, readings::SourcePaths{});
    }
};
}  // namespace

Sysctl& sysctl() {
    static HostSysctl& s = *new HostSysctl();  // never destroyed: detached threads use it during exit
    return s;
}

}  // namespace platform::linuxos

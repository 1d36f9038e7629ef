#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"

// What Linux offers in place of the Mac's sysctl names, platform-expert registry entry and
// display list. The sources are paths so that recorded machine trees can stand in for them.
namespace platform::linuxos::readings {

struct SourcePaths {
    std::string cpuinfo = "/proc/cpuinfo";
    std::string dmiDir = "/sys/class/dmi/id";
    std::string deviceTreeModel = "/proc/device-tree/model";
    std::string drmDir = "/sys/class/drm";
};

// A small file's whole contents, nullopt when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path);

// hw.model, machdep.cpu.brand_string (text with a trailing NUL) and kern.hv_vmm_present
// (native-endian 32-bit integer); nullopt for other names or when the source is unreadable.
std::optional<std::string> sysctlValue(const std::string& name, const SourcePaths& paths);

// An ioreg-like dump of the platform-expert entry built from the DMI strings; nullopt when
// the machine exposes none of them.
std::optional<std::string> platformExpertTextFromDmi(const SourcePaths& paths);

struct DrmDisplay {
    uint32_t id = 0;         // position among all connectors, sorted by name, plus one
    std::string connector;   // e.g. "card0-eDP-1"
    bool builtin = false;    // eDP, LVDS or DSI
    Rect bounds;             // preferred mode, displays placed left to right
};

// The connected and enabled connectors, in name order.
std::vector<DrmDisplay> drmDisplays(const SourcePaths& paths);

}  // namespace platform::linuxos::readings

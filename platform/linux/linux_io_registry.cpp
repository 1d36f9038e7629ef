#include <unistd.h>

#include <sys/stat.h>

#include "common/text.h"
#include "platform/linux/linux_backends.h"
#include "platform/linux/linux_inspect_readings.h"

namespace platform::linuxos {
namespace readings {
namespace {

// One DMI attribute as a registry value: trimmed, valid UTF-8, on one line and without the
// quote that would end the value early.
std::optional<std::string> dmiValue(const SourcePaths& paths, const char* attribute) {
    std::optional<std::string> raw = readSmallFile(paths.dmiDir + "/" + attribute);
    if (!raw) return std::nullopt;
    std::string value = text::replacingInvalidUtf8(*raw);
    for (char& c : value) {
        if (c == '"') c = '\'';
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    const std::size_t first = value.find_first_not_of(' ');
    if (first == std::string::npos) return std::nullopt;
    return value.substr(first, value.find_last_not_of(' ') - first + 1);
}

}  // namespace

// The dump mimics `ioreg -rd1 -c IOPlatformExpertDevice`: a "+-o" line naming the entry,
// then its properties in braces, one `"key" = value` per line. Firmware strings are shown as
// the tool shows data properties, `<"text">`; the platform UUID as a plain string, as the
// tool prints IOPlatformUUID (product_uuid is readable by root only on most systems):
//
//   +-o Standard PC (Q35 + ICH9, 2009)  <class IOPlatformExpertDevice>
//       {
//         "manufacturer" = <"QEMU">
//         "model" = <"Standard PC (Q35 + ICH9, 2009)">
//         "version" = <"pc-q35-8.2">
//         "board-vendor" = <"...">
//         "board-name" = <"...">
//         "bios-vendor" = <"SeaBIOS">
//         "bios-version" = <"1.16.3-debian-1.16.3-2">
//         "IOPlatformUUID" = "0f2c...-..."
//       }
std::optional<std::string> platformExpertTextFromDmi(const SourcePaths& paths) {
    struct Row {
        const char* key;
        const char* attribute;
    };
    static constexpr Row kDataRows[] = {
        {"manufacturer", "sys_vendor"},     {"model", "product_name"},     {"version", "product_version"},
        {"board-vendor", "board_vendor"},   {"board-name", "board_name"},  {"bios-vendor", "bios_vendor"},
        {"bios-version", "bios_version"},
    };

    std::string properties;
    std::optional<std::string> entryName;
    for (const Row& row : kDataRows) {
        std::optional<std::string> value = dmiValue(paths, row.attribute);
        if (!value) continue;
        if (std::string(row.attribute) == "product_name") entryName = value;
        properties += "      \"" + std::string(row.key) + "\" = <\"" + *value + "\">\n";
    }
    if (std::optional<std::string> uuid = dmiValue(paths, "product_uuid")) {
        properties += "      \"IOPlatformUUID\" = \"" + *uuid + "\"\n";
    }
    if (properties.empty()) return std::nullopt;
    return "+-o " + entryName.value_or("Linux") + "  <class IOPlatformExpertDevice>\n    {\n" + properties +
           "    }\n";
}

}  // namespace readings

namespace {

constexpr const char* kRegistryTool = "/usr/sbin/ioreg";

bool isExecutableFile(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

class HostIoRegistry final : public IoRegistry {
public:
    std::optional<std::string> platformExpertDeviceText() override {
        if (isExecutableFile(kRegistryTool)) {
            std::optional<std::string> out =
                platform::launcher().runCapturingOutput(kRegistryTool, {"-rd1", "-c", "IOPlatformExpertDevice"});
            if (!out || !text::isValidUtf8(*out)) return std::nullopt;
            return out;
        }
        return readings::platformExpertTextFromDmi(readings::SourcePaths{});
    }
};

}  // namespace

IoRegistry& ioRegistry() {
    static HostIoRegistry& r = *new HostIoRegistry();  // never destroyed: detached threads use it during exit
    return r;
}

}  // namespace platform::linuxos

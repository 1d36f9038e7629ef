#include "inspect/system_tools.h"

#include <cstring>

#include "common/text.h"
#include "platform/services.h"

std::optional<std::string> runCommand(const std::string& executable, const std::vector<std::string>& args) {
    auto output = platform::launcher().runCapturingOutput(executable, args);
    if (!output || !text::isValidUtf8(*output)) return std::nullopt;
    return output;
}

std::string sysctlString(const std::string& name) {
    auto value = platform::sysctl().valueByName(name);
    if (!value || value->empty()) return "";
    const auto nul = value->find('\0');
    return text::trimWhitespaceAndNewlines(std::string_view(*value).substr(0, nul));
}

int32_t sysctlInt(const std::string& name) {
    auto value = platform::sysctl().valueByName(name);
    // A value wider than the 4-byte buffer makes the read fail.
    if (!value || value->size() > sizeof(int32_t)) return 0;
    int32_t result = 0;
    std::memcpy(&result, value->data(), value->size());
    return result;
}

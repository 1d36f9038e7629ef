#include "inspect/system_tools.h"

// Placeholders until the helpers land.
std::optional<std::string> runCommand(const std::string&, const std::vector<std::string>&) { return std::nullopt; }
std::string sysctlString(const std::string&) { return ""; }
int32_t sysctlInt(const std::string&) { return 0; }

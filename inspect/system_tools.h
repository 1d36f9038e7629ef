#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Runs a program without a shell; its standard output decoded as UTF-8, or nullopt when it
// cannot be started or prints invalid UTF-8.
std::optional<std::string> runCommand(const std::string& executable, const std::vector<std::string>& args);
// sysctlbyname text value up to its first NUL, trimmed; "" when unreadable.
std::string sysctlString(const std::string& name);
// sysctlbyname 32-bit integer value; 0 when unreadable.
int32_t sysctlInt(const std::string& name);

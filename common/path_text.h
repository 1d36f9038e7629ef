#pragma once
#include <string>

// Path text operations with Foundation's meanings.
namespace pathtext {
std::string lastComponent(const std::string& path);
std::string deletingLastComponent(const std::string& path);
std::string deletingExtension(const std::string& name);
std::string appendingComponent(const std::string& path, const std::string& component);
// URL.standardized: "." and ".." removed lexically, no links resolved, no trailing slash.
std::string standardized(const std::string& path);
}  // namespace pathtext

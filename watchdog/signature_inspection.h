#pragma once
#include <set>
#include <string>

// Signing identifiers of the macOS components whose windows legitimately float above others.
std::set<std::string> defaultAllowedAppleSystemSigningIds();

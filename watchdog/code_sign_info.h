#pragma once
#include <cstdint>
#include <string>

// Per-pid code-signing verdict, validated by the executable path it was computed for.
struct CachedCodeSignInfo {
    std::string execPath;
    bool isAppleAllowed = false;
    bool isSameElectronBundle = false;
    std::string signingId;
    uint32_t uid = 0;
};

#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace AsarAttestation {

// The attestation object (token and the values it binds).
json::Value createAttestation(const std::optional<std::string>& nonce = std::nullopt,
                              const std::optional<std::string>& baseSecret = std::nullopt,
                              const std::optional<std::string>& explicitAsarPath = std::nullopt,
                              const std::optional<std::string>& deviceIdOverride = std::nullopt);

bool verifyAttestationToken(const std::string& token,
                            const std::optional<std::string>& expectedAsarHash = std::nullopt,
                            const std::optional<std::string>& baseSecret = std::nullopt,
                            int64_t maxClockSkewSeconds = 300);

// The --test-attestation mode: refuses, or writes the attestation_test report; ends the process.
[[noreturn]] void runAttestationSelfTest();

}  // namespace AsarAttestation

// The IPC commands refresh_asar, attest_asar, get_attestation and attest.
void registerAttestationCommands();

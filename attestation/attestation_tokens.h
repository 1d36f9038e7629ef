#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "attestation/attestation.h"

namespace AsarAttestation {

// The signed text: "v1|ts|nonce|deviceId|asarHash|pid|version", fields unescaped (so tokens
// are made, and accepted, only for fields without "|").
std::string canonicalString(int64_t ts, std::string_view nonce, std::string_view deviceId,
                            std::string_view asarHash, int64_t pid, std::string_view version);

}  // namespace AsarAttestation

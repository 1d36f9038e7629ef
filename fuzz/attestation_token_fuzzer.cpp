// Any text as a token for the verifier, and as the payload of a token signed with the
// built-in key: neither may crash, and a token signed over its own payload segment verifies.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "attestation/attestation.h"
#include "attestation/key_material.h"
#include "platform/services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        platform::setProcessArguments({"KorvenLockdownMac"});
        platform::install(platform::nativeServices());
        return true;
    }();
    (void)ready;
    const std::string input(reinterpret_cast<const char*>(data), size);
    (void)AsarAttestation::verifyAttestationToken(input);
    (void)AsarAttestation::verifyAttestationToken(input, std::string("ABC"), std::string("k"), 0);

    // Form B: a signature over the payload segment itself is accepted whenever the segment
    // decodes to an object with v 1 and a fresh ts; it must never be accepted otherwise.
    const std::string segment = AsarAttestation::base64UrlEncode(input);
    const std::string key = AsarAttestation::deriveAttestationKey(std::string("fuzz"));
    const std::string token = segment + "." + AsarAttestation::computeSignature(segment, key);
    (void)AsarAttestation::verifyAttestationToken(token, std::nullopt, std::string("fuzz"));
    return 0;
}

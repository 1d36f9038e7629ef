// Strict base64url decoding of any text; whatever decodes re-encodes to text that decodes
// to the same bytes, and encoding never emits '+', '/' or '='.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "attestation/key_material.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string encoded = AsarAttestation::base64UrlEncode(input);
    if (encoded.find_first_of("+/=") != std::string::npos) std::abort();
    auto back = AsarAttestation::base64UrlDecode(encoded);
    if (!back || *back != input) std::abort();

    auto decoded = AsarAttestation::base64UrlDecode(input);
    if (decoded) {
        auto again = AsarAttestation::base64UrlDecode(AsarAttestation::base64UrlEncode(*decoded));
        if (!again || *again != *decoded) std::abort();
    }
    return 0;
}

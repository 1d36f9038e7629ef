// The checksums.json reader over any file text: it may find a checksum or not, never crash,
// and what it returns is a non-empty lower-case text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "attestation/asar_hash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto checksum = AsarAttestation::checksumFromChecksumsJson(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (checksum && checksum->empty()) std::abort();
    return 0;
}

// Benchmark helper: hashes one file through the sidecar's streaming file hash on the host
// backend and prints the digest, so its peak resident memory can be measured on its own.
#include <cstdio>

#include "attestation/asar_hash.h"
#include "platform/services.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    platform::install(platform::nativeServices());
    const auto digest = AsarAttestation::computeFileSha256(argv[1]);
    if (!digest) return 1;
    std::printf("%s\n", digest->c_str());
    return 0;
}

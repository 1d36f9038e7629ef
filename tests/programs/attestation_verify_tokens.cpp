// Test helper: the sidecar's own token verifier on the host's clock, for the SDK's tests to
// compare verdicts with. One JSON request per input line, one reply line each:
//   {"token": "...", "secret": "...", "expectedAsarHash": "..." (optional),
//    "maxClockSkewSeconds": 300 (optional)}  ->  {"valid": true|false}
// A line that is not such a request is answered {"error": "..."}.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "attestation/attestation.h"
#include "platform/services.h"

int main() {
    platform::install(platform::nativeServices());
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto request = nlohmann::json::parse(line, nullptr, false);
        nlohmann::json reply;
        if (!request.is_object() || !request.contains("token") || !request["token"].is_string() ||
            !request.contains("secret") || !request["secret"].is_string()) {
            reply["error"] = "a request needs the texts token and secret";
        } else {
            std::optional<std::string> expectedHash;
            if (request.contains("expectedAsarHash")) expectedHash = request["expectedAsarHash"].get<std::string>();
            const int64_t skew = request.value("maxClockSkewSeconds", int64_t{300});
            reply["valid"] = AsarAttestation::verifyAttestationToken(request["token"].get<std::string>(), expectedHash,
                                                                     request["secret"].get<std::string>(), skew);
        }
        std::cout << reply.dump() << std::endl;
    }
    return 0;
}

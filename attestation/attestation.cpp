#include "attestation/attestation.h"

#include "platform/services.h"

// Placeholders until attestation lands.
namespace AsarAttestation {
json::Value createAttestation(const std::optional<std::string>&, const std::optional<std::string>&,
                              const std::optional<std::string>&, const std::optional<std::string>&) {
    return json::Value::object();
}
bool verifyAttestationToken(const std::string&, const std::optional<std::string>&,
                            const std::optional<std::string>&, int64_t) {
    return false;
}
void runAttestationSelfTest() { platform::exitProcess(1); }
}  // namespace AsarAttestation
void registerAttestationCommands() {}

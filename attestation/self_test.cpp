#include "attestation/attestation.h"
#include "inspect/vm_detector.h"
#include "ipc/environment_classification.h"
#include "ipc/ipc_output.h"
#include "platform/services.h"
#include "platform/stdio.h"

namespace AsarAttestation {

void runAttestationSelfTest() {
    if (isPackagedEnvironment() || platform::process().isTerminal(1)) {
        platform::writeStandardError(
            "[KORVEN Security] Từ chối thực thi --test-attestation trong bản đóng gói hoặc terminal trực tiếp.\n");
        platform::exitProcess(1);
    }

    json::Value attestation = createAttestation("macos-self-test-nonce", std::nullopt, std::nullopt, std::nullopt);
    const std::string token = json::stringMember(attestation, "token").value_or("");
    const bool verified = verifyAttestationToken(token, std::nullopt, std::nullopt, 300);
    json::Value vm = MacVmDetector::check();

    json::Value report = json::Value::object();
    report["event"] = "attestation_test";
    report["verified"] = verified;
    report["token"] = token;
    report["attestation"] = std::move(attestation);
    report["vm"] = std::move(vm);
    report["accessibilityTrusted"] = platform::accessibility().isProcessTrusted();
    IpcOutput::send(report);
    platform::exitProcess(verified ? 0 : 1);
}

}  // namespace AsarAttestation

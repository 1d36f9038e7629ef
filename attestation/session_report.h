#pragma once
#include <optional>
#include <string>

#include "common/json.h"
#include "lockdown/session_evidence.h"

// Signed session reports: what a lockdown session recorded (its policy, its times, the count
// of each evidence event and the hash chain over their lines), for a server nonce.
//
// token = base64url(payload) "." hex(HMAC-SHA256(reportKey, base64url(payload))), where
// reportKey = hex(HMAC-SHA256(derived attestation key as its hex text, report domain tag)).
// The payload names its kind, and the key is not the attestation key: a report never passes
// as an attestation token, nor a token as a report.
namespace AsarAttestation {

// hex(HMAC-SHA256(deriveAttestationKey(baseSecret), reportDomainTag())).
std::string deriveReportKey(const std::optional<std::string>& baseSecret = std::nullopt);

// The reply's `data` object and the token in it, for this snapshot of a session.
json::Value makeSessionReport(const session::Snapshot& snapshot, const std::string& nonce,
                              const std::optional<std::string>& deviceIdOverride = std::nullopt,
                              const std::optional<std::string>& baseSecret = std::nullopt);

// The payload of a report token whose signature, kind and version hold (strict JSON: no
// repeated member name, no byte-order mark); nullopt otherwise. Freshness, nonce and the
// chain are the caller's to compare.
std::optional<json::Value> readSessionReportToken(const std::string& token,
                                                  const std::optional<std::string>& baseSecret = std::nullopt);

}  // namespace AsarAttestation

// The IPC command session_report (aliases get_session_report, report).
void registerSessionReportCommands();

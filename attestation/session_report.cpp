#include "attestation/session_report.h"

#include <cmath>

#include "attestation/device_identity.h"
#include "attestation/key_material.h"
#include "common/text.h"
#include "ipc/command_dispatcher.h"
#include "ipc/ipc_output.h"
#include "platform/services.h"

namespace AsarAttestation {
namespace {

constexpr const char* kReportKind = "session_report";
// The nonce and device id are identifiers: longer ones are refused, as for attestation.
constexpr std::size_t kMaxFieldBytes = 256;

int64_t nowSeconds() {
    const double seconds = platform::clock().secondsSince1970();
    return std::isfinite(seconds) ? static_cast<int64_t>(seconds) : 0;
}

}  // namespace

std::string deriveReportKey(const std::optional<std::string>& baseSecret) {
    const std::string mac = hmacSha256(deriveAttestationKey(baseSecret), reportDomainTag());
    return lowercaseHex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

json::Value makeSessionReport(const session::Snapshot& s, const std::string& nonce,
                              const std::optional<std::string>& deviceIdOverride,
                              const std::optional<std::string>& baseSecret) {
    const int64_t ts = nowSeconds();
    const std::string deviceId = getDeviceId(deviceIdOverride);
    const int32_t pid = platform::process().currentPid();
    json::Value counts = json::Value::object();
    for (const auto& [event, count] : s.counts) counts[event] = count;

    json::Value payload = {{"v", 1},
                           {"kind", kReportKind},
                           {"ts", ts},
                           {"nonce", nonce},
                           {"device_id", deviceId},
                           {"sidecar_pid", pid},
                           {"sidecar_ver", sidecarVersion},
                           {"session_id", s.sessionId},
                           {"session_number", s.number},
                           {"session_started", s.startedAt},
                           {"policy_sha256", s.policySha256},
                           {"active", s.active},
                           {"paused", s.paused},
                           {"counts", counts},
                           {"events", s.events},
                           {"chain", s.chainHex}};
    if (s.endedAt) payload["session_ended"] = *s.endedAt;
    const std::string segment = base64UrlEncode(json::write(payload).value_or("{}"));
    const std::string token = segment + "." + computeSignature(segment, deriveReportKey(baseSecret));

    json::Value data = {{"token", token},
                        {"timestamp", ts},
                        {"nonce", nonce},
                        {"deviceId", deviceId},
                        {"sidecarPid", pid},
                        {"sidecarVersion", sidecarVersion},
                        {"sessionId", s.sessionId},
                        {"sessionNumber", s.number},
                        {"sessionStarted", s.startedAt},
                        {"policySha256", s.policySha256},
                        {"active", s.active},
                        {"paused", s.paused},
                        {"counts", std::move(counts)},
                        {"events", s.events},
                        {"chain", s.chainHex}};
    if (s.endedAt) data["sessionEnded"] = *s.endedAt;
    return data;
}

std::optional<json::Value> readSessionReportToken(const std::string& token, const std::optional<std::string>& baseSecret) {
    const auto dot = token.find('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string segment = token.substr(0, dot);
    const std::string expected = computeSignature(segment, deriveReportKey(baseSecret));
    if (!constantTimeEquals(text::lowercased(std::string_view(token).substr(dot + 1)), expected)) return std::nullopt;
    const auto bytes = base64UrlDecode(segment);
    if (!bytes) return std::nullopt;
    auto payload = json::parseStrict(*bytes);
    if (!payload || !payload->is_object()) return std::nullopt;
    if (json::stringMember(*payload, "kind") != kReportKind) return std::nullopt;
    const json::Value* v = json::member(*payload, "v");
    if (!v || !v->is_number() || json::integralValue(*v) != 1) return std::nullopt;
    return payload;
}

}  // namespace AsarAttestation

namespace {

void refuse(const ipc::CommandRequest& request, const std::string& message) {
    json::Value reply = ipc::makeReply("session_report", request.name, false);
    reply["message"] = message;
    IpcOutput::send(reply);
}

void handleSessionReport(const ipc::CommandRequest& request) {
    using ipc::inData;
    using ipc::top;
    const auto nonce = request.firstNonEmptyText({top("nonce"), inData("nonce")});
    const auto deviceId =
        request.firstNonEmptyText({top("deviceId"), top("device_id"), inData("deviceId"), inData("device_id")});
    // A report answers a server's challenge: without a nonce it could be replayed at will.
    if (!nonce) return refuse(request, "Session report refused: a nonce from the exam server is required.");
    if (nonce->size() > AsarAttestation::kMaxFieldBytes)
        return refuse(request, "Session report refused: the nonce is longer than 256 bytes.");
    if (deviceId && deviceId->size() > AsarAttestation::kMaxFieldBytes)
        return refuse(request, "Session report refused: the device id is longer than 256 bytes.");
    const session::Snapshot snapshot = session::snapshot();
    if (!snapshot.exists) return refuse(request, "Session report refused: no lockdown session has started.");

    json::Value data = AsarAttestation::makeSessionReport(snapshot, *nonce, deviceId);
    json::Value reply = ipc::makeReply("session_report", request.name, true);
    reply["token"] = json::stringMember(data, "token").value_or("");
    reply["message"] = "Session report generated.";
    reply["data"] = std::move(data);
    IpcOutput::send(reply);
}

}  // namespace

void registerSessionReportCommands() {
    ipc::registerCommand({"session_report", "get_session_report", "report"}, handleSessionReport);
}

#ifdef KORVEN_WITH_SIMULATOR
// Session evidence and its signed report: which lines a session takes, where sessions begin
// and end, the chain, and a report key that is never the attestation key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attestation/attestation.h"
#include "attestation/key_material.h"
#include "attestation/session_report.h"
#include "common/json.h"
#include "lockdown/session_evidence.h"
#include "platform/services.h"
#include "support/attestation_fixture.h"

namespace {

using attestation_test::AttestationFixture;

class SessionReport : public AttestationFixture {
protected:
    const std::string secret = "report test secret";

    void SetUp() override {
        AttestationFixture::SetUp();
        session::resetForTesting();
    }
    void TearDown() override {
        session::resetForTesting();
        AttestationFixture::TearDown();
    }

    // Writes the line as the output would: the observer sees the object and its text.
    std::string feed(const json::Value& object) {
        const std::string line = json::write(object).value();
        session::observeLine(object, line);
        return line;
    }
    std::string started(const std::string& id, bool success = true, bool hookActive = true) {
        return feed({{"event", "lockdown_started"}, {"success", success}, {"hookActive", hookActive},
                     {"sessionId", id}, {"policySha256", "policy-" + id}});
    }
    std::string event(const char* name, const char* key = "Cmd+Q") { return feed({{"event", name}, {"key", key}}); }

    static std::string chainOf(const std::vector<std::string>& lines) {
        std::string chain(32, '\0');
        for (const std::string& line : lines) chain = AsarAttestation::sha256(chain + line);
        return AsarAttestation::lowercaseHex(reinterpret_cast<const unsigned char*>(chain.data()), chain.size());
    }
};

TEST_F(SessionReport, ASessionChainsItsEvidenceLinesBetweenItsBoundaries) {
    event("key_blocked");  // before any session: not evidence of one
    EXPECT_FALSE(session::snapshot().exists);

    started("s1");  // the opening line belongs to no session
    std::vector<std::string> lines;
    lines.push_back(event("key_blocked"));
    feed({{"event", "pong"}});  // not an evidence event
    lines.push_back(event("hook_paused"));
    EXPECT_TRUE(session::snapshot().paused);
    lines.push_back(event("hook_resumed"));
    lines.push_back(started("s1"));  // a start with the same session goes on with it
    lines.push_back(event("prohibited_app"));
    lines.push_back(feed({{"event", "lockdown_started"}, {"success", false}, {"hookActive", true}}));  // refused, still running
    lines.push_back(event("key_blocked", "Cmd+Tab"));
    lines.push_back(event("lockdown_stopped"));
    desktop.advanceClock(5000);
    event("key_blocked");  // after the stop: outside the session

    session::Snapshot s = session::snapshot();
    EXPECT_TRUE(s.exists);
    EXPECT_FALSE(s.active);
    EXPECT_FALSE(s.paused);
    EXPECT_EQ(s.sessionId, "s1");
    EXPECT_EQ(s.policySha256, "policy-s1");
    EXPECT_EQ(s.number, 1u);
    EXPECT_EQ(s.startedAt, 1'700'000'000);
    EXPECT_EQ(s.endedAt, 1'700'000'000);
    EXPECT_EQ(s.events, lines.size());
    EXPECT_EQ(s.counts, (std::map<std::string, uint64_t>{{"hook_paused", 1}, {"hook_resumed", 1}, {"key_blocked", 2},
                                                         {"lockdown_started", 2}, {"lockdown_stopped", 1},
                                                         {"prohibited_app", 1}}));
    EXPECT_EQ(s.chainHex, chainOf(lines));

    // A new start begins afresh: new id, number 2, empty chain.
    desktop.advanceClock(10'000);
    started("s2");
    s = session::snapshot();
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.number, 2u);
    EXPECT_EQ(s.startedAt, 1'700'000'015);
    EXPECT_FALSE(s.endedAt.has_value());
    EXPECT_EQ(s.events, 0u);
    EXPECT_EQ(s.chainHex, std::string(64, '0'));

    // A start under another policy while running: the line closes s2, s3 opens after it.
    started("s3");
    s = session::snapshot();
    EXPECT_EQ(s.sessionId, "s3");
    EXPECT_EQ(s.number, 3u);
    // A failed start that left nothing running ends it.
    started("", false, false);
    EXPECT_FALSE(session::snapshot().active);
}

TEST_F(SessionReport, TheReportIsSignedWithItsOwnKeyAndNeverPassesAsAnAttestationToken) {
    started("abc");
    const std::string line = event("key_blocked");
    const json::Value data = AsarAttestation::makeSessionReport(session::snapshot(), "server-nonce", "device-1", secret);
    const std::string token = json::stringMember(data, "token").value();

    const auto payload = AsarAttestation::readSessionReportToken(token, secret);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(json::write(*payload).value(),
              R"({"active":true,"chain":")" + chainOf({line}) +
                  R"(","counts":{"key_blocked":1},"device_id":"device-1","events":1,"kind":"session_report",)"
                  R"("nonce":"server-nonce","paused":false,"policy_sha256":"policy-abc","session_id":"abc",)"
                  R"("session_number":1,"session_started":1700000000,"sidecar_pid":512,"sidecar_ver":"2.9.0",)"
                  R"("ts":1700000000,"v":1})");
    EXPECT_EQ(data["sessionId"], "abc");
    EXPECT_EQ(data["counts"], payload->at("counts"));

    // The key: hex(HMAC(hex(HMAC(secret, domain tag)), report domain tag)).
    const auto hmacHex = [](const std::string& key, const std::string& message) {
        const std::string mac = AsarAttestation::hmacSha256(key, message);
        return AsarAttestation::lowercaseHex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
    };
    const std::string reportKey = hmacHex(hmacHex(secret, AsarAttestation::domainTag()), AsarAttestation::reportDomainTag());
    EXPECT_EQ(AsarAttestation::deriveReportKey(secret), reportKey);
    const std::string segment = token.substr(0, token.find('.'));
    EXPECT_EQ(token.substr(token.find('.') + 1), hmacHex(reportKey, segment));
    EXPECT_NE(AsarAttestation::reportDomainTag(), AsarAttestation::domainTag());

    // Neither kind of token passes as the other, and a changed payload passes as neither.
    EXPECT_FALSE(AsarAttestation::verifyAttestationToken(token, std::nullopt, secret));
    const std::string attestation =
        AsarAttestation::createAttestation("server-nonce", secret, std::nullopt, "device-1").value("token", "");
    ASSERT_TRUE(AsarAttestation::verifyAttestationToken(attestation, std::nullopt, secret));
    EXPECT_FALSE(AsarAttestation::readSessionReportToken(attestation, secret).has_value());
    EXPECT_FALSE(AsarAttestation::readSessionReportToken(token, "another secret").has_value());
    std::string forged = AsarAttestation::base64UrlEncode(
        *AsarAttestation::base64UrlDecode(segment) + " ");
    EXPECT_FALSE(AsarAttestation::readSessionReportToken(forged + token.substr(token.find('.')), secret).has_value());
}

}  // namespace
#endif

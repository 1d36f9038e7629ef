// The session report verifier against reports made here with node:crypto, following the wire
// format: what passes, what is refused and why, and the evidence checks (a line dropped,
// invented, altered, replaced or moved).
import assert from "node:assert/strict";
import { createHash, createHmac } from "node:crypto";
import { test } from "node:test";

import {
  DEFAULT_REPORT_DOMAIN_TAG,
  deriveReportKey,
  SessionReportVerifyOptions,
  verifyAttestationToken,
  verifySessionReport,
} from "../src/index";
import { isSidecarError } from "./helpers";

const secret = "report test secret ✓";
const domainTag = "korven-sidecar-attestation-v1";
const hmacHex = (key: string, message: string) => createHmac("sha256", key).update(message, "utf8").digest("hex");
const derivedKey = hmacHex(secret, domainTag);
const reportKey = hmacHex(derivedKey, DEFAULT_REPORT_DOMAIN_TAG);
const b64url = (text: string) => Buffer.from(text, "utf8").toString("base64url");

const now = 1_760_000_000;
const nonce = "server-nonce-7";
const sessionId = "0123456789abcdef0123456789abcdef";
const policySha256 = createHash("sha256").update("{}").digest("hex");
const deviceId = "Máy của Lan";

// Lines as the sidecar writes them, in a session's order.
const evidence = [
  `{"desc":"Chặn chuyển ứng dụng (Cmd+Tab)","description":"Chặn chuyển ứng dụng (Cmd+Tab)","event":"key_blocked","key":"Cmd+Tab","type":"key_blocked"}`,
  `{"action":"terminate","bundleId":"com.example.remote","event":"prohibited_app","executable":"remote","matchedBy":"bundleId","message":"Đã tắt","name":"Remote","pid":901,"type":"prohibited_app"}`,
  `{"desc":"Cmd+C","description":"Cmd+C","event":"key_blocked","key":"Cmd+C","type":"key_blocked"}`,
  `{"event":"hook_paused","key":"pause_hook","message":"Tạm dừng","success":true,"type":"result"}`,
  `{"event":"hook_resumed","key":"resume_hook","message":"Tiếp tục","success":true,"type":"result"}`,
  `{"event":"lockdown_stopped","key":"stop_lockdown","message":"Đã tắt","success":true,"type":"result"}`,
];
// Forwarded too, and skipped: not evidence, not JSON, not text.
const noise: unknown[] = [`{"event":"pong","type":"result","key":"ping","success":true}`, "not json", 42, `["key_blocked"]`, `{"event":"vm_detected"}`];

function chain(lines: string[]): string {
  let value = Buffer.alloc(32);
  for (const line of lines) value = createHash("sha256").update(value).update(Buffer.from(line, "utf8")).digest();
  return value.toString("hex");
}

function countsOf(lines: string[]): Record<string, number> {
  const counts: Record<string, number> = {};
  for (const line of lines) {
    const kind = (JSON.parse(line) as { event: string }).event;
    counts[kind] = (counts[kind] ?? 0) + 1;
  }
  return Object.fromEntries(Object.entries(counts).sort(([a], [b]) => (a < b ? -1 : 1)));
}

/** The payload of a report on `lines`, keys sorted as the sidecar writes them. */
function payloadOf(lines: string[], changes: Record<string, unknown> = {}): Record<string, unknown> {
  const fields: Record<string, unknown> = {
    active: false,
    chain: chain(lines),
    counts: countsOf(lines),
    device_id: deviceId,
    events: lines.length,
    kind: "session_report",
    nonce,
    paused: false,
    policy_sha256: policySha256,
    session_ended: now - 5,
    session_id: sessionId,
    session_number: 1,
    session_started: now - 600,
    sidecar_pid: 4321,
    sidecar_ver: "2.9.0",
    ts: now,
    v: 1,
    ...changes,
  };
  for (const [k, v] of Object.entries(fields)) if (v === undefined) delete fields[k];
  return Object.fromEntries(Object.entries(fields).sort(([a], [b]) => (a < b ? -1 : 1)));
}

const tokenOfText = (text: string, key = reportKey) => b64url(text) + "." + hmacHex(key, b64url(text));
const tokenOf = (payload: Record<string, unknown>, key = reportKey) => tokenOfText(JSON.stringify(payload), key);

const good = tokenOf(payloadOf(evidence));
const options = (extra: Partial<SessionReportVerifyOptions> = {}): SessionReportVerifyOptions =>
  ({ secret, domainTag, reportDomainTag: DEFAULT_REPORT_DOMAIN_TAG, expectedNonce: nonce, events: evidence, now, ...extra }) as SessionReportVerifyOptions;

test("a report and its forwarded evidence verify, keyed by the secret or by the derived key", () => {
  assert.equal(deriveReportKey(derivedKey, DEFAULT_REPORT_DOMAIN_TAG), reportKey);
  const claims = {
    active: false,
    chain: chain(evidence),
    counts: { key_blocked: 2, prohibited_app: 1, hook_paused: 1, hook_resumed: 1, lockdown_stopped: 1 },
    deviceId,
    events: 6,
    nonce,
    paused: false,
    policySha256,
    sessionEnded: now - 5,
    sessionId,
    sessionNumber: 1,
    sessionStarted: now - 600,
    sidecarPid: 4321,
    sidecarVersion: "2.9.0",
    timestamp: now,
  };
  const interleaved = [noise[0], evidence[0], noise[1], evidence[1], evidence[2], noise[2], noise[3], evidence[3], evidence[4], noise[4], evidence[5]];
  const expectations = { expectedSessionId: sessionId, expectedPolicySha256: policySha256.toUpperCase(), expectedDeviceId: deviceId };
  for (const extra of [{}, { secret: undefined, domainTag: undefined, derivedKey }, { events: interleaved }, expectations]) {
    const result = verifySessionReport(good, options(extra as Partial<SessionReportVerifyOptions>));
    assert.deepEqual(result, { valid: true, claims }, JSON.stringify(extra));
  }
  // An open session: no end time; a session without evidence yet chains to zeros.
  const open = tokenOf(payloadOf([], { active: true, session_ended: undefined }));
  const result = verifySessionReport(open, options({ events: [] }));
  assert.ok(result.valid && result.claims.active && result.claims.sessionEnded === undefined && result.claims.chain === "0".repeat(64), JSON.stringify(result));
});

test("evidence the host changed is found: counts in kind order first, then the chain", () => {
  const without = (i: number) => evidence.filter((_, j) => j !== i);
  const swapped = [evidence[0]!, evidence[2]!, evidence[1]!, ...evidence.slice(3)];
  const cases: Array<[string, unknown[], string, RegExp]> = [
    ["one event dropped", without(2), "count_mismatch", /^the report counts 2 key_blocked events, the forwarded lines hold 1$/],
    ["one event invented", [...evidence, evidence[2]!.replace("Cmd+C", "Cmd+V")], "count_mismatch", /^the report counts 2 key_blocked events, the forwarded lines hold 3$/],
    // hook_paused comes before prohibited_app in kind order: it is the one named.
    ["two kinds short", without(1).filter((l) => l !== evidence[3]), "count_mismatch", /^the report counts 1 hook_paused event, the forwarded lines hold 0$/],
    ["one event altered", evidence.map((l) => l.replace("Cmd+C", "Cmd+V")), "chain_mismatch", /altered, replaced or reordered/],
    ["one event replaced by another kind", [evidence[0]!, evidence[0]!, ...evidence.slice(2)], "count_mismatch", /^the report counts 2 key_blocked events, the forwarded lines hold 3$/],
    ["one event replaced by one of its kind", [evidence[2]!, evidence[1]!, evidence[0]!, ...evidence.slice(3)], "chain_mismatch", /reordered/],
    ["two events swapped", swapped, "chain_mismatch", /reordered/],
    ["a blank added to a line", evidence.map((l, i) => (i === 4 ? l.replace(",", ", ") : l)), "chain_mismatch", /altered/],
    ["nothing forwarded", [], "count_mismatch", /hook_paused/],
  ];
  for (const [name, events, reason, message] of cases) {
    const result = verifySessionReport(good, options({ events }));
    assert.ok(!result.valid && result.reason === reason && message.test(result.message), `${name}: ${JSON.stringify(result)}`);
  }
  // A signed report whose counts do not add up to its total.
  const inconsistent = tokenOf(payloadOf(evidence, { events: 7 }));
  const result = verifySessionReport(inconsistent, options());
  assert.ok(!result.valid && result.reason === "count_mismatch" && /7 events in all, the forwarded lines hold 6/.test(result.message), JSON.stringify(result));
});

test("a report is refused for its form, its fields, its signature and the server's expectations", () => {
  const payload = payloadOf(evidence);
  const text = JSON.stringify(payload);
  const [segment, signature] = good.split(".") as [string, string];
  const flipped = signature.slice(0, 5) + (signature[5] === "0" ? "1" : "0") + signature.slice(6);
  const withField = (changes: Record<string, unknown>) => tokenOf(payloadOf(evidence, changes));
  const cases: Array<[string, string, string, Partial<SessionReportVerifyOptions>?]> = [
    ["no dot", segment + signature, "malformed"],
    ["a second dot", good + ".x", "malformed"],
    ["empty signature", segment + ".", "malformed"],
    ["padded payload", segment + "=." + signature, "payload_encoding"],
    ["standard Base64 alphabet", segment.replace(/-/g, "+").replace(/_/g, "/") + "x+/." + signature, "payload_encoding"],
    ["not JSON", tokenOfText("session report"), "payload_json"],
    ["a JSON list", tokenOfText(`[${text}]`), "payload_json"],
    ["a byte-order mark", tokenOfText("\ufeff" + text), "payload_json"],
    ["a repeated key", tokenOfText(text.replace(`"nonce":"${nonce}"`, `"nonce":"other","nonce":"${nonce}"`)), "duplicate_key"],
    ["a repeated kind inside counts", tokenOfText(text.replace(`"counts":{`, `"counts":{"key_blocked":2,`)), "duplicate_key"],
    ["no kind", withField({ kind: undefined }), "not_a_report"],
    ["another kind", withField({ kind: "attestation" }), "not_a_report"],
    ["v is 2", withField({ v: 2 }), "scheme_version"],
    ["chain in upper case", withField({ chain: chain(evidence).toUpperCase() }), "field_type"],
    ["session id too short", withField({ session_id: "0123" }), "field_type"],
    ["a count below zero", withField({ counts: { key_blocked: -1 } }), "field_type"],
    ["a count as text", withField({ counts: { key_blocked: "2" } }), "field_type"],
    ["counts as a list", withField({ counts: [] }), "field_type"],
    ["events with a fraction", withField({ events: 6.5 }), "field_type"],
    ["ts as text", withField({ ts: String(now) }), "field_type"],
    ["paused as a number", withField({ paused: 0 }), "field_type"],
    ["session_number 0", withField({ session_number: 0 }), "field_type"],
    ["no policy hash", withField({ policy_sha256: undefined }), "field_type"],
    ["a closed session without an end", withField({ session_ended: undefined }), "field_type"],
    ["an open session with an end", withField({ active: true }), "field_type"],
    ["one signature digit changed", segment + "." + flipped, "signature"],
    ["signature in upper case", segment + "." + signature.toUpperCase(), "signature"],
    ["a payload field changed under the signature", b64url(text.replace(`"sidecar_pid":4321`, `"sidecar_pid":4322`)) + "." + signature, "signature"],
    ["signed with the derived key itself", tokenOf(payload, derivedKey), "signature"],
    ["signed with another report domain tag", tokenOf(payload, hmacHex(derivedKey, "korven-sidecar-session-report-v2")), "signature"],
    ["checked with another report domain tag", good, "signature", { reportDomainTag: "korven-sidecar-session-report-v2" }],
    ["checked with another attestation domain tag", good, "signature", { domainTag: "korven-sidecar-attestation-v2" }],
    ["another sidecar version", withField({ sidecar_ver: "2.9.1" }), "sidecar_version"],
    ["made 301 s ago", good, "clock_skew", { now: now + 301 }],
    ["made 11 s ahead with a 10 s window", good, "clock_skew", { now: now - 11, maxClockSkewSeconds: 10 }],
    ["another nonce", good, "nonce_mismatch", { expectedNonce: "server-nonce-8" }],
    ["another session", good, "session_mismatch", { expectedSessionId: "f".repeat(32) }],
    ["another policy", good, "policy_mismatch", { expectedPolicySha256: "0".repeat(64) }],
    ["another device", good, "device_mismatch", { expectedDeviceId: "Máy của Minh" }],
  ];
  for (const [name, token, reason, extra] of cases) {
    const result = verifySessionReport(token, options(extra));
    assert.ok(!result.valid && result.reason === reason, `${name}: ${JSON.stringify(result)}`);
  }
  const late = verifySessionReport(good, options({ now: now + 301 }));
  assert.ok(!late.valid && late.message === "the report was made 301 s ago; at most 300 s either way is allowed", JSON.stringify(late));
});

test("a report never passes for an attestation token, nor an attestation token for a report", () => {
  const attestationPayload = { asar_sha256: "a".repeat(64), device_id: deviceId, nonce, sidecar_pid: 4321, sidecar_ver: "2.9.0", ts: now, v: 1 };
  const canonical = `v1|${now}|${nonce}|${deviceId}|${"a".repeat(64)}|4321|2.9.0`;
  const attestation = b64url(JSON.stringify(attestationPayload)) + "." + hmacHex(derivedKey, canonical);
  // Signed over its payload segment with the attestation key: the form both verifiers could read.
  const segmentSigned = (payload: object) => tokenOf(payload as Record<string, unknown>, derivedKey);
  const reportShaped = { ...payloadOf(evidence), asar_sha256: "a".repeat(64) };

  const attestationOptions = { secret, domainTag, expectedNonce: nonce, now };
  assert.equal(verifyAttestationToken(attestation, attestationOptions).valid, true);
  assert.equal(verifyAttestationToken(segmentSigned(reportShaped), attestationOptions).valid, true);

  for (const [name, token, reason] of [
    ["an attestation token", attestation, "not_a_report"],
    ["an attestation token in the payload form", segmentSigned(attestationPayload), "not_a_report"],
    ["a report-shaped payload under the attestation key", segmentSigned(reportShaped), "signature"],
  ] as const) {
    const result = verifySessionReport(token, options());
    assert.ok(!result.valid && result.reason === reason, `${name} as a report: ${JSON.stringify(result)}`);
  }
  // A report carries every field an attestation token signs; only the key tells them apart.
  const report = verifyAttestationToken(good, attestationOptions);
  assert.ok(!report.valid && report.reason === "signature", `a report as an attestation token: ${JSON.stringify(report)}`);
});

test("options that cannot verify a report are refused with INVALID_ARGUMENT naming the option", () => {
  const cases: Array<[string, unknown, string]> = [
    ["no options", undefined, "options"],
    ["no report domain tag", { ...options(), reportDomainTag: undefined }, "reportDomainTag"],
    ["empty report domain tag", options({ reportDomainTag: "" }), "reportDomainTag"],
    ["report domain tag of 65 characters", options({ reportDomainTag: "x".repeat(65) }), "reportDomainTag"],
    ["report domain tag not ASCII", options({ reportDomainTag: "báo-cáo" }), "reportDomainTag"],
    ["no expected nonce", { ...options(), expectedNonce: undefined }, "expectedNonce"],
    ["empty expected nonce", options({ expectedNonce: "" }), "expectedNonce"],
    ["no events", { ...options(), events: undefined }, "events"],
    ["events as one text", options({ events: evidence.join("\n") as never }), "events"],
    ["expected session id as a number", options({ expectedSessionId: 7 as never }), "expectedSessionId"],
    ["no key", { ...options(), secret: undefined, domainTag: undefined }, "secret"],
    ["derived key in upper case", { ...options(), secret: undefined, domainTag: undefined, derivedKey: derivedKey.toUpperCase() }, "derivedKey"],
    ["negative skew", options({ maxClockSkewSeconds: -1 }), "maxClockSkewSeconds"],
    ["an invalid date", options({ now: new Date(NaN) }), "now"],
  ];
  for (const [name, opts, argument] of cases) {
    assert.throws(
      () => verifySessionReport(good, opts as SessionReportVerifyOptions),
      isSidecarError("INVALID_ARGUMENT", (e) => assert.ok(e.argument === argument && e.message.startsWith(`${argument}: `), e.message)),
      name,
    );
  }
});

// Verification of the sidecar's session reports, for the exam server.
//
// A report token is base64url(payload JSON, no padding) "." hex(HMAC-SHA256(reportKey, the
// payload segment as ASCII)), where reportKey = hex(HMAC-SHA256(derivedKey, report domain tag))
// and both keys are used as their 64 hexadecimal characters. The report key is kept apart from
// the attestation key, so that neither kind of token can pass for the other.
//
// The payload counts the session's evidence lines per event kind and chains them:
// chain_0 = 32 zero bytes, chain_i = SHA-256(chain_(i-1) ‖ UTF-8 of line i). The host forwarded
// the same lines while the session ran; they are counted and chained again here, so a line the
// host dropped, invented, altered or moved does not go unseen.
import { createHash } from "node:crypto";

import { invalidArgument } from "./errors";
import { isJsonObject, JsonObject, JsonValue, readJsonBytes } from "./json";
import { EvidenceKind, isEvidenceKind, SessionReportFields } from "./protocol";
import {
  base64UrlDecode,
  checkSkewOption,
  clockSkewProblem,
  DEFAULT_MAX_CLOCK_SKEW_SECONDS,
  hmacHex,
  integralValue,
  keyFrom,
  nowSeconds,
  SIDECAR_VERSION,
  signaturesEqual,
  VerifyKey,
} from "./signing";

/** The sidecar's report domain tag unless its build sets KORVEN_REPORT_DOMAIN_TAG. */
export const DEFAULT_REPORT_DOMAIN_TAG = "korven-sidecar-session-report-v1";

export type SessionReportVerifyOptions = VerifyKey & {
  /** The deployment's report domain tag (build setting KORVEN_REPORT_DOMAIN_TAG, default "korven-sidecar-session-report-v1"). */
  reportDomainTag: string;
  /** The nonce this server issued for the report. */
  expectedNonce: string;
  /**
   * The lines the host forwarded from the sidecar's `evidence` events, in the order received,
   * up to the report. Anything that is not a JSON object whose `event` is an evidence kind is
   * skipped.
   */
  events: readonly unknown[];
  /** When given, the report must be about this session (the `sessionId` announced at the start). */
  expectedSessionId?: string;
  /** When given, the session must have run under the policy of this hash (compared without case). */
  expectedPolicySha256?: string;
  /** When given, the report's device id must be exactly this. */
  expectedDeviceId?: string;
  /** Allowed difference between the report's time and now, in seconds. Default 300. */
  maxClockSkewSeconds?: number;
  /** The time to check against, in seconds since 1970 or as a Date. Default: now. */
  now?: number | Date;
  /** The only sidecar version accepted. Default "2.9.0". */
  sidecarVersion?: string;
};

/** What an accepted report says; the same names as the `data` of the sidecar's reply (without the token). */
export type SessionReportClaims = SessionReportFields;

export type ReportRejectReason =
  /** Not "payload.signature" with exactly one dot, or a piece is empty. */
  | "malformed"
  /** The payload piece is not unpadded base64url. */
  | "payload_encoding"
  /** The payload is not one JSON object (or starts with a byte-order mark). */
  | "payload_json"
  /** The payload repeats a member name, at any depth. */
  | "duplicate_key"
  /** The payload's `kind` is not "session_report" (an attestation token, say). */
  | "not_a_report"
  /** `v` is not 1. */
  | "scheme_version"
  /** A field is missing or of the wrong type or form. */
  | "field_type"
  /** The signature does not match (another key, another report domain tag, a change). */
  | "signature"
  | "sidecar_version"
  | "clock_skew"
  | "nonce_mismatch"
  /** Not the session the server expected. */
  | "session_mismatch"
  /** Not the policy the server expected. */
  | "policy_mismatch"
  | "device_mismatch"
  /** The forwarded lines hold another number of events of a kind, or in all, than the report counts. */
  | "count_mismatch"
  /** The counts agree but the chain does not: a line was altered, replaced or moved. */
  | "chain_mismatch";

export type SessionReportVerifyResult =
  | { valid: true; claims: SessionReportClaims }
  | { valid: false; reason: ReportRejectReason; message: string };

function reject(reason: ReportRejectReason, message: string): SessionReportVerifyResult {
  return { valid: false, reason, message };
}

function checkReportDomainTag(tag: unknown): string {
  if (typeof tag !== "string" || !/^[\x20-\x7e]{1,64}$/.test(tag)) {
    throw invalidArgument("reportDomainTag", `must be the deployment's report domain tag, 1 to 64 ASCII characters (default "${DEFAULT_REPORT_DOMAIN_TAG}")`);
  }
  return tag;
}

/** hex(HMAC-SHA256(derivedKey as its 64 hex characters, reportDomainTag)): the key reports are signed with. */
export function deriveReportKey(derivedKey: string, reportDomainTag: string): string {
  if (typeof derivedKey !== "string" || !/^[0-9a-f]{64}$/.test(derivedKey)) throw invalidArgument("derivedKey", "must be 64 lowercase hexadecimal characters");
  return hmacHex(derivedKey, checkReportDomainTag(reportDomainTag));
}

/** The hash chain over `lines` (each without its line feed), as lowercase hex; 64 zeros for none. */
export function chainOf(lines: Iterable<string>): string {
  let chain: Buffer = Buffer.alloc(32);
  for (const line of lines) chain = createHash("sha256").update(chain).update(line, "utf8").digest();
  return chain.toString("hex");
}

const HEX64 = /^[0-9a-f]{64}$/;
const HEX32 = /^[0-9a-f]{32}$/;

/** A whole number within the safe integers, at least `min`. */
function wholeNumber(value: JsonValue | undefined, min = Number.MIN_SAFE_INTEGER): number | undefined {
  const n = integralValue(value);
  if (n === undefined || n < BigInt(min) || n > BigInt(Number.MAX_SAFE_INTEGER)) return undefined;
  return Number(n);
}

type Fields = Omit<SessionReportClaims, "counts"> & { counts: Map<string, number> };

// Every field the report signs, each of its one type; undefined (with the field) when one is not.
function readFields(p: JsonObject): Fields | string {
  const text = (name: string, pattern?: RegExp): string | undefined => {
    const v = p.get(name);
    return typeof v === "string" && (!pattern || pattern.test(v)) ? v : undefined;
  };
  const flag = (name: string): boolean | undefined => {
    const v = p.get(name);
    return typeof v === "boolean" ? v : undefined;
  };
  const fields: Partial<Fields> = {
    active: flag("active"),
    chain: text("chain", HEX64),
    deviceId: text("device_id"),
    events: wholeNumber(p.get("events"), 0),
    nonce: text("nonce"),
    paused: flag("paused"),
    policySha256: text("policy_sha256", HEX64),
    sessionId: text("session_id", HEX32),
    sessionNumber: wholeNumber(p.get("session_number"), 1),
    sessionStarted: wholeNumber(p.get("session_started")),
    sidecarPid: wholeNumber(p.get("sidecar_pid")),
    sidecarVersion: text("sidecar_ver"),
    timestamp: wholeNumber(p.get("ts")),
  };
  const wire: Record<string, string> = { deviceId: "device_id", policySha256: "policy_sha256", sessionId: "session_id", sessionNumber: "session_number", sessionStarted: "session_started", sidecarPid: "sidecar_pid", sidecarVersion: "sidecar_ver", timestamp: "ts" };
  for (const [name, value] of Object.entries(fields)) {
    if (value === undefined) return wire[name] ?? name;
  }
  // Present exactly when the session has closed.
  if (p.has("session_ended") === fields.active) return "session_ended";
  if (p.has("session_ended")) {
    fields.sessionEnded = wholeNumber(p.get("session_ended"));
    if (fields.sessionEnded === undefined) return "session_ended";
  }
  const counts = p.get("counts");
  if (!isJsonObject(counts)) return "counts";
  fields.counts = new Map();
  for (const [kind, value] of counts) {
    const n = wholeNumber(value, 0);
    if (n === undefined) return `counts.${kind}`;
    fields.counts.set(kind, n);
  }
  return fields as Fields;
}

/**
 * Verifies a session report and the evidence the host forwarded for it. Throws a SidecarError
 * with code INVALID_ARGUMENT only for unusable options (no key, no report domain tag, an empty
 * expected nonce, no list of events); every problem with the report or the evidence is a
 * result with `valid: false`, a reason and a message.
 */
export function verifySessionReport(token: string, options: SessionReportVerifyOptions): SessionReportVerifyResult {
  if (typeof options !== "object" || options === null) throw invalidArgument("options", "give the key, the report domain tag, the expected nonce and the events");
  const reportDomainTag = checkReportDomainTag(options.reportDomainTag);
  // An empty nonce would accept any report that carries none.
  if (typeof options.expectedNonce !== "string" || options.expectedNonce === "") {
    throw invalidArgument("expectedNonce", "must be the non-empty nonce this server issued");
  }
  if (!Array.isArray(options.events)) throw invalidArgument("events", "must be the list of evidence lines the host forwarded");
  for (const name of ["expectedSessionId", "expectedPolicySha256", "expectedDeviceId", "sidecarVersion"] as const) {
    if (options[name] !== undefined && typeof options[name] !== "string") throw invalidArgument(name, "must be text when given");
  }
  const maxSkew = checkSkewOption(options.maxClockSkewSeconds, DEFAULT_MAX_CLOCK_SKEW_SECONDS);
  const key = deriveReportKey(keyFrom(options), reportDomainTag);
  const now = nowSeconds(options.now);
  if (typeof token !== "string") return reject("malformed", "the token is not text");

  const pieces = token.split(".");
  if (pieces.length !== 2) return reject("malformed", "the token is not two pieces joined by one '.'");
  const [payloadPiece, signaturePiece] = pieces as [string, string];
  if (payloadPiece === "" || signaturePiece === "") return reject("malformed", "the payload or the signature is empty");
  const payloadBytes = /^[A-Za-z0-9_-]+$/.test(payloadPiece) ? base64UrlDecode(payloadPiece) : undefined;
  if (!payloadBytes) return reject("payload_encoding", "the payload is not unpadded base64url");
  const read = readJsonBytes(payloadBytes);
  if (!read.ok && read.problem === "duplicate_key") return reject("duplicate_key", "the payload repeats a member name");
  if (!read.ok && read.problem === "byte_order_mark") return reject("payload_json", "the payload starts with a byte-order mark");
  if (!read.ok || !isJsonObject(read.value)) return reject("payload_json", "the payload is not a JSON object");
  const payload = read.value;

  if (payload.get("kind") !== "session_report") return reject("not_a_report", "the payload's kind is not session_report");
  if (integralValue(payload.get("v")) !== 1n) return reject("scheme_version", "the payload's v is not 1");
  const fields = readFields(payload);
  if (typeof fields === "string") return reject("field_type", `the report's ${fields} is missing or not of its type`);

  if (!signaturesEqual(signaturePiece, hmacHex(key, Buffer.from(payloadPiece, "ascii")))) {
    return reject("signature", "the signature does not match (another key or report domain tag, or a change)");
  }
  const pinned = options.sidecarVersion ?? SIDECAR_VERSION;
  if (fields.sidecarVersion !== pinned) return reject("sidecar_version", `sidecar version ${JSON.stringify(fields.sidecarVersion)} is not ${pinned}`);
  const skew = clockSkewProblem(now, BigInt(fields.timestamp), maxSkew);
  if (skew !== undefined) return reject("clock_skew", skew.replace("token", "report"));
  if (fields.nonce !== options.expectedNonce) return reject("nonce_mismatch", "the report answers another nonce");
  if (options.expectedSessionId !== undefined && fields.sessionId !== options.expectedSessionId) {
    return reject("session_mismatch", `the report is about session ${fields.sessionId}, not ${options.expectedSessionId}`);
  }
  if (options.expectedPolicySha256 !== undefined && fields.policySha256 !== options.expectedPolicySha256.toLowerCase()) {
    return reject("policy_mismatch", "the session ran under another policy");
  }
  if (options.expectedDeviceId !== undefined && fields.deviceId !== options.expectedDeviceId) {
    return reject("device_mismatch", "the report names another device");
  }

  // The evidence: the forwarded lines the sidecar would have chained, counted and chained again.
  const lines: string[] = [];
  const seen = new Map<string, number>();
  for (const line of options.events) {
    if (typeof line !== "string") continue;
    const parsed = readJsonBytes(Buffer.from(line, "utf8"));
    const event = parsed.ok && isJsonObject(parsed.value) ? parsed.value.get("event") : undefined;
    if (!isEvidenceKind(event)) continue;
    lines.push(line);
    seen.set(event, (seen.get(event) ?? 0) + 1);
  }
  for (const kind of [...new Set([...fields.counts.keys(), ...seen.keys()])].sort()) {
    const counted = fields.counts.get(kind) ?? 0;
    const forwarded = seen.get(kind) ?? 0;
    if (counted !== forwarded) {
      return reject("count_mismatch", `the report counts ${counted} ${kind} event${counted === 1 ? "" : "s"}, the forwarded lines hold ${forwarded}`);
    }
  }
  if (fields.events !== lines.length) {
    return reject("count_mismatch", `the report chains ${fields.events} events in all, the forwarded lines hold ${lines.length}`);
  }
  if (chainOf(lines) !== fields.chain) {
    return reject("chain_mismatch", "the forwarded lines do not give the report's chain: an event was altered, replaced or reordered");
  }

  const { counts, ...rest } = fields;
  return { valid: true, claims: { ...rest, counts: Object.fromEntries(counts) as Partial<Record<EvidenceKind, number>> } };
}

// Verification of the sidecar's attestation tokens, for the exam server.
//
// A token is base64url(payload JSON) "." hex(HMAC-SHA256(derivedKey, signed text)), where
// derivedKey = hex(HMAC-SHA256(base secret, domain tag)) is used as text (its 64 ASCII bytes key
// the HMAC) and the signed text is "v1|ts|nonce|device_id|asar_sha256|sidecar_pid|sidecar_ver".
// A signature over the payload segment itself (the second form) is accepted as well, as the
// sidecar does, unless the caller asks for the first form only.
//
// Everything the sidecar's own verifier checks is checked here the same way, byte for byte.
// On top of that a server must know that the token answers its own nonce, that no signed field
// holds the separator (which would let two different statements share one signed text) and
// that it comes from the sidecar version it trusts; those checks are made here too.
import { invalidArgument } from "./errors";
import { isJsonNumber, JsonObject, JsonValue, readJsonBytes } from "./json";
import {
  asciiLowercase,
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

export { base64UrlDecode, DEFAULT_MAX_CLOCK_SKEW_SECONDS, deriveAttestationKey, SIDECAR_VERSION } from "./signing";
export type { VerifyKey } from "./signing";
// Session reports are checked by the exam server too: one entry point for both verifiers.
export { chainOf, DEFAULT_REPORT_DOMAIN_TAG, deriveReportKey, verifySessionReport } from "./report";
export type { ReportRejectReason, SessionReportClaims, SessionReportVerifyOptions, SessionReportVerifyResult } from "./report";

export type VerifyOptions = VerifyKey & {
  /** The nonce this server issued for the token. */
  expectedNonce: string;
  /** When given, the token's device id must be exactly this. */
  expectedDeviceId?: string;
  /** When given, the token's archive hash must be this (letters compared without case). */
  expectedAsarHash?: string;
  /** Allowed difference between the token's time and now, in seconds. Default 300. */
  maxClockSkewSeconds?: number;
  /** The time to check against, in seconds since 1970 or as a Date. Default: now. */
  now?: number | Date;
  /** The only sidecar version accepted. Default "2.9.0". */
  sidecarVersion?: string;
  /**
   * "canonical": accept only a signature over the canonical string, the only form the sidecar
   * makes (what a server should choose). "any" (the default, as the sidecar's own verifier):
   * a signature over the payload segment is accepted too.
   */
  signatureForm?: "canonical" | "any";
};

/** What the signature covers, as read from an accepted token. */
export interface AttestationClaims {
  /** Seconds since 1970 on the sidecar's clock. */
  ts: number;
  nonce: string;
  deviceId: string;
  /** SHA-256 of the host's app.asar (hex), a published checksum, or "asar-file-not-found". */
  asarHash: string;
  sidecarPid: number;
  sidecarVersion: string;
}

export type RejectReason =
  /** Not "payload.signature", or a piece is empty. */
  | "malformed"
  /** The payload piece is not base64url. */
  | "payload_encoding"
  /** The payload is not one JSON object (or starts with a byte-order mark). */
  | "payload_json"
  /** The payload repeats a member name, at any depth. */
  | "duplicate_key"
  /** A signed field (or the duplicate read in its absence) is present with another JSON type. */
  | "field_type"
  /** `v` is not 1. */
  | "scheme_version"
  /** `ts` is missing or not a number. */
  | "timestamp"
  /** A signed field contains the separator "|". */
  | "separator_in_field"
  /** `sidecar_ver` is not the version this server accepts. */
  | "sidecar_version"
  /** Neither signature form matches. */
  | "signature"
  /** Only the second form (over the payload segment) matches, and signatureForm is "canonical". */
  | "signature_form"
  /** The token's time is too far from now. */
  | "clock_skew"
  | "nonce_mismatch"
  | "device_mismatch"
  | "asar_hash_mismatch";

export type VerifyResult =
  | { valid: true; claims: AttestationClaims; form: "canonical" | "payload" }
  | { valid: false; reason: RejectReason; message: string };

const TWO_TO_63 = 2 ** 63;

function reject(reason: RejectReason, message: string): VerifyResult {
  return { valid: false, reason, message };
}

/** A time stamp: an integral value, or a fraction truncated toward zero, within signed 64 bits. */
function truncatedInteger(value: JsonValue | undefined): bigint | undefined {
  const integral = integralValue(value);
  if (integral !== undefined) return integral;
  if (!isJsonNumber(value) || value.kind !== "float") return undefined;
  const d = value.value;
  if (d >= TWO_TO_63 || d < -TWO_TO_63) return undefined;
  return BigInt(Math.trunc(d));
}

// A signed field: `key`, else `fallbackKey` when `key` is absent, else `absent`. Present with
// another JSON type it is null and the token is rejected: reading past it to an unsigned
// duplicate would let the payload show one value while the signature binds another.
function textField(payload: JsonObject, keys: readonly string[], absent: string): string | null {
  for (const key of keys) {
    if (!payload.has(key)) continue;
    const value = payload.get(key);
    return typeof value === "string" ? value : null;
  }
  return absent;
}

function integerField(payload: JsonObject, keys: readonly string[]): bigint | null {
  for (const key of keys) {
    if (payload.has(key)) return integralValue(payload.get(key)) ?? null;
  }
  return 0n;
}

/**
 * Verifies one token. Throws a SidecarError with code INVALID_ARGUMENT only for unusable
 * options (no key, an empty expected nonce, a negative skew); every problem with the token
 * itself is a result with `valid: false` and a reason.
 */
export function verifyAttestationToken(token: string, options: VerifyOptions): VerifyResult {
  if (typeof options !== "object" || options === null) throw invalidArgument("options", "give the key and the expected nonce");
  // An empty nonce would accept any token that carries none.
  if (typeof options.expectedNonce !== "string" || options.expectedNonce === "") {
    throw invalidArgument("expectedNonce", "must be the non-empty nonce this server issued");
  }
  const maxSkew = checkSkewOption(options.maxClockSkewSeconds, DEFAULT_MAX_CLOCK_SKEW_SECONDS);
  for (const name of ["expectedDeviceId", "expectedAsarHash", "sidecarVersion"] as const) {
    if (options[name] !== undefined && typeof options[name] !== "string") throw invalidArgument(name, "must be text when given");
  }
  const form = options.signatureForm ?? "any";
  if (form !== "canonical" && form !== "any") throw invalidArgument("signatureForm", `must be "canonical" or "any"`);
  const key = keyFrom(options);
  const now = nowSeconds(options.now);
  if (typeof token !== "string") return reject("malformed", "the token is not text");

  const dot = token.indexOf(".");
  if (dot < 0) return reject("malformed", "the token has no '.'");
  const payloadPiece = token.slice(0, dot);
  // Everything after the first dot, further dots included.
  const signaturePiece = asciiLowercase(token.slice(dot + 1));
  if (payloadPiece === "" || signaturePiece === "") return reject("malformed", "the payload or the signature is empty");

  const payloadBytes = base64UrlDecode(payloadPiece);
  if (!payloadBytes) return reject("payload_encoding", "the payload is not base64url");
  const read = readJsonBytes(payloadBytes);
  if (!read.ok && read.problem === "duplicate_key") return reject("duplicate_key", "the payload repeats a member name");
  if (!read.ok && read.problem === "byte_order_mark") return reject("payload_json", "the payload starts with a byte-order mark");
  if (!read.ok || !(read.value instanceof Map)) return reject("payload_json", "the payload is not a JSON object");
  const payload = read.value;

  if (integralValue(payload.get("v")) !== 1n) return reject("scheme_version", "the payload's v is not 1");
  const ts = truncatedInteger(payload.get("ts"));
  if (ts === undefined) return reject("timestamp", "the payload's ts is missing or not a number");

  // Absent fields read as the sidecar reads them: the defaults below, which the canonical
  // signature then covers (so an absent field can only stand for the value that was signed).
  const nonce = textField(payload, ["nonce"], "");
  const deviceId = textField(payload, ["device_id"], "");
  const asarHash = textField(payload, ["asar_sha256", "asar_hash"], "");
  const pid = integerField(payload, ["sidecar_pid", "pid"]);
  const version = textField(payload, ["sidecar_ver"], SIDECAR_VERSION);
  if (nonce === null || deviceId === null || asarHash === null || pid === null || version === null) {
    return reject("field_type", "a signed field has the wrong JSON type");
  }

  // The signed fields are joined unescaped: with a "|" inside one of them the same signed text
  // would also stand for a different nonce, device or archive.
  for (const [name, value] of [["nonce", nonce], ["device_id", deviceId], ["asar_sha256", asarHash], ["sidecar_ver", version]]) {
    if (value!.includes("|")) return reject("separator_in_field", `the signed field ${name} contains '|'`);
  }
  const pinned = options.sidecarVersion ?? SIDECAR_VERSION;
  if (version !== pinned) return reject("sidecar_version", `sidecar version ${JSON.stringify(version)} is not ${pinned}`);

  const signedText = `v1|${ts}|${nonce}|${deviceId}|${asarHash}|${pid}|${version}`;
  const signatureA = hmacHex(key, Buffer.from(signedText, "utf8"));
  const signatureB = hmacHex(key, Buffer.from(payloadPiece, "utf8"));
  // Both comparisons run every time.
  const matchesA = signaturesEqual(signaturePiece, signatureA);
  const matchesB = signaturesEqual(signaturePiece, signatureB);
  if (!matchesA && !matchesB) return reject("signature", "the signature does not match");
  if (!matchesA && form === "canonical") return reject("signature_form", "the signature covers the payload segment, not the canonical string");

  const skew = clockSkewProblem(now, ts, maxSkew);
  if (skew !== undefined) return reject("clock_skew", skew);

  if (nonce !== options.expectedNonce) return reject("nonce_mismatch", "the token answers another nonce");
  if (options.expectedDeviceId !== undefined && deviceId !== options.expectedDeviceId) {
    return reject("device_mismatch", "the token names another device");
  }
  if (options.expectedAsarHash !== undefined && asciiLowercase(options.expectedAsarHash) !== asciiLowercase(asarHash)) {
    return reject("asar_hash_mismatch", "the archive hash is not the expected one");
  }

  return {
    valid: true,
    form: matchesA ? "canonical" : "payload",
    claims: {
      ts: Number(ts),
      nonce,
      deviceId,
      asarHash,
      sidecarPid: Number(pid),
      sidecarVersion: version,
    },
  };
}

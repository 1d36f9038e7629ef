// What the two verifiers share: the keys, the sidecar's base64url reader, exact integers, the
// constant-time comparison and the clock.
import { createHmac, timingSafeEqual } from "node:crypto";

import { invalidArgument } from "./errors";
import { isJsonNumber, JsonValue } from "./json";

export type VerifyKey =
  /** The base secret and the domain tag of the deployment (both build settings of the sidecar). */
  | { secret: string | Uint8Array; domainTag: string | Uint8Array; derivedKey?: undefined }
  /** The derived key: 64 lowercase hexadecimal characters. */
  | { derivedKey: string; secret?: undefined; domainTag?: undefined };

/** The version the sidecar writes into every token and signs. */
export const SIDECAR_VERSION = "2.9.0";
/** The sidecar's own default for the allowed clock difference, in seconds. */
export const DEFAULT_MAX_CLOCK_SKEW_SECONDS = 300;

const INT64_MIN = -(1n << 63n);
const INT64_MAX = (1n << 63n) - 1n;
const TWO_TO_63 = 2 ** 63;

export function hmacHex(key: string | Uint8Array, message: string | Uint8Array): string {
  return createHmac("sha256", key).update(message).digest("hex");
}

/** hex(HMAC-SHA256(secret, domainTag)): the key a verifier can hold instead of the secret. */
export function deriveAttestationKey(secret: string | Uint8Array, domainTag: string | Uint8Array): string {
  return hmacHex(secret, domainTag);
}

/**
 * The sidecar's base64url reader: "-" and "_" stand for "+" and "/", missing padding is
 * restored, then standard Base64 is decoded strictly. Undefined for anything else.
 */
export function base64UrlDecode(input: string): Uint8Array | undefined {
  let text = input.replace(/-/g, "+").replace(/_/g, "/");
  if (text.length % 4 === 3) text += "=";
  else if (text.length % 4 === 2) text += "==";
  if (text.length % 4 !== 0) return undefined;
  const out: number[] = [];
  for (let i = 0; i < text.length; i += 4) {
    const last = i + 4 === text.length;
    let bits = 0;
    let padding = 0;
    for (let k = 0; k < 4; k++) {
      const c = text.charCodeAt(i + k);
      let v: number;
      if (c === 0x3d) {
        // Padding only in the last group, only in its last one or two places.
        if (!last || k < 2) return undefined;
        padding++;
        v = 0;
      } else {
        if (padding > 0) return undefined;
        v = base64Value(c);
        if (v < 0) return undefined;
      }
      bits = (bits << 6) | v;
    }
    out.push((bits >> 16) & 0xff);
    if (padding < 2) out.push((bits >> 8) & 0xff);
    if (padding < 1) out.push(bits & 0xff);
  }
  return Uint8Array.from(out);
}

function base64Value(c: number): number {
  if (c >= 0x41 && c <= 0x5a) return c - 0x41;
  if (c >= 0x61 && c <= 0x7a) return c - 0x61 + 26;
  if (c >= 0x30 && c <= 0x39) return c - 0x30 + 52;
  if (c === 0x2b) return 62;
  if (c === 0x2f) return 63;
  return -1;
}

/** The integral value of a JSON number (4711 and 4711.0, not 12.5) within signed 64 bits. */
export function integralValue(value: JsonValue | undefined): bigint | undefined {
  if (!isJsonNumber(value)) return undefined;
  if (value.kind === "integer") return value.value <= INT64_MAX ? value.value : undefined;
  const d = value.value;
  if (Math.trunc(d) !== d || d < -TWO_TO_63 || d >= TWO_TO_63) return undefined;
  return BigInt(d);
}

export function asciiLowercase(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

export function signaturesEqual(piece: string, expected: string): boolean {
  const a = Buffer.from(piece, "utf8");
  const b = Buffer.from(expected, "utf8");
  // A signature's length is public; only its content is compared in constant time.
  return a.length === b.length && timingSafeEqual(a, b);
}

const isKeyText = (value: unknown): value is string | Uint8Array => typeof value === "string" || value instanceof Uint8Array;

/** The derived key of the options: given, or made from the secret and the domain tag. */
export function keyFrom(options: VerifyKey): string {
  if (options.derivedKey !== undefined) {
    if (typeof options.derivedKey !== "string" || !/^[0-9a-f]{64}$/.test(options.derivedKey)) {
      throw invalidArgument("derivedKey", "must be 64 lowercase hexadecimal characters");
    }
    return options.derivedKey;
  }
  if (options.secret === undefined || options.domainTag === undefined) {
    throw invalidArgument("secret", "give either derivedKey, or secret together with domainTag");
  }
  if (!isKeyText(options.secret) || !isKeyText(options.domainTag)) throw invalidArgument("secret", "secret and domainTag must be text or bytes");
  return deriveAttestationKey(options.secret, options.domainTag);
}

export function nowSeconds(now: number | Date | undefined): bigint {
  const seconds = now === undefined ? Date.now() / 1000 : now instanceof Date ? now.getTime() / 1000 : now;
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) throw invalidArgument("now", "must be a finite time in seconds or a valid Date");
  return BigInt(Math.trunc(seconds));
}

export function checkSkewOption(value: unknown, fallback: number): number {
  const maxSkew = value ?? fallback;
  if (typeof maxSkew !== "number" || !Number.isSafeInteger(maxSkew) || maxSkew < 0) {
    throw invalidArgument("maxClockSkewSeconds", "must be a whole number of seconds, 0 or more");
  }
  return maxSkew;
}

/** Why a token's time `ts` is too far from `now`, or undefined when it is within `maxSkew`. */
export function clockSkewProblem(now: bigint, ts: bigint, maxSkew: number): string | undefined {
  const difference = now - ts;
  if (difference <= INT64_MIN || difference > INT64_MAX) return "the token's time is out of range";
  const distance = difference < 0n ? -difference : difference;
  if (distance <= BigInt(maxSkew)) return undefined;
  const when = difference >= 0n ? `${distance} s ago` : `${distance} s in the future`;
  return `the token was made ${when}; at most ${maxSkew} s either way is allowed`;
}

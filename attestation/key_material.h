#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Key material and signing primitives of the attestation scheme.
namespace AsarAttestation {

// Written into every token payload and its canonical string.
inline constexpr const char* sidecarVersion = "2.9.0";

// The key-derivation label (29 ASCII bytes, a build setting).
std::string domainTag();
// The label deriving the session-report key from the derived attestation key (a build setting).
std::string reportDomainTag();

// Guards every attestation cache; never held across hashing, HMAC or running a tool.
std::mutex& cacheLock();

// An environment variable's value when set and non-empty (not trimmed). Environment bytes
// that are not valid UTF-8 are repaired, as a conversion of the environment to text would.
std::optional<std::string> nonEmptyEnvironmentText(const char* name);

// The base secret in force: the default one, or in explicit development mode the first
// non-empty of the four secret environment variables.
std::string getHmacSecret();
// The default base secret recombined from its two build-time shares; "" when the combined
// bytes are not valid UTF-8. Never cached.
std::string decodeDefaultHmacSecret();
inline std::string defaultHmacSecret() { return decodeDefaultHmacSecret(); }

// HMAC-SHA256(key = base secret, message = domain tag) as 64 lowercase hex characters.
// The default secret's key is cached for the life of the process.
std::string deriveAttestationKey(const std::optional<std::string>& baseSecret = std::nullopt);
// HMAC-SHA256(key = the derived key's hex text, message = canonical string), lowercase hex.
std::string computeSignature(std::string_view canonicalString, std::string_view derivedKey);

std::string lowercaseHex(const unsigned char* bytes, std::size_t count);
std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);

// HMAC-SHA256 and SHA-256 (the platform's crypto); 32-byte results, 32 zero bytes if it failed.
std::string hmacSha256(std::string_view key, std::string_view message);
std::string sha256(std::string_view bytes);
// Text equality whose running time does not depend on where equal-length texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);
// 16 random bytes shaped as a version-4 UUID, as 32 lowercase hex digits without hyphens.
std::string randomUuidHex();

namespace testSupport {
void resetDerivedKeyCache();
bool derivedKeyIsCached();
}  // namespace testSupport

}  // namespace AsarAttestation

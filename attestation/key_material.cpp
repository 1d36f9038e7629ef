#include "attestation/key_material.h"

#include <random>

#include "ipc/environment_classification.h"
#include "common/text.h"
#include "korven_build_secrets.h"
#include "platform/services.h"

namespace AsarAttestation {
namespace {

std::optional<std::string> cachedDefaultDerivedKey;

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
    const std::string mac = hmacSha256(key, message);
    return lowercaseHex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

}  // namespace

std::optional<std::string> nonEmptyEnvironmentText(const char* name) {
    auto value = platform::environment().get(name);
    if (!value || value->empty()) return std::nullopt;
    return text::replacingInvalidUtf8(*value);
}

std::mutex& cacheLock() {
    static std::mutex lock;
    return lock;
}

std::string domainTag() {
    return std::string(reinterpret_cast<const char*>(korven_build::kDomainTag), korven_build::kDomainTagLength);
}

std::string reportDomainTag() {
    return std::string(reinterpret_cast<const char*>(korven_build::kReportDomainTag), korven_build::kReportDomainTagLength);
}

std::string decodeDefaultHmacSecret() {
    // Read the shares through volatile pointers so the optimiser cannot fold the XOR of two
    // constants into the secret itself and leave it in one piece in the binary.
    const volatile unsigned char* a = korven_build::kHmacXorShareA;
    const volatile unsigned char* b = korven_build::kHmacXorShareB;
    std::string combined(korven_build::kHmacShareLength, '\0');
    for (std::size_t i = 0; i < korven_build::kHmacShareLength; ++i) {
        combined[i] = static_cast<char>(a[i] ^ b[i]);
    }
    if (!text::isValidUtf8(combined)) {
        platform::crypto().wipe(combined.data(), combined.size());
        return "";
    }
    return combined;
}

std::string getHmacSecret() {
    if (isExplicitDevMode()) {
        for (const char* name : {"KORVEN_BROWSER_HMAC_SECRET", "ZEL_BROWSER_HMAC_SECRET", "BROWSER_HMAC_SECRET",
                                 "BROWSER_SECRET_KEY"}) {
            if (auto value = nonEmptyEnvironmentText(name)) return *value;
        }
    }
    return decodeDefaultHmacSecret();
}

std::string deriveAttestationKey(const std::optional<std::string>& baseSecret) {
    const std::string base = baseSecret ? *baseSecret : getHmacSecret();
    std::string defaultSecret = decodeDefaultHmacSecret();
    const bool isDefault = base == defaultSecret;
    platform::crypto().wipe(defaultSecret.data(), defaultSecret.size());
    if (!isDefault) return hmacSha256Hex(base, domainTag());
    {
        std::lock_guard<std::mutex> guard(cacheLock());
        if (cachedDefaultDerivedKey) return *cachedDefaultDerivedKey;
    }
    std::string key = hmacSha256Hex(base, domainTag());
    std::lock_guard<std::mutex> guard(cacheLock());
    cachedDefaultDerivedKey = key;
    return key;
}

std::string computeSignature(std::string_view canonicalString, std::string_view derivedKey) {
    return hmacSha256Hex(derivedKey, canonicalString);
}

std::string lowercaseHex(const unsigned char* bytes, std::size_t count) { return text::lowercaseHex(bytes, count); }

std::string base64UrlEncode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        out.push_back(alphabet[v >> 6 & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const unsigned v = at(i) << 16;
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
    } else if (rest == 2) {
        const unsigned v = at(i) << 16 | at(i + 1) << 8;
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        out.push_back(alphabet[v >> 6 & 63]);
    }
    return out;
}

std::optional<std::string> base64UrlDecode(std::string_view input) {
    // Map the URL alphabet back, restore the padding, then decode standard Base64 strictly.
    std::string text(input);
    for (char& c : text) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    if (text.size() % 4 == 3) text += "=";
    else if (text.size() % 4 == 2) text += "==";
    if (text.size() % 4 != 0) return std::nullopt;

    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                // Padding only in the last group, only in its last one or two places.
                if (!last || k < 2) return std::nullopt;
                ++padding;
                v[k] = 0;
                continue;
            }
            if (padding > 0) return std::nullopt;
            v[k] = value(c);
            if (v[k] < 0) return std::nullopt;
        }
        const unsigned bits = static_cast<unsigned>(v[0]) << 18 | static_cast<unsigned>(v[1]) << 12 |
                              static_cast<unsigned>(v[2]) << 6 | static_cast<unsigned>(v[3]);
        out.push_back(static_cast<char>(bits >> 16 & 0xff));
        if (padding < 2) out.push_back(static_cast<char>(bits >> 8 & 0xff));
        if (padding < 1) out.push_back(static_cast<char>(bits & 0xff));
    }
    return out;
}

std::string hmacSha256(std::string_view key, std::string_view message) {
    const std::optional<platform::Sha256Digest> mac = platform::crypto().hmacSha256(key, message);
    if (!mac) return std::string(32, '\0');
    return std::string(reinterpret_cast<const char*>(mac->data()), mac->size());
}

std::string sha256(std::string_view bytes) {
    std::unique_ptr<platform::Sha256> hash = platform::crypto().sha256();
    if (!hash) return std::string(32, '\0');
    hash->update(bytes.data(), bytes.size());
    const std::optional<platform::Sha256Digest> digest = hash->finish();
    if (!digest) return std::string(32, '\0');
    return std::string(reinterpret_cast<const char*>(digest->data()), digest->size());
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // The lengths are public (a signature is always 64 characters); only the content is compared
    // in constant time.
    if (a.size() != b.size()) return false;
    return platform::crypto().equalInConstantTime(a.data(), b.data(), a.size());
}

std::string randomUuidHex() {
    unsigned char bytes[16] = {};
    if (!platform::crypto().randomBytes(bytes, sizeof bytes)) {
        std::random_device device;
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(device());
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return lowercaseHex(bytes, sizeof bytes);
}

namespace testSupport {
void resetDerivedKeyCache() {
    std::lock_guard<std::mutex> guard(cacheLock());
    cachedDefaultDerivedKey.reset();
}
bool derivedKeyIsCached() {
    std::lock_guard<std::mutex> guard(cacheLock());
    return cachedDefaultDerivedKey.has_value();
}
}  // namespace testSupport

}  // namespace AsarAttestation

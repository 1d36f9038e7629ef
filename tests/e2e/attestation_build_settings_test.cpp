// The attestation build settings: configure succeeds only with a 36-byte UTF-8 secret and a
// 29-byte ASCII domain tag, writes shares that recombine into the secret, and keeps the secret
// out of CMakeCache.txt. Each case configures a scratch project that includes the real
// settings script.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/sidecar_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) { return testsupport::readFileBytes(path.string()); }
void writeFile(const fs::path& path, const std::string& bytes) { testsupport::writeFileBytes(path.string(), bytes); }

struct Configure {
    int status = -1;
    std::string output;
};

// Configures <dir>/project into <dir>/build with the given -D settings; `envSecret` is the
// KORVEN_HMAC_SECRET environment variable of cmake (never inherited from this process).
Configure configure(const fs::path& dir, const std::vector<std::string>& settings,
                    const std::optional<std::string>& envSecret = std::nullopt) {
    writeFile(dir / "project/CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(SecretsCheck NONE)\ninclude(\"" +
                                                   std::string(KORVEN_SOURCE_DIR) + "/cmake/AttestationSecrets.cmake\")\n");
    std::vector<std::string> args = {"cmake", "-S", (dir / "project").string(), "-B", (dir / "build").string()};
    for (const auto& s : settings) args.push_back("-D" + s);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "KORVEN_HMAC_SECRET=", 19) != 0) envText.emplace_back(*e);
    }
    if (envSecret) envText.push_back("KORVEN_HMAC_SECRET=" + *envSecret);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string log = (dir / "configure.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Configure result;
    pid_t pid = -1;
    if (posix_spawnp(&pid, "cmake", &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    result.output = readFile(log);
    return result;
}

// The settings, plus KORVEN_HMAC_SECRET_FILE naming <dir>/secret.bin with these bytes when given.
std::vector<std::string> withSecretFile(const fs::path& dir, std::vector<std::string> settings,
                                        const std::optional<std::string>& bytes) {
    if (bytes) {
        writeFile(dir / "secret.bin", *bytes);
        settings.push_back("KORVEN_HMAC_SECRET_FILE=" + (dir / "secret.bin").string());
    }
    return settings;
}

// The byte list of `name[...] = { 0x.., ... }` in a generated header.
std::vector<int> bytesOf(const std::string& header, const std::string& name) {
    std::vector<int> out;
    const auto at = header.find(name + "[");
    if (at == std::string::npos) return out;
    const auto open = header.find('{', at);
    const auto close = header.find('}', open);
    if (open == std::string::npos || close == std::string::npos) return out;
    std::stringstream list(header.substr(open + 1, close - open - 1));
    std::string item;
    while (std::getline(list, item, ',')) {
        if (item.find_first_not_of(" \t\n") != std::string::npos) out.push_back(std::stoi(item, nullptr, 16));
    }
    return out;
}

std::string hexOf(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// The first quoted run of exactly 72 lowercase hex digits.
std::string quotedHex72(const std::string& text) {
    for (auto q = text.find('"'); q != std::string::npos; q = text.find('"', q + 1)) {
        const auto end = text.find('"', q + 1);
        if (end == std::string::npos) break;
        const std::string inner = text.substr(q + 1, end - q - 1);
        if (inner.size() == 72 && inner.find_first_not_of("0123456789abcdef") == std::string::npos) return inner;
    }
    return {};
}

// The secret the shares of a configured build recombine into.
std::string recombined(const fs::path& dir) {
    const std::string header = readFile(dir / "build/generated/korven_build_secrets.h");
    const auto a = bytesOf(header, "kHmacXorShareA");
    const auto b = bytesOf(header, "kHmacXorShareB");
    std::string secret;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) secret.push_back(static_cast<char>(a[i] ^ b[i]));
    return secret;
}

TEST(AttestationBuildSettings, SecretAndDomainTagRules) {
    const std::string secret36 = "exam secret \xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x92 0123456789abcd";  // 36 bytes
    ASSERT_EQ(secret36.size(), 36u);
    const std::string value36 = "abcdefghijklmnopqrstuvwxyz0123456789";
    struct Case {
        const char* name;
        std::optional<std::string> fileBytes;  // written to a file named by KORVEN_HMAC_SECRET_FILE
        std::vector<std::string> settings;
        bool succeeds;
        std::optional<std::string> secret = std::nullopt;     // expected recombined secret
        std::optional<std::string> envSecret = std::nullopt;  // KORVEN_HMAC_SECRET in the environment
    };
    const Case cases[] = {
        {"file with 36 bytes of UTF-8", secret36, {}, true, secret36},
        {"environment value with 36 bytes", std::nullopt, {}, true, value36, value36},
        {"trailing line feed makes 37 bytes", secret36 + "\n", {}, false},
        {"35 bytes", std::nullopt, {}, false, std::nullopt, value36.substr(0, 35)},
        {"lone continuation byte", std::string(35, 'a') + "\x80", {}, false},
        {"ends inside a character", std::string(34, 'a') + "\xe2\x82", {}, false},
        {"surrogate", std::string(33, 'a') + "\xed\xa0\x80", {}, false},
        {"overlong form", std::string(34, 'a') + "\xc0\x80", {}, false},
        {"beyond U+10FFFF", std::string(32, 'a') + "\xf4\x90\x80\x80", {}, false},
        {"both file and environment value", secret36, {}, false, std::nullopt, value36},
        // A -D value would be written to CMakeCache.txt: refused, and not left there.
        {"value as a CMake setting", std::nullopt, {"KORVEN_HMAC_SECRET=" + value36}, false},
        {"domain tag of 28 bytes", std::nullopt, {"KORVEN_DOMAIN_TAG=korven-sidecar-attestation-v"}, false},
        {"domain tag not ASCII", std::nullopt, {"KORVEN_DOMAIN_TAG=korven-sidecar-attestation-\xc3\xa9"}, false},
        {"domain tag of 29 ASCII bytes", std::nullopt, {"KORVEN_DOMAIN_TAG=another-sidecar-attestation-1"}, true},
        // The report key must never be the attestation key.
        {"report tag equal to the domain tag", std::nullopt, {"KORVEN_REPORT_DOMAIN_TAG=korven-sidecar-attestation-v1"}, false},
        {"report tag of 65 bytes", std::nullopt, {"KORVEN_REPORT_DOMAIN_TAG=" + std::string(65, 'r')}, false},
        {"report tag of 1 byte", std::nullopt, {"KORVEN_REPORT_DOMAIN_TAG=r"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp;
        const fs::path dir = tmp.path();
        const Configure result = configure(dir, withSecretFile(dir, c.settings, c.fileBytes), c.envSecret);
        EXPECT_EQ(result.status == 0, c.succeeds) << result.output;
        const std::string cache = readFile(dir / "build/CMakeCache.txt");
        for (const std::string& given : {value36, c.envSecret.value_or(""), c.fileBytes.value_or("")}) {
            if (given.size() < 12) continue;
            EXPECT_EQ(cache.find(given.substr(0, 12)), std::string::npos) << "secret in CMakeCache.txt";
            EXPECT_EQ(cache.find(hexOf(given.substr(0, 12))), std::string::npos) << "secret as hex in CMakeCache.txt";
        }
        if (!c.succeeds || result.status != 0) continue;
        const std::string secret = recombined(dir);
        EXPECT_EQ(secret.size(), 36u);
        if (c.secret) {
            EXPECT_EQ(secret, *c.secret);
        }
        const std::string header = readFile(dir / "build/generated/korven_build_secrets.h");
        EXPECT_EQ(header.find(secret), std::string::npos);
        EXPECT_EQ(bytesOf(header, "kDomainTag").size(), 29u);
    }
}

TEST(AttestationBuildSettings, WithoutASecretARandomOneIsGeneratedAndKept) {
    testsupport::TempDir tmp;
    const fs::path dir = tmp.path();
    const Configure first = configure(dir, {});
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_NE(first.output.find("random default secret"), std::string::npos) << first.output;
    const std::string secret = recombined(dir);
    ASSERT_EQ(secret.size(), 36u);
    for (char c : secret) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    const std::string header = readFile(dir / "build/generated/korven_build_secrets.h");

    // A second configure of the same tree keeps the secret and its shares (no rebuild).
    ASSERT_EQ(configure(dir, {}).status, 0);
    EXPECT_EQ(readFile(dir / "build/generated/korven_build_secrets.h"), header);

    testsupport::TempDir other;
    ASSERT_EQ(configure(other.path(), {}).status, 0);
    EXPECT_NE(recombined(other.path()), secret);
}

TEST(AttestationBuildSettings, TheWholeSecretIsWrittenOnlyForTestsOrWhenRandom) {
    const std::string secret = "abcdefghijklmnopqrstuvwxyz0123456789";
    struct Case {
        const char* name;
        bool givenInFile;
        std::vector<std::string> settings;
        bool testHeader;
    };
    const Case cases[] = {
        {"given secret, no tests (release)", true, {}, false},
        {"given secret, tests built", true, {"KORVEN_BUILD_TESTS=ON"}, true},
        {"random secret", false, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp;
        const fs::path dir = tmp.path();
        const Configure result =
            configure(dir, withSecretFile(dir, c.settings, c.givenInFile ? std::optional(secret) : std::nullopt));
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(fs::exists(dir / "build/generated/test_only/korven_test_secrets.h"), c.testHeader);
    }
}

TEST(AttestationBuildSettings, ATreeConfiguredFromTheEnvironmentNeedsTheSecretAgain) {
    testsupport::TempDir tmp;
    const fs::path dir = tmp.path();
    const std::string secret = "abcdefghijklmnopqrstuvwxyz0123456789";
    ASSERT_EQ(configure(dir, {}, secret).status, 0);
    const std::string header = readFile(dir / "build/generated/korven_build_secrets.h");
    EXPECT_EQ(recombined(dir), secret);

    // Without it the tree must not fall back to a random secret.
    const Configure without = configure(dir, {});
    EXPECT_NE(without.status, 0);
    EXPECT_NE(without.output.find("KORVEN_HMAC_SECRET"), std::string::npos) << without.output;
    EXPECT_EQ(readFile(dir / "build/generated/korven_build_secrets.h"), header);

    ASSERT_EQ(configure(dir, {}, secret).status, 0);
    EXPECT_EQ(readFile(dir / "build/generated/korven_build_secrets.h"), header);
}

TEST(AttestationBuildSettings, BuiltBinaryHoldsTheSecretOnlyInShares) {
    // The secret this build was configured with, from the test-only header's hex text.
    const std::string header = readFile(fs::path(KORVEN_TOOLS_DIR) / "generated/test_only/korven_test_secrets.h");
    const std::string hex = quotedHex72(header);
    ASSERT_EQ(hex.size(), 72u);
    std::string secret;
    for (std::size_t i = 0; i < 72; i += 2) secret.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));

    const std::string binary = readFile(KORVEN_SIDECAR_PATH);
    ASSERT_GT(binary.size(), 0u);
    EXPECT_EQ(binary.find(secret), std::string::npos);
    EXPECT_EQ(binary.find(hex), std::string::npos);
    // Nor any long run of it (a partly folded XOR would leave one).
    for (std::size_t at = 0; at + 12 <= secret.size(); ++at) {
        EXPECT_EQ(binary.find(secret.substr(at, 12)), std::string::npos) << "secret bytes " << at << "..";
    }
}

}  // namespace

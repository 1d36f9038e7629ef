// The attestation build settings: configure succeeds only with a 36-byte UTF-8 secret and a
// 29-byte ASCII domain tag, and writes shares that recombine into the secret. Each case
// configures a scratch project that includes the real settings script.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Configures <dir>/project into <dir>/build with the given -D settings.
Configure configure(const fs::path& dir, const std::vector<std::string>& settings) {
    writeFile(dir / "project/CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(SecretsCheck NONE)\ninclude(\"" +
                                                   std::string(KORVEN_SOURCE_DIR) + "/cmake/AttestationSecrets.cmake\")\n");
    std::vector<std::string> args = {"cmake", "-S", (dir / "project").string(), "-B", (dir / "build").string()};
    for (const auto& s : settings) args.push_back("-D" + s);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string log = (dir / "configure.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Configure result;
    pid_t pid = -1;
    if (posix_spawnp(&pid, "cmake", &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    result.output = readFile(log);
    return result;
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
    struct Case {
        const char* name;
        std::optional<std::string> fileBytes;  // written to a file named by KORVEN_HMAC_SECRET_FILE
        std::vector<std::string> settings;
        bool succeeds;
        std::optional<std::string> secret = std::nullopt;  // expected recombined secret
    };
    const Case cases[] = {
        {"file with 36 bytes of UTF-8", secret36, {}, true, secret36},
        {"value with 36 bytes", std::nullopt, {"KORVEN_HMAC_SECRET=abcdefghijklmnopqrstuvwxyz0123456789"}, true,
         std::string("abcdefghijklmnopqrstuvwxyz0123456789")},
        {"trailing line feed makes 37 bytes", secret36 + "\n", {}, false},
        {"35 bytes", std::nullopt, {"KORVEN_HMAC_SECRET=abcdefghijklmnopqrstuvwxyz012345678"}, false},
        {"lone continuation byte", std::string(35, 'a') + "\x80", {}, false},
        {"ends inside a character", std::string(34, 'a') + "\xe2\x82", {}, false},
        {"surrogate", std::string(33, 'a') + "\xed\xa0\x80", {}, false},
        {"overlong form", std::string(34, 'a') + "\xc0\x80", {}, false},
        {"beyond U+10FFFF", std::string(32, 'a') + "\xf4\x90\x80\x80", {}, false},
        {"both file and value", secret36, {"KORVEN_HMAC_SECRET=abcdefghijklmnopqrstuvwxyz0123456789"}, false},
        {"domain tag of 28 bytes", std::nullopt, {"KORVEN_DOMAIN_TAG=korven-sidecar-attestation-v"}, false},
        {"domain tag not ASCII", std::nullopt, {"KORVEN_DOMAIN_TAG=korven-sidecar-attestation-\xc3\xa9"}, false},
        {"domain tag of 29 ASCII bytes", std::nullopt, {"KORVEN_DOMAIN_TAG=another-sidecar-attestation-1"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp;
        const fs::path dir = tmp.path();
        std::vector<std::string> settings = c.settings;
        if (c.fileBytes) {
            writeFile(dir / "secret.bin", *c.fileBytes);
            settings.push_back("KORVEN_HMAC_SECRET_FILE=" + (dir / "secret.bin").string());
        }
        const Configure result = configure(dir, settings);
        EXPECT_EQ(result.status == 0, c.succeeds) << result.output;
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

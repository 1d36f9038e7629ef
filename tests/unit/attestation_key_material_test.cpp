#ifdef KORVEN_WITH_SIMULATOR
// Base secret selection and the derived-key cache.
#include <gtest/gtest.h>

#include "attestation/key_material.h"
#include "support/attestation_fixture.h"

namespace {

using namespace AsarAttestation;
using attestation_test::AttestationFixture;

class AttestationKeyMaterial : public AttestationFixture {};

TEST_F(AttestationKeyMaterial, SecretSelectionFromTheEnvironment) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        std::optional<std::string> expected;  // nullopt: the default secret
    };
    const Case cases[] = {
        {"first of the four wins",
         {{"KORVEN_BROWSER_HMAC_SECRET", "k"}, {"ZEL_BROWSER_HMAC_SECRET", "z"}, {"BROWSER_HMAC_SECRET", "b"},
          {"BROWSER_SECRET_KEY", "s"}},
         "k"},
        {"second", {{"ZEL_BROWSER_HMAC_SECRET", "z"}, {"BROWSER_SECRET_KEY", "s"}}, "z"},
        {"empty value is skipped", {{"BROWSER_HMAC_SECRET", ""}, {"BROWSER_SECRET_KEY", "s"}}, "s"},
        {"blanks are kept", {{"BROWSER_HMAC_SECRET", "  padded \n"}}, "  padded \n"},
        {"none set", {}, std::nullopt},
        {"all empty", {{"KORVEN_BROWSER_HMAC_SECRET", ""}, {"BROWSER_SECRET_KEY", ""}}, std::nullopt},
    };
    for (const auto& c : cases) {
        desktop.setEnvironment(c.variables);
        EXPECT_EQ(getHmacSecret(), c.expected.value_or(decodeDefaultHmacSecret())) << c.name;
    }
}

TEST_F(AttestationKeyMaterial, EnvironmentIsIgnoredOutsideExplicitDevelopment) {
    desktop.setEnvironment({{"KORVEN_BROWSER_HMAC_SECRET", "k"}, {"BROWSER_SECRET_KEY", "s"}});
    useDevelopmentLayout(false);
    EXPECT_EQ(getHmacSecret(), decodeDefaultHmacSecret()) << "development without --dev-mode";
    usePackagedLayout();
    EXPECT_EQ(getHmacSecret(), decodeDefaultHmacSecret()) << "packaged with --dev-mode";
}

TEST_F(AttestationKeyMaterial, OnlyTheDefaultSecretsKeyIsCached) {
    desktop.setEnvironment({{"KORVEN_BROWSER_HMAC_SECRET", "another secret"}});
    const std::string other = deriveAttestationKey(std::nullopt);
    EXPECT_FALSE(testSupport::derivedKeyIsCached());
    EXPECT_EQ(other, deriveAttestationKey(std::string("another secret")));
    EXPECT_FALSE(testSupport::derivedKeyIsCached());

    // A development secret equal to the default one takes the cached path.
    desktop.setEnvironment({{"KORVEN_BROWSER_HMAC_SECRET", decodeDefaultHmacSecret()}});
    const std::string first = deriveAttestationKey(std::nullopt);
    EXPECT_TRUE(testSupport::derivedKeyIsCached());
    desktop.setEnvironment({});
    EXPECT_EQ(deriveAttestationKey(std::nullopt), first);
    EXPECT_NE(first, other);
    // An empty base secret given by the caller is used as such, not replaced.
    EXPECT_NE(deriveAttestationKey(std::string()), first);
}

}  // namespace

#endif  // KORVEN_WITH_SIMULATOR

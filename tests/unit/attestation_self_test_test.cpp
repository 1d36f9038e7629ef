// The --test-attestation mode's refusals (it ends the process, hence death tests).
#include <gtest/gtest.h>

#include "attestation/attestation.h"
#include "attestation_fakes.h"

namespace {

using attestation_test::AttestationFixture;

class AttestationSelfTestDeathTest : public AttestationFixture {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        AttestationFixture::SetUp();
        process.exitForReal = true;
    }
};

TEST_F(AttestationSelfTestDeathTest, RefusedWithStandardOutputOnATerminal) {
    // Even in a development checkout with --dev-mode.
    process.stdoutIsTerminal = true;
    EXPECT_EXIT(AsarAttestation::runAttestationSelfTest(), ::testing::ExitedWithCode(1),
                "^\\[KORVEN Security\\] T.* --test-attestation trong b.*\n$");
}

TEST_F(AttestationSelfTestDeathTest, RefusedInAPackagedLayout) {
    usePackagedLayout();
    EXPECT_EXIT(AsarAttestation::runAttestationSelfTest(), ::testing::ExitedWithCode(1),
                "^\\[KORVEN Security\\] T.* --test-attestation trong b.*\n$");
}

}  // namespace

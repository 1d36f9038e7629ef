#ifdef KORVEN_WITH_SIMULATOR
// The --test-attestation mode's refusals (it ends the process, hence death tests).
#include <gtest/gtest.h>

#include "attestation/attestation.h"
#include "support/attestation_fixture.h"

namespace {

using attestation_test::AttestationFixture;

class AttestationSelfTestDeathTest : public AttestationFixture {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        AttestationFixture::SetUp();
    }
};

TEST_F(AttestationSelfTestDeathTest, RefusedWithStandardOutputOnATerminal) {
    // Even in a development checkout with --dev-mode.
    platform::sim::OwnProcessSpec own = desktop.ownProcess();
    own.stdoutIsTerminal = true;
    desktop.setOwnProcess(own);
    EXPECT_EXIT(AsarAttestation::runAttestationSelfTest(), ::testing::ExitedWithCode(1),
                "^\\[KORVEN Security\\] T.* --test-attestation trong b.*\n$");
}

TEST_F(AttestationSelfTestDeathTest, RefusedInAPackagedLayout) {
    usePackagedLayout();
    EXPECT_EXIT(AsarAttestation::runAttestationSelfTest(), ::testing::ExitedWithCode(1),
                "^\\[KORVEN Security\\] T.* --test-attestation trong b.*\n$");
}

}  // namespace

#endif  // KORVEN_WITH_SIMULATOR

#pragma once

namespace AsarAttestation {
// Development runs only: "--dev-mode" (not packaged) and KORVEN_TEST_NO_OVERLAY_KILL equal to
// "1" silence the watchdog, so an automated host can drive the exam window without it being
// hidden or killed. Read anew on every tick.
bool isTestNoOverlayKill();
}  // namespace AsarAttestation

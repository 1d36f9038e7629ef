// Declarations for the macOS compile check only (see tools/macos-sdk/README.md). The
// ApplicationServices umbrella brings Core Foundation, Quartz (CoreGraphics) and the HIServices
// accessibility calls; only the accessibility trust query is declared here, from Apple's
// developer documentation (developer.apple.com/documentation/applicationservices).
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- HIServices/AXUIElement.h -------------------------------------------------------------
// Options key whose CFBoolean value asks the system to prompt for the permission when missing.
extern const CFStringRef kAXTrustedCheckOptionPrompt;

Boolean AXIsProcessTrusted(void);
Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options);

#ifdef __cplusplus
}
#endif

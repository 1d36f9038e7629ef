#pragma once

namespace platform {

// AXIsProcessTrusted / AXIsProcessTrustedWithOptions(kAXTrustedCheckOptionPrompt = true).
class Accessibility {
public:
    virtual ~Accessibility() = default;
    virtual bool isProcessTrusted() = 0;
    // Same query; also asks the system to show its permission prompt when missing.
    virtual bool isProcessTrustedWithPrompt() = 0;
};

}  // namespace platform

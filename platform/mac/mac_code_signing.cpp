// macOS only: Security framework code-signing services for running processes; no policy.
#include <Security/Security.h>

#include "platform/mac/mac_backends.h"
#include "platform/mac/mac_core_foundation.h"

namespace platform::macos {
namespace {

class MacGuestCode final : public GuestCode {
public:
    explicit MacGuestCode(SecCodeRef code) : code_(code) {}
    SecCodeRef get() const { return code_.get(); }

private:
    CfOwned<SecCodeRef> code_;
};

class MacRequirement final : public CodeRequirement {
public:
    explicit MacRequirement(SecRequirementRef requirement) : requirement_(requirement) {}
    SecRequirementRef get() const { return requirement_.get(); }

private:
    CfOwned<SecRequirementRef> requirement_;
};

class MacCodeSigning final : public CodeSigning {
public:
    // The kernel is the host (no host code given); the guest is found by its pid.
    std::shared_ptr<GuestCode> copyGuestWithPid(int32_t pid) override {
        const CfOwned<CFNumberRef> pidNumber(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &pid));
        if (!pidNumber) return nullptr;
        const void* keys[] = {kSecGuestAttributePid};
        const void* values[] = {pidNumber.get()};
        const CfOwned<CFDictionaryRef> attributes(CFDictionaryCreate(
            kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        if (!attributes) return nullptr;
        CfOwned<SecCodeRef> guest;
        const OSStatus status = SecCodeCopyGuestWithAttributes(nullptr, attributes.get(), kSecCSDefaultFlags, guest.out());
        if (status != errSecSuccess || !guest) return nullptr;
        return std::make_shared<MacGuestCode>(guest.release());
    }

    std::optional<std::string> signingIdentifier(GuestCode& code) override {
        auto* guest = dynamic_cast<MacGuestCode*>(&code);
        if (guest == nullptr) return std::nullopt;
        CfOwned<SecStaticCodeRef> staticCode;
        if (SecCodeCopyStaticCode(guest->get(), kSecCSDefaultFlags, staticCode.out()) != errSecSuccess || !staticCode) {
            return std::nullopt;
        }
        CfOwned<CFDictionaryRef> information;
        if (SecCodeCopySigningInformation(staticCode.get(), kSecCSSigningInformation, information.out()) !=
                errSecSuccess ||
            !information) {
            return std::nullopt;
        }
        return utf8Text(CFDictionaryGetValue(information.get(), kSecCodeInfoIdentifier));
    }

    std::shared_ptr<CodeRequirement> createRequirement(const std::string& text) override {
        const CfOwned<CFStringRef> string = makeCfString(text);
        if (!string) return nullptr;
        CfOwned<SecRequirementRef> requirement;
        if (SecRequirementCreateWithString(string.get(), kSecCSDefaultFlags, requirement.out()) != errSecSuccess ||
            !requirement) {
            return nullptr;
        }
        return std::make_shared<MacRequirement>(requirement.release());
    }

    // The running code is checked, not the file on disk.
    int checkValidity(GuestCode& code, CodeRequirement& requirement) override {
        auto* guest = dynamic_cast<MacGuestCode*>(&code);
        auto* compiled = dynamic_cast<MacRequirement*>(&requirement);
        if (guest == nullptr || compiled == nullptr) return errSecParam;
        return static_cast<int>(SecCodeCheckValidity(guest->get(), kSecCSDefaultFlags, compiled->get()));
    }
};

}  // namespace

CodeSigning& codeSigning() {
    static MacCodeSigning& instance = *new MacCodeSigning();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::macos

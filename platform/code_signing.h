#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// Opaque Security framework objects.
class GuestCode {
public:
    virtual ~GuestCode() = default;
};
class CodeRequirement {
public:
    virtual ~CodeRequirement() = default;
};

// Security framework code-signing services for running processes.
class CodeSigning {
public:
    virtual ~CodeSigning() = default;
    // SecCodeCopyGuestWithAttributes(nullptr, {kSecGuestAttributePid: pid}, 0): nullptr on failure.
    virtual std::shared_ptr<GuestCode> copyGuestWithPid(int32_t pid) = 0;
    // SecCodeCopyStaticCode + SecCodeCopySigningInformation(kSecCSSigningInformation), then
    // kSecCodeInfoIdentifier when it is text; nullopt when any step fails.
    virtual std::optional<std::string> signingIdentifier(GuestCode& code) = 0;
    // SecRequirementCreateWithString: nullptr when compilation fails.
    virtual std::shared_ptr<CodeRequirement> createRequirement(const std::string& text) = 0;
    // SecCodeCheckValidity of the running code: 0 when it satisfies the requirement.
    virtual int checkValidity(GuestCode& code, CodeRequirement& requirement) = 0;
};

}  // namespace platform

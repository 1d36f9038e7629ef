#include "platform/linux/linux_backends.h"

namespace platform::linuxos {
namespace {
class HostRequirement final : public CodeRequirement {};

// Linux processes carry no code signature: no guest code is ever found, so every owner is
// unsigned. A requirement text still compiles, and nothing satisfies it.
class HostCodeSigning final : public CodeSigning {
public:
    std::shared_ptr<GuestCode> copyGuestWithPid(int32_t) override { return nullptr; }
    std::optional<std::string> signingIdentifier(GuestCode&) override { return std::nullopt; }
    std::shared_ptr<CodeRequirement> createRequirement(const std::string&) override {
        return std::make_shared<HostRequirement>();
    }
    int checkValidity(GuestCode&, CodeRequirement&) override {
        return kUnsigned;
    }

private:
    static constexpr int kUnsigned = -67062;  // errSecCSUnsigned
};
}  // namespace

CodeSigning& codeSigning() {
    static HostCodeSigning& instance = *new HostCodeSigning();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::linuxos

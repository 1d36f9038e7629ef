// macOS only: kernel values by name (sysctlbyname); no policy.
#include <sys/sysctl.h>

#include "platform/mac/mac_backends.h"

namespace platform::macos {
namespace {
// A size query, then a read into a zero-filled buffer of that size. The bytes are handed out
// as the kernel gives them: text with its terminating NUL, integers native-endian.
class MacSysctl final : public Sysctl {
public:
    std::optional<std::string> valueByName(const std::string& name) override {
        std::size_t size = 0;
        if (::sysctlbyname(name.c_str(), nullptr, &size, nullptr, 0) != 0) return std::nullopt;
        std::string value(size, '\0');
        if (size > 0 && ::sysctlbyname(name.c_str(), value.data(), &size, nullptr, 0) != 0) return std::nullopt;
        value.resize(size);
        return value;
    }
};
}  // namespace

Sysctl& sysctl() {
    static MacSysctl& instance = *new MacSysctl();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::macos

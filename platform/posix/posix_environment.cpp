#include <cstdlib>

#include "platform/posix/posix_backends.h"

namespace platform::posix {
namespace {
class HostEnvironment final : public Environment {
public:
    std::optional<std::string> get(const std::string& name) override {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }
};
}  // namespace

Environment& environment() {
    static HostEnvironment& instance = *new HostEnvironment();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::posix

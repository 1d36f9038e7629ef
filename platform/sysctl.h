#pragma once
#include <optional>
#include <string>

namespace platform {

// sysctlbyname: the raw value bytes of a name (a size query then a read), nullopt on failure.
// Text values carry their terminating NUL as the kernel gives them; integers are
// native-endian bytes.
class Sysctl {
public:
    virtual ~Sysctl() = default;
    virtual std::optional<std::string> valueByName(const std::string& name) = 0;
};

}  // namespace platform

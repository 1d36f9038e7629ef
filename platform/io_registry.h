#pragma once
#include <optional>
#include <string>

namespace platform {

// The I/O registry's platform-expert entry as the registry tool prints it
// (`/usr/sbin/ioreg -rd1 -c IOPlatformExpertDevice`): UTF-8 text, or nullopt when the tool
// cannot run or prints invalid UTF-8.
class IoRegistry {
public:
    virtual ~IoRegistry() = default;
    virtual std::optional<std::string> platformExpertDeviceText() = 0;
};

}  // namespace platform

#pragma once
#include <optional>
#include <string>

namespace platform {

// NSHost currentHost localizedName, NSProcessInfo hostName, NSUserName.
class HostIdentity {
public:
    virtual ~HostIdentity() = default;
    virtual std::optional<std::string> computerName() = 0;
    virtual std::string hostName() = 0;
    virtual std::string userName() = 0;
};

}  // namespace platform

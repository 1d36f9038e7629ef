#pragma once
#include <optional>
#include <string>

namespace platform {

// Process environment (ProcessInfo.environment).
class Environment {
public:
    virtual ~Environment() = default;
    virtual std::optional<std::string> get(const std::string& name) = 0;
};

}  // namespace platform

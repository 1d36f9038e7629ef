#pragma once
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Starts a program without a shell, its standard output on a pipe read to its end,
// standard error discarded so the child can never block on it; waits for its exit.
// Returns the raw standard-output bytes, or nullopt when it could not be started.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    virtual std::optional<std::string> runCapturingOutput(const std::string& executable,
                                                          const std::vector<std::string>& args) = 0;
};

}  // namespace platform

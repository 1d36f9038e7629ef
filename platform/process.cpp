#include "platform/process.h"

#include <cstring>

namespace platform {
namespace {
// Written once by main (or a test fixture) before any other thread exists; read-only after.
std::vector<std::string>& storedArguments() {
    static std::vector<std::string> arguments;
    return arguments;
}
}  // namespace

void setProcessArguments(std::vector<std::string> args) { storedArguments() = std::move(args); }

const std::vector<std::string>& processArguments() { return storedArguments(); }

bool processArgumentsContain(const char* flag) {
    if (flag == nullptr) return false;
    for (const std::string& argument : storedArguments()) {
        if (argument == flag) return true;
    }
    return false;
}

}  // namespace platform

#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/linux/linux_backends.h"
#include "platform/posix/posix_backends.h"

namespace platform::linuxos {
namespace {

// readlink into a buffer of bufferSize bytes, with room for the terminating NUL that the
// macOS calls write: a target that fills the buffer does not fit.
std::optional<std::string> readLinkFitting(const std::string& link, std::size_t bufferSize) {
    if (bufferSize < 2) return std::nullopt;
    std::vector<char> buffer(bufferSize, '\0');
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), bufferSize);
    if (length <= 0 || static_cast<std::size_t>(length) >= bufferSize) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

class HostProcess final : public posix::PosixProcess {
public:
    std::optional<std::string> ownExecutablePath(std::size_t bufferSize) override {
        return readLinkFitting("/proc/self/exe", bufferSize);
    }

    std::optional<std::string> executablePathOfPid(int32_t pid, std::size_t bufferSize) override {
        if (pid <= 0) return std::nullopt;
        return readLinkFitting("/proc/" + std::to_string(pid) + "/exe", bufferSize);
    }

    std::optional<uint32_t> effectiveUserIdOfPid(int32_t pid) override {
        if (pid <= 0) return std::nullopt;
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        if (!status) return std::nullopt;
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) != 0) continue;
            // "Uid:" real effective saved filesystem
            std::istringstream fields(line.substr(4));
            unsigned long realUid = 0;
            unsigned long effectiveUid = 0;
            if (fields >> realUid >> effectiveUid) return static_cast<uint32_t>(effectiveUid);
            return std::nullopt;
        }
        return std::nullopt;
    }

    // A non-dumpable process cannot be attached to by a debugger of the same user.
    void denyDebuggerAttachment() override { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }
};

}  // namespace

ProcessServices& process() {
    static HostProcess& instance = *new HostProcess();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::linuxos

// macOS only: BSD and Darwin process services; no policy.
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/ptrace.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/mac/mac_backends.h"
#include "platform/posix/posix_backends.h"

namespace platform::macos {
namespace {

// The kernel's record of a process (sysctl CTL_KERN, KERN_PROC, KERN_PROC_PID): nullopt when
// the call fails or hands back no bytes, which is how it answers for a pid that does not exist.
// Also the source of the traced flag (kp_proc.p_flag & P_TRACED) for a debugger check.
std::optional<kinfo_proc> kernelProcessRecord(int32_t pid) {
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    kinfo_proc record;
    std::memset(&record, 0, sizeof record);
    std::size_t size = sizeof record;
    if (::sysctl(mib, 4, &record, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
    return record;
}

// The text up to the first NUL of a buffer the kernel filled.
std::string untilNul(const std::vector<char>& buffer) {
    return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

class MacProcess final : public posix::PosixProcess {
public:
    // Not resolved here: the path may name a symbolic link (callers resolve it with realpath).
    std::optional<std::string> ownExecutablePath(std::size_t bufferSize) override {
        if (bufferSize == 0 || bufferSize > UINT32_MAX) return std::nullopt;
        std::vector<char> buffer(bufferSize, '\0');
        uint32_t size = static_cast<uint32_t>(bufferSize);
        if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;  // does not fit
        return untilNul(buffer);
    }

    std::optional<std::string> executablePathOfPid(int32_t pid, std::size_t bufferSize) override {
        if (pid <= 0 || bufferSize == 0 || bufferSize > UINT32_MAX) return std::nullopt;
        std::vector<char> buffer(bufferSize, '\0');
        if (::proc_pidpath(pid, buffer.data(), static_cast<uint32_t>(bufferSize)) <= 0) return std::nullopt;
        return untilNul(buffer);
    }

    std::optional<uint32_t> effectiveUserIdOfPid(int32_t pid) override {
        if (pid <= 0) return std::nullopt;
        const std::optional<kinfo_proc> record = kernelProcessRecord(pid);
        if (!record) return std::nullopt;
        return static_cast<uint32_t>(record->kp_eproc.e_ucred.cr_uid);
    }

    // From here on the kernel refuses a debugger's attach; a process already traced is ended
    // by the kernel instead.
    void denyDebuggerAttachment() override { ::ptrace(PT_DENY_ATTACH, 0, nullptr, 0); }
};

}  // namespace

ProcessServices& process() {
    static MacProcess& instance = *new MacProcess();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::macos

#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// BSD/Darwin process services: pids, user ids, executable paths, signals, terminals, exit.
class ProcessServices {
public:
    virtual ~ProcessServices() = default;
    virtual int32_t currentPid() = 0;                                   // getpid
    virtual int32_t parentPid() = 0;                                    // getppid
    virtual uint32_t realUserId() = 0;                                  // getuid
    // _NSGetExecutablePath into a buffer of bufferSize bytes; nullopt when it does not fit
    // or cannot be read. Symbolic links are not resolved here.
    virtual std::optional<std::string> ownExecutablePath(std::size_t bufferSize) = 0;
    // proc_pidpath with a buffer of bufferSize bytes; nullopt unless the call succeeded.
    virtual std::optional<std::string> executablePathOfPid(int32_t pid, std::size_t bufferSize) = 0;
    // sysctl(CTL_KERN, KERN_PROC, KERN_PROC_PID, pid): effective user id, nullopt on failure.
    virtual std::optional<uint32_t> effectiveUserIdOfPid(int32_t pid) = 0;
    // kill(pid, signal): 0 when delivered, -1 otherwise.
    virtual int sendSignal(int32_t pid, int signal) = 0;
    virtual bool isTerminal(int fd) = 0;                                // isatty(fd) != 0
    // The anti-debugging step of the IPC start-up.
    virtual void denyDebuggerAttachment() = 0;
    // Ends the process with the status, without running static destructors under live
    // threads. Does not return; call platform::exitProcess, which says so to the compiler.
    virtual void exitProcess(int status) = 0;
};

// Ends the process through the installed backend, once a message being written on standard
// output is complete (no later one starts).
[[noreturn]] void exitProcess(int status);

// The process arguments, as given to main (argv[0] included). Set once by main or a test.
void setProcessArguments(std::vector<std::string> args);
const std::vector<std::string>& processArguments();
bool processArgumentsContain(const char* flag);

}  // namespace platform

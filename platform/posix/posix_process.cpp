#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "platform/posix/posix_backends.h"

namespace platform::posix {

int32_t PosixProcess::currentPid() { return static_cast<int32_t>(::getpid()); }
int32_t PosixProcess::parentPid() { return static_cast<int32_t>(::getppid()); }
uint32_t PosixProcess::realUserId() { return static_cast<uint32_t>(::getuid()); }

int PosixProcess::sendSignal(int32_t pid, int signal) {
    return ::kill(static_cast<pid_t>(pid), signal) == 0 ? 0 : -1;
}

bool PosixProcess::isTerminal(int fd) { return ::isatty(fd) != 0; }

void PosixProcess::exitProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace platform::posix

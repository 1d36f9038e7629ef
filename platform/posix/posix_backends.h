#pragma once
#include <time.h>

#include <string>

#include "platform/services.h"

struct stat;

// POSIX services that the Linux and macOS backends share: files, environment and program
// launching, the common part of the process services and of the clock (standard input and
// output are in posix_stdio.cpp, thread names in posix_threads.cpp). Where the two kernels
// differ, the native backend supplies the piece below, in its own file for that service.
namespace platform::posix {

FileSystem& files();             // posix_files.cpp: stat, realpath, open/read
Environment& environment();      // posix_environment.cpp: getenv
ProcessLauncher& launcher();     // posix_launcher.cpp: posix_spawn, no shell, output on a pipe

// posix_process.cpp: own and parent pid, real user id, signals, terminals, exit. A native
// backend derives from it for executable paths, other processes' user ids and the debugger.
class PosixProcess : public ProcessServices {
public:
    int32_t currentPid() override;
    int32_t parentPid() override;
    uint32_t realUserId() override;
    int sendSignal(int32_t pid, int signal) override;
    bool isTerminal(int fd) override;
    // Standard output and error are flushed first; static destructors do not run.
    [[noreturn]] void exitProcess(int status) override;
};

// posix_clock.cpp: uptime from the native backend's monotonic clock, wall time from
// CLOCK_REALTIME.
class PosixClock final : public Clock {
public:
    explicit PosixClock(clockid_t uptimeClock) : uptimeClock_(uptimeClock) {}
    int64_t uptimeNanoseconds() override;
    double secondsSince1970() override;

private:
    clockid_t uptimeClock_;
};

// Defined by each native backend (linux_files.cpp / mac_files.cpp).
timespec modificationTimeOf(const struct stat& info);
timespec changeTimeOf(const struct stat& info);

// Defined by each native backend (linux_launcher.cpp / mac_launcher.cpp).
// A pipe whose two ends are closed in every program started later: true when it was made.
bool openPipe(int fds[2]);
// posix_spawn flags beyond signal defaults and mask, e.g. closing every descriptor the file
// actions do not name.
short extraSpawnFlags();

// Defined by each native backend (linux_threads.cpp / mac_threads.cpp): gives the calling
// thread's name to the kernel, which keeps what it can hold.
void nameKernelThread(const std::string& name);

}  // namespace platform::posix

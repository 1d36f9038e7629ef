// Runs a program under ptrace from its first instruction and follows every process it starts,
// as `strace -f` or a debugger following forks does, letting each run on. Exits with the
// program's status, or 125 when this system does not allow tracing.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    // LeakSanitizer cannot run in a traced process (it would end a sanitizer build's programs
    // with a fatal error at exit); everything else about them stays checked.
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    const std::string withoutLeakCheck =
        (sanitizerOptions && *sanitizerOptions ? std::string(sanitizerOptions) + ":" : std::string()) + "detect_leaks=0";
    ::setenv("ASAN_OPTIONS", withoutLeakCheck.c_str(), 1);
    const pid_t child = ::fork();
    if (child < 0) return 125;
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
        ::raise(SIGSTOP);
        ::execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return 125;
    const long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL;
    if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(options)) != 0) return 125;
    ::ptrace(PTRACE_CONT, child, nullptr, nullptr);

    int result = 127;
    for (;;) {
        const pid_t pid = ::waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR) continue;
            return result;  // every traced process has ended
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (pid == child) result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        int signal = WSTOPSIG(status);
        // Tracing stops (a fork or exec event, the first stop of a new process) are not signals
        // to pass on.
        if ((status >> 16) != 0 || signal == SIGTRAP || signal == SIGSTOP) signal = 0;
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
}

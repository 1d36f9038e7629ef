// A same-user process posing as the bundle's host: it starts the sidecar as its child, then
// execs the bundle's host executable in its own place (so the sidecar's parent is that
// executable by name and path) while the channel stays with someone else: the sidecar keeps
// this program's standard streams, whose other ends the test holds, and the host executable
// is given none of them.
//
//   host_impostor HOST_EXECUTABLE PROGRAM [ARGS...]   the attack
//   host_impostor --wait                              what HOST_EXECUTABLE (a copy of this
//                                                     program) runs: waits for its children and
//                                                     exits with the last one's status
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/posix_backends.h"

namespace {

int waitForChildren() {
    int result = 127;
    for (;;) {
        int status = 0;
        const pid_t pid = ::wait(&status);
        if (pid < 0) {
            if (errno == EINTR) continue;
            return result;
        }
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--wait") == 0) return waitForChildren();
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s HOST_EXECUTABLE PROGRAM [ARGS...] | --wait\n", argv[0]);
        return 2;
    }
    // The child execs the program only once this process has become the host executable: the
    // gate's write end closes on that exec.
    int gate[2];
    if (!platform::posix::openPipe(gate)) return 127;
    const pid_t child = ::fork();
    if (child < 0) return 127;
    if (child == 0) {
        ::close(gate[1]);
        char byte = 0;
        while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::execv(argv[2], argv + 2);
        _exit(127);
    }
    ::close(gate[0]);
    const int nothing = ::open("/dev/null", O_RDWR);
    if (nothing < 0 || ::dup2(nothing, 0) < 0 || ::dup2(nothing, 1) < 0) return 127;
    ::close(nothing);
    char* hostArgv[] = {argv[1], const_cast<char*>("--wait"), nullptr};
    ::execv(argv[1], hostArgv);
    return 127;
}

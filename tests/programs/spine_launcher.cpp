// Stands in for a host: starts the program named by its first argument as its own child, with
// pipes on the child's standard input and output whose other ends it keeps (as a host does),
// relays its own standard input to the child and the child's output to its own, passes
// standard error on, waits for the child and exits with its status. Copied under names such as
// "python3" or "Electron" to play different parents.
//
// Options before the program:
//   --pass-streams  hand the child this program's own standard input and output instead: a
//                   parent that holds none of the channel's other ends
//   --unlink-self   delete this program's executable before starting the child
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/posix/posix_backends.h"

extern char** environ;

namespace {

// Copies until the input ends or the output fails; false when the output failed.
bool copyAll(int from, int to) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

void unlinkSelf() {
    char path[8192];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = '\0';
    ::unlink(path);
}

}  // namespace

int main(int argc, char** argv) {
    bool passStreams = false;
    int first = 1;
    for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
        if (std::strcmp(argv[first], "--pass-streams") == 0) passStreams = true;
        else if (std::strcmp(argv[first], "--unlink-self") == 0) unlinkSelf();
        else break;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: %s [--pass-streams] [--unlink-self] PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }

    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!passStreams) {
        if (!platform::posix::openPipe(toChild) || !platform::posix::openPipe(fromChild)) {
            std::perror("pipe");
            return 127;
        }
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    }
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[first], &actions, nullptr, argv + first, environ);
    posix_spawn_file_actions_destroy(&actions);  // LeakSanitizer checks this program too
    if (spawned != 0) {
        errno = spawned;
        std::perror("posix_spawn");
        return 127;
    }
    // Only now: the child starts with the signal handling this program was given.
    ::signal(SIGPIPE, SIG_IGN);
    if (!passStreams) {
        ::close(toChild[0]);
        ::close(fromChild[1]);
        std::thread([in = toChild[1]] {
            copyAll(0, in);
            ::close(in);  // the child's input ends with ours
        }).detach();
        copyAll(fromChild[0], 1);
        ::close(fromChild[0]);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 127;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/posix/posix_backends.h"

extern char** environ;

namespace platform::posix {
namespace {

// posix_spawn without a shell. Standard output goes to a pipe that is read to its end;
// standard error goes to /dev/null, so a tool that writes a lot there can never block on a
// full pipe that nobody reads; standard input is /dev/null, so the child cannot consume the
// sidecar's own command channel. The child starts with default signal handling and no
// blocked signals, whatever the sidecar's threads have set for themselves. Only absolute
// paths are started: a relative one would name whatever lies in the working directory.
class HostLauncher final : public ProcessLauncher {
public:
    std::optional<std::string> runCapturingOutput(const std::string& executable,
                                                  const std::vector<std::string>& args) override {
        if (executable.empty() || executable.front() != '/') return std::nullopt;
        int pipeFds[2];
        if (!openPipe(pipeFds)) return std::nullopt;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes,
                                 static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extraSpawnFlags()));

        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(executable.c_str()));
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);

        pid_t pid = -1;
        const int spawnError = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(pipeFds[1]);
        if (spawnError != 0) {
            close(pipeFds[0]);
            return std::nullopt;
        }

        std::string output;
        char buffer[65536];
        for (;;) {
            const ssize_t count = read(pipeFds[0], buffer, sizeof buffer);
            if (count > 0) {
                output.append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                break;
            }
        }
        close(pipeFds[0]);

        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return output;
    }
};

}  // namespace

ProcessLauncher& launcher() {
    static HostLauncher& l = *new HostLauncher();  // never destroyed: detached threads use it during exit
    return l;
}

}  // namespace platform::posix

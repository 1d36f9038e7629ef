#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/host_backends.h"

extern char** environ;

namespace platform::host {
namespace {

// posix_spawn without a shell. Standard output goes to a pipe that is read to its end;
// standard error goes to /dev/null, so a tool that writes a lot there can never block on a
// full pipe that nobody reads; standard input is /dev/null, so the child cannot consume the
// sidecar's own command channel.
class HostLauncher final : public ProcessLauncher {
public:
    std::optional<std::string> runCapturingOutput(const std::string& executable,
                                                  const std::vector<std::string>& args) override {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(executable.c_str()));
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);

        pid_t pid = -1;
        const int spawnError = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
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
    static HostLauncher l;
    return l;
}

}  // namespace platform::host

// macOS only: the kernel pieces of the POSIX program launcher; no policy.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "platform/posix/posix_backends.h"

namespace platform::posix {

// Darwin has no pipe2. The ends are marked close-on-exec at once; a program started meanwhile
// by posix_spawn still cannot inherit them, since every spawn here closes all descriptors its
// file actions do not name (below).
bool openPipe(int fds[2]) {
    if (::pipe(fds) != 0) return false;
    if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    return true;
}

// The child gets exactly standard input, output and error, whatever else the sidecar holds
// open (its command pipes, the simulator's socket, files being hashed).
short extraSpawnFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }

}  // namespace platform::posix

#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/posix_backends.h"

namespace platform::posix {

// pipe2 sets close-on-exec atomically, so a program another thread starts meanwhile cannot
// inherit either end.
bool openPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

short extraSpawnFlags() { return 0; }

}  // namespace platform::posix

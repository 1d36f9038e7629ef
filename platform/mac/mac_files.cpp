// macOS only: the modification time of a file's status, for the POSIX file services; no policy.
#include <sys/stat.h>

#include "platform/posix/posix_backends.h"

namespace platform::posix {

timespec modificationTimeOf(const struct stat& info) { return info.st_mtimespec; }
timespec changeTimeOf(const struct stat& info) { return info.st_ctimespec; }

}  // namespace platform::posix

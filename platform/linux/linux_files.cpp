#include <sys/stat.h>

#include "platform/posix/posix_backends.h"

namespace platform::posix {

timespec modificationTimeOf(const struct stat& info) { return info.st_mtim; }
timespec changeTimeOf(const struct stat& info) { return info.st_ctim; }

}  // namespace platform::posix

#include <cerrno>
#include <unistd.h>

#include "platform/stdio.h"

namespace platform {
namespace {
bool writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}
}  // namespace

bool writeStandardOutput(std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes); }
void writeStandardError(std::string_view bytes) { (void)writeAll(STDERR_FILENO, bytes); }

long readStandardInput(char* buffer, std::size_t capacity) {
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, capacity);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

}  // namespace platform

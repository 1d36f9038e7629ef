// Standard input and output through POSIX calls only (read, write, poll), for every Unix.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/stdio.h"

namespace platform {
namespace {

// Held for the whole of one message on standard output, and for good once the process ends.
std::mutex& outputMessageLock() {
    static auto* lock = new std::mutex();  // never destroyed: writers may run while the process ends
    return *lock;
}

// A descriptor the host handed over non-blocking reports "not now" instead of waiting.
bool notReadyYet(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Waits until the descriptor is ready for `events`, or has an error or hang-up for the next
// call to report. False when it can never be ready (not an open descriptor).
bool waitUntilReady(int fd, short events) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int n = ::poll(&entry, 1, -1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        return (entry.revents & POLLNVAL) == 0;
    }
}

bool writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (notReadyYet(errno) && waitUntilReady(fd, POLLOUT)) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool writeStandardOutput(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(outputMessageLock());
    return writeAll(STDOUT_FILENO, bytes);
}

void holdStandardOutputForExit() { outputMessageLock().lock(); }

void writeStandardError(std::string_view bytes) { (void)writeAll(STDERR_FILENO, bytes); }

long readStandardInput(char* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, capacity);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (notReadyYet(errno) && waitUntilReady(STDIN_FILENO, POLLIN)) continue;
        return -1;
    }
}

}  // namespace platform

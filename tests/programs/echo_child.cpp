// The floor of a line-based round trip over pipes: reads standard input and writes every
// complete line straight back, one write per line.
#include <unistd.h>

#include <cerrno>
#include <string>

int main() {
    std::string pending;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n', start)) {
            const char* p = pending.data() + start;
            std::size_t left = lf + 1 - start;
            while (left > 0) {
                const ssize_t w = ::write(STDOUT_FILENO, p, left);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return 1;
                p += w;
                left -= static_cast<std::size_t>(w);
            }
            start = lf + 1;
        }
        pending.erase(0, start);
    }
}

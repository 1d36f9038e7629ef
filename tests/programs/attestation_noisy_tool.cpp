// Test helper: writes a given number of bytes to standard error, then its output to
// standard output, and exits with a given status.
//   attestation_noisy_tool <stderr-bytes> <stdout-kind> <exit-status> [args to echo...]
//   stdout-kind: "echo" (the remaining arguments, one per line), "big" (1 MiB of 'o'),
//                "invalid" (bytes that are not UTF-8)
#include <unistd.h>

#include <cstdlib>
#include <string>

static void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::_Exit(9);
        done += static_cast<std::size_t>(n);
    }
}

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    writeAll(2, std::string(std::strtoul(argv[1], nullptr, 10), 'e'));
    const std::string kind = argv[2];
    if (kind == "big") {
        writeAll(1, std::string(1 << 20, 'o'));
    } else if (kind == "invalid") {
        writeAll(1, "ok\xff\xfe");
    } else {
        for (int i = 4; i < argc; ++i) writeAll(1, std::string(argv[i]) + "\n");
    }
    return std::atoi(argv[3]);
}

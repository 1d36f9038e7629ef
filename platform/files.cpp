#include "platform/files.h"

#include <vector>

namespace platform {

std::optional<std::string> readToEnd(FileReader& reader) {
    std::string contents;
    std::vector<unsigned char> chunk(64 * 1024);
    for (;;) {
        const long n = reader.read(chunk.data(), chunk.size());
        if (n < 0) return std::nullopt;
        if (n == 0) return contents;
        contents.append(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(n));
    }
}

}  // namespace platform

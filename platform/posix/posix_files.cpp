#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/posix/posix_backends.h"

namespace platform::posix {
namespace {

std::optional<std::string> realPathOf(const std::string& path) {
    if (path.empty()) return std::nullopt;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::optional<std::string> workingDirectory() {
    std::vector<char> buffer(PATH_MAX, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}

std::vector<std::string> splitComponents(const std::string& path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) components.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return components;
}

FileAttributes attributesOf(const struct stat& info) {
    FileAttributes attributes;
    const timespec modified = modificationTimeOf(info);
    attributes.modificationTime =
        static_cast<double>(modified.tv_sec) + static_cast<double>(modified.tv_nsec) / 1e9;
    attributes.size = static_cast<uint64_t>(info.st_size);
    attributes.device = static_cast<uint64_t>(info.st_dev);
    attributes.inode = static_cast<uint64_t>(info.st_ino);
    const timespec changed = changeTimeOf(info);
    attributes.changeTimeNanoseconds =
        static_cast<int64_t>(changed.tv_sec) * 1'000'000'000 + static_cast<int64_t>(changed.tv_nsec);
    attributes.isRegularFile = S_ISREG(info.st_mode);
    return attributes;
}

class HostFileReader final : public FileReader {
public:
    explicit HostFileReader(int fd) : fd_(fd) {}
    ~HostFileReader() override { ::close(fd_); }
    HostFileReader(const HostFileReader&) = delete;
    HostFileReader& operator=(const HostFileReader&) = delete;

    long read(unsigned char* buffer, std::size_t capacity) override {
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, capacity);
            if (n >= 0) return static_cast<long>(n);
            if (errno != EINTR) return -1;
        }
    }

    std::optional<FileAttributes> attributes() override {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) return std::nullopt;
        return attributesOf(info);
    }

private:
    int fd_;
};

class HostFiles final : public FileSystem {
public:
    bool exists(const std::string& path) override {
        struct stat info {};
        return !path.empty() && ::stat(path.c_str(), &info) == 0;
    }

    std::optional<std::string> realPath(const std::string& path) override { return realPathOf(path); }

    // The longest leading part of the path that exists is resolved with realpath; the
    // components after it are appended unchanged (they name nothing that could be a link).
    std::string resolveSymlinks(const std::string& path) override {
        if (path.empty()) return path;
        std::string absolute = path;
        if (absolute.front() != '/') {
            const std::optional<std::string> cwd = workingDirectory();
            if (!cwd) return path;
            absolute = *cwd;
            absolute.push_back('/');
            absolute.append(path);
        }
        const std::vector<std::string> components = splitComponents(absolute);
        for (std::size_t keep = components.size() + 1; keep-- > 0;) {
            std::string prefix;
            for (std::size_t i = 0; i < keep; ++i) {
                prefix.push_back('/');
                prefix.append(components[i]);
            }
            if (prefix.empty()) prefix.push_back('/');
            const std::optional<std::string> resolved = realPathOf(prefix);
            if (!resolved) continue;
            std::string result = *resolved;
            for (std::size_t i = keep; i < components.size(); ++i) {
                if (result.empty() || result.back() != '/') result += '/';
                result += components[i];
            }
            return result;
        }
        return absolute;
    }

    std::optional<std::string> currentDirectory() override { return workingDirectory(); }

    std::optional<FileAttributes> attributes(const std::string& path) override {
        struct stat info {};
        if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
        return attributesOf(info);
    }

    std::unique_ptr<FileReader> openForReading(const std::string& path) override {
        // A device is not even opened (opening some has effects); the descriptor is checked
        // again in case the path changed meanwhile, and opened without blocking: a FIFO put
        // there would otherwise wait for a writer.
        struct stat named {};
        if (path.empty() || ::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return nullptr;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return nullptr;
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
            ::close(fd);
            return nullptr;
        }
        return std::make_unique<HostFileReader>(fd);
    }

    std::optional<std::string> readWholeFile(const std::string& path) override {
        std::unique_ptr<FileReader> reader = openForReading(path);
        if (!reader) return std::nullopt;
        return readToEnd(*reader);
    }
};

}  // namespace

FileSystem& files() {
    static HostFiles& instance = *new HostFiles();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::posix

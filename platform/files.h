#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// Sequential reader over an open file (NSFileHandle).
class FileReader {
public:
    virtual ~FileReader() = default;
    // Reads up to `capacity` bytes; returns the count, 0 at end of file, -1 on error.
    virtual long read(unsigned char* buffer, std::size_t capacity) = 0;
};

// The rest of a reader's bytes; nullopt when a read fails.
std::optional<std::string> readToEnd(FileReader& reader);

struct FileAttributes {
    std::optional<double> modificationTime;  // seconds since 1970, fraction kept
    std::optional<uint64_t> size;
};

// Foundation file services and the path resolution of realpath / URL.resolvingSymlinksInPath.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual bool exists(const std::string& path) = 0;  // any kind of entry
    virtual std::optional<std::string> realPath(const std::string& path) = 0;
    // Resolves symbolic links as far as the path exists; the rest is kept as given.
    virtual std::string resolveSymlinks(const std::string& path) = 0;
    virtual std::optional<std::string> currentDirectory() = 0;
    virtual std::optional<FileAttributes> attributes(const std::string& path) = 0;
    virtual std::unique_ptr<FileReader> openForReading(const std::string& path) = 0;
    virtual std::optional<std::string> readWholeFile(const std::string& path) = 0;
};

}  // namespace platform

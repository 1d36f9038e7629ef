#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

struct FileAttributes {
    std::optional<double> modificationTime;  // seconds since 1970, fraction kept
    std::optional<uint64_t> size;
    // Which file it is and when its inode last changed (st_dev, st_ino, st_ctimespec): a file
    // replaced under the same name, or rewritten with its modification time set back, differs
    // here; nobody but the system sets the change time.
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t changeTimeNanoseconds = 0;
    bool isRegularFile = false;
};

// Sequential reader over an open file (NSFileHandle).
class FileReader {
public:
    virtual ~FileReader() = default;
    // Reads up to `capacity` bytes; returns the count, 0 at end of file, -1 on error.
    virtual long read(unsigned char* buffer, std::size_t capacity) = 0;
    // The open file's attributes (fstat of its descriptor): the file read, whatever its path
    // names by now.
    virtual std::optional<FileAttributes> attributes() = 0;
};

// The rest of a reader's bytes; nullopt when a read fails.
std::optional<std::string> readToEnd(FileReader& reader);

// Foundation file services and the path resolution of realpath / URL.resolvingSymlinksInPath.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual bool exists(const std::string& path) = 0;  // any kind of entry
    virtual std::optional<std::string> realPath(const std::string& path) = 0;
    // Resolves symbolic links as far as the path exists; the rest is kept as given.
    virtual std::string resolveSymlinks(const std::string& path) = 0;
    virtual std::optional<std::string> currentDirectory() = 0;
    // Attributes of what the path names, symbolic links followed (stat).
    virtual std::optional<FileAttributes> attributes(const std::string& path) = 0;
    // Regular files only: a device, FIFO, socket or directory gives nullptr, and opening one
    // never blocks or hands out endless bytes (opened without blocking, then checked with fstat).
    virtual std::unique_ptr<FileReader> openForReading(const std::string& path) = 0;
    virtual std::optional<std::string> readWholeFile(const std::string& path) = 0;
};

}  // namespace platform

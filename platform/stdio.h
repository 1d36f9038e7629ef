#pragma once
#include <cstddef>
#include <string_view>

namespace platform {

// Blocking write of all bytes to standard output (file descriptor 1). False when the write
// failed, e.g. the reading end of the pipe is closed.
bool writeStandardOutput(std::string_view bytes);
// Raw bytes to standard error; failures are ignored.
void writeStandardError(std::string_view bytes);

}  // namespace platform

namespace platform {

// Reads up to `capacity` bytes from standard input: the count, 0 at end of input, -1 when it
// can no longer be read.
long readStandardInput(char* buffer, std::size_t capacity);

}  // namespace platform

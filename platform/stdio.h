#pragma once
#include <string_view>

namespace platform {

// Blocking write of all bytes to standard output (file descriptor 1). False when the write
// failed, e.g. the reading end of the pipe is closed.
bool writeStandardOutput(std::string_view bytes);
// Raw bytes to standard error; failures are ignored.
void writeStandardError(std::string_view bytes);

}  // namespace platform

#pragma once
#include <cstddef>
#include <string_view>

namespace platform {

// Writes all bytes to standard output (file descriptor 1) as one message. A descriptor that
// cannot take more bytes yet (non-blocking, pipe full) is waited for. False when the output
// is gone for good: its reading end is closed, or another error that waiting does not cure.
bool writeStandardOutput(std::string_view bytes);
// Waits for a write of standard output in progress to finish and lets no later one start: the
// process is about to end and must not cut a message short. platform::exitProcess calls it.
void holdStandardOutputForExit();
// Raw bytes to standard error; failures are ignored.
void writeStandardError(std::string_view bytes);

// Reads up to `capacity` bytes from standard input: the count, 0 at end of input, -1 when it
// can no longer be read. A descriptor with nothing to read yet (non-blocking) is waited for.
long readStandardInput(char* buffer, std::size_t capacity);

}  // namespace platform

#pragma once
#include <functional>
#include <string>

#include "common/json.h"

// The one writer of standard output: one compact JSON object per line.
namespace IpcOutput {

// Serialises and writes the object as one line under writeLock. An object that cannot be
// serialised is dropped. Callable from any thread; never reports a failure.
void send(const json::Value& object);

// Tests: receive each line (without its line feed) instead of file descriptor 1.
// Pass an empty function to restore standard output.
void setLineSinkForTesting(std::function<void(const std::string& line)> sink);

}  // namespace IpcOutput

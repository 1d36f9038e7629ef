#pragma once
#include <functional>
#include <string>

#include "common/json.h"

// The one writer of standard output: one compact JSON object per line.
namespace IpcOutput {

// Serialises and writes the object as one line under writeLock. An object that cannot be
// serialised is dropped. Callable from any thread; never reports a failure to its caller.
// Once the output is gone for good, later lines are dropped and the output-lost handler runs.
void send(const json::Value& object);

// What to do, once, when standard output is gone for good (the host closed its reading end).
// It runs on the thread whose line could not be written, after writeLock is released; when
// the output was lost before a handler was set, it runs on the setting thread, at once.
void setOutputLostHandler(void (*handler)());

// From now on every line is dropped, at once and without waiting for a write in progress
// (which completes): the host is gone, and whoever holds the pipe now must hear nothing.
void closeForGood();

// Called with every line about to be written (a test sink's included), under the write lock
// and so in the order the host reads them; the text is the line without its line feed. Lines
// that cannot be written any more (the output is gone) are not shown. Set once at start-up.
void setLineObserver(void (*observer)(const json::Value& object, const std::string& line));

// Tests: receive each line (without its line feed) instead of file descriptor 1.
// Pass an empty function to restore standard output.
void setLineSinkForTesting(std::function<void(const std::string& line)> sink);

}  // namespace IpcOutput

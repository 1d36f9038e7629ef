#pragma once
#include <string>
#include <string_view>

namespace ipc {

// Starts the reader thread "KorvenLockdownMac-StdinReader"; returns at once. From then on the
// session ends (lockdown removed, status 0) at the end of input or when standard output is
// gone for good, whichever comes first.
void startStdinCommandLoop();

// One line as read (line feed removed): CR strip, UTF-8 repair, trim, parse, dispatch.
void handleInputLine(std::string_view line);

}  // namespace ipc

using ipc::startStdinCommandLoop;

#pragma once
#include <string>
#include <string_view>

namespace ipc {

// Starts the reader thread "KorvenLockdownMac-StdinReader"; returns at once.
void startStdinCommandLoop();

// One line as read (line feed removed): CR strip, UTF-8 repair, trim, parse, dispatch.
void handleInputLine(std::string_view line);

}  // namespace ipc

using ipc::startStdinCommandLoop;

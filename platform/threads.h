#pragma once
#include <string>

namespace platform {

// Names the calling thread. The full name is kept for the program (currentThreadName); the
// kernel gets what it can hold (15 bytes on Linux).
void nameCurrentThread(const std::string& name);
std::string currentThreadName();

}  // namespace platform

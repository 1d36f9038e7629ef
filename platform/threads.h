#pragma once
#include <string>

#include "platform/dispatch.h"

namespace platform {

// Names the calling thread. The full name is kept for the program (currentThreadName); the
// kernel gets what it can hold (15 bytes on Linux, 63 on macOS).
void nameCurrentThread(const std::string& name);
std::string currentThreadName();

// Sets the calling thread's quality of service (pthread_set_qos_class_self_np). Kernels
// without such classes leave the thread as it is.
void setCurrentThreadQualityOfService(dispatch::QualityOfService qos);

}  // namespace platform

#pragma once
#include <string>

namespace platform {

// Names the calling thread. The full name is kept for the program (currentThreadName); the
// kernel gets what it can hold (15 bytes on Linux, 63 on macOS).
void nameCurrentThread(const std::string& name);
std::string currentThreadName();

// Quality-of-service classes of Darwin threads, with their qos_class_t values.
enum class QualityOfService : unsigned {
    userInteractive = 0x21,
    userInitiated = 0x19,
    utility = 0x11,
    background = 0x09,
};
// Sets the calling thread's quality of service (pthread_set_qos_class_self_np). Kernels
// without such classes leave the thread as it is.
void setCurrentThreadQualityOfService(QualityOfService qos);

}  // namespace platform

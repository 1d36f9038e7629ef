#include <pthread.h>

#include "platform/posix/posix_backends.h"
#include "platform/threads.h"

namespace platform {

namespace posix {
// Linux keeps at most 15 bytes of a thread name (16 with the NUL).
void nameKernelThread(const std::string& name) {
    constexpr std::size_t kKernelThreadNameLimit = 15;
    pthread_setname_np(pthread_self(), name.substr(0, kKernelThreadNameLimit).c_str());
}
}  // namespace posix

// Linux schedules threads without quality-of-service classes.
void setCurrentThreadQualityOfService(dispatch::QualityOfService) {}

}  // namespace platform

// macOS only: names and quality of service of threads; no policy.
#include <pthread.h>
#include <pthread/qos.h>

#include "platform/posix/posix_backends.h"
#include "platform/threads.h"

static_assert(static_cast<unsigned>(platform::QualityOfService::userInteractive) == QOS_CLASS_USER_INTERACTIVE);
static_assert(static_cast<unsigned>(platform::QualityOfService::userInitiated) == QOS_CLASS_USER_INITIATED);
static_assert(static_cast<unsigned>(platform::QualityOfService::utility) == QOS_CLASS_UTILITY);
static_assert(static_cast<unsigned>(platform::QualityOfService::background) == QOS_CLASS_BACKGROUND);

namespace platform {

namespace posix {
// Darwin names only the calling thread and keeps at most 63 bytes (MAXTHREADNAMESIZE is 64
// with the NUL).
void nameKernelThread(const std::string& name) {
    constexpr std::size_t kKernelThreadNameLimit = 63;
    pthread_setname_np(name.substr(0, kKernelThreadNameLimit).c_str());
}
}  // namespace posix

void setCurrentThreadQualityOfService(QualityOfService qos) {
    pthread_set_qos_class_self_np(static_cast<qos_class_t>(qos), 0);
}

}  // namespace platform

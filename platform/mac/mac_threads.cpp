// macOS only: names and quality of service of threads; no policy.
#include <pthread.h>
#include <pthread/qos.h>

#include "platform/mac/mac_quality_of_service.h"
#include "platform/posix/posix_backends.h"
#include "platform/threads.h"

namespace platform {

namespace posix {
// Darwin names only the calling thread and keeps at most 63 bytes (MAXTHREADNAMESIZE is 64
// with the NUL).
void nameKernelThread(const std::string& name) {
    constexpr std::size_t kKernelThreadNameLimit = 63;
    pthread_setname_np(name.substr(0, kKernelThreadNameLimit).c_str());
}
}  // namespace posix

void setCurrentThreadQualityOfService(dispatch::QualityOfService qos) {
    pthread_set_qos_class_self_np(macos::qosClassOf(qos), 0);
}

}  // namespace platform

#include <pthread.h>

#include "platform/threads.h"

namespace platform {
namespace {
thread_local std::string t_threadName;
// Linux keeps at most 15 bytes of a thread name (16 with the NUL).
constexpr std::size_t kKernelThreadNameLimit = 15;
}  // namespace

void nameCurrentThread(const std::string& name) {
    t_threadName = name;
    pthread_setname_np(pthread_self(), name.substr(0, kKernelThreadNameLimit).c_str());
}

std::string currentThreadName() { return t_threadName; }

}  // namespace platform

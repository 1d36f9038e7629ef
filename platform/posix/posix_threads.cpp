#include "platform/posix/posix_backends.h"
#include "platform/threads.h"

namespace platform {
namespace {
thread_local std::string t_threadName;
}  // namespace

void nameCurrentThread(const std::string& name) {
    t_threadName = name;
    posix::nameKernelThread(name);
}

std::string currentThreadName() { return t_threadName; }

}  // namespace platform

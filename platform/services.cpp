#include "platform/services.h"

#include <atomic>
#include <cstdlib>

namespace platform {
namespace {
// Readers on other threads (the timer thread polls the clock) may look while a test installs
// another backend: publish each installed set atomically and keep the old ones alive.
const Services kEmpty{};
std::atomic<const Services*> g_services{&kEmpty};
}  // namespace

void install(const Services& services) { g_services.store(new Services(services), std::memory_order_release); }

const Services& services() { return *g_services.load(std::memory_order_acquire); }

void exitProcess(int status) {
    services().process->exitProcess(status);
    std::abort();  // a backend whose exit returned
}

}  // namespace platform

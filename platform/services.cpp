#include "platform/services.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/stdio.h"

namespace platform {
namespace {
// Readers on other threads (the timer thread polls the clock) may look while a test installs
// another backend: publish each installed set atomically and keep the old ones alive (a deque
// never moves its elements; it is never destroyed, so exit does not pull it from under them).
const Services kEmpty{};
std::atomic<const Services*> g_services{&kEmpty};
std::mutex g_installMutex;
std::deque<Services>& installedSets() {
    static auto& sets = *new std::deque<Services>();
    return sets;
}
}  // namespace

void install(const Services& services) {
    std::lock_guard<std::mutex> lock(g_installMutex);
    auto& sets = installedSets();
    sets.push_back(services);
    g_services.store(&sets.back(), std::memory_order_release);
}

const Services& services() { return *g_services.load(std::memory_order_acquire); }

void exitProcess(int status) {
    // A message another thread is writing is finished first: the host never sees half a line.
    holdStandardOutputForExit();
    services().process->exitProcess(status);
    std::abort();  // a backend whose exit returned
}

}  // namespace platform

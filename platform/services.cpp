#include "platform/services.h"

#include <cstdlib>

namespace platform {
namespace {
Services g_services;
}

void install(const Services& services) { g_services = services; }

const Services& services() { return g_services; }

void exitProcess(int status) {
    g_services.process->exitProcess(status);
    std::abort();  // a backend whose exit returned
}

}  // namespace platform

// The simulator's inputs: any text as a control-channel request and as a scenario file. Both
// must answer (an error at worst) without crashing; replies are valid JSON lines.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "ipc/ipc_output.h"
#include "platform/dispatch.h"
#include "platform/services.h"
#include "platform/sim/control_channel.h"
#include "platform/sim/scenario.h"
#include "platform/sim/simulated_desktop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static platform::sim::SimulatedDesktop* desktop = [] {
        platform::setProcessArguments({"KorvenLockdownMac"});
        platform::install(platform::nativeServices());
        auto* d = new platform::sim::SimulatedDesktop();
        d->install();
        IpcOutput::setLineSinkForTesting([](const std::string&) {});
        std::thread([] { platform::dispatch::runMainRunLoop(); }).detach();
        while (!platform::dispatch::isMainRunLoopRunning()) std::this_thread::yield();
        return d;
    }();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    nlohmann::json reply = platform::sim::handleControlRequest(*desktop, input);
    std::string line = platform::sim::controlReplyLine(reply);
    if (line.empty() || line.back() != '\n') std::abort();
    (void)platform::sim::applyScenarioText(*desktop, input);
    return 0;
}

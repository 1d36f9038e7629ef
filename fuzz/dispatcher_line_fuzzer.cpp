// One input line through the reader's line handling and the command dispatcher, on the
// simulated desktop so that no real process or window is touched. The commands that end the
// process are answered by a stand-in; everything else runs for real, main run loop included.
#include <cstdint>
#include <string_view>
#include <thread>

#include "app/command_table.h"
#include "ipc/command_dispatcher.h"
#include "ipc/ipc_output.h"
#include "ipc/stdin_reader.h"
#include "platform/dispatch.h"
#include "platform/services.h"
#include "platform/sim/simulated_desktop.h"

namespace {

void answerWithoutExiting(const ipc::CommandRequest&) {}

bool setUp() {
    platform::setProcessArguments({"KorvenLockdownMac", "--electron-ipc"});
    platform::install(platform::nativeServices());
    static platform::sim::SimulatedDesktop desktop;
    desktop.setAccessibilityTrusted(true);
    desktop.install();
    IpcOutput::setLineSinkForTesting([](const std::string&) {});
    registerAllCommands();
    ipc::registerCommand({"stop", "exit"}, answerWithoutExiting);
    std::thread([] { platform::dispatch::runMainRunLoop(); }).detach();
    while (!platform::dispatch::isMainRunLoopRunning()) std::this_thread::yield();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = setUp();
    (void)ready;
    ipc::handleInputLine(std::string_view(reinterpret_cast<const char*>(data), size));
    platform::dispatch::waitUntilIdle();
    return 0;
}

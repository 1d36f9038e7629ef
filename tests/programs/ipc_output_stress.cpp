// Four threads writing events through IpcOutput at once: the reader must see whole lines only.
// Usage: ipc_output_stress <events per thread> [exit]
// With "exit" the main thread ends the process (platform::exitProcess) once a few lines are
// out, while the writers are still writing.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_output.h"
#include "platform/services.h"

int main(int argc, char** argv) {
    platform::install(platform::nativeServices());
    const int perThread = argc > 1 ? std::atoi(argv[1]) : 1000;
    const bool exitWhileWriting = argc > 2 && std::string(argv[2]) == "exit";
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t, perThread, &written] {
            // Lines of different lengths, some beyond a pipe buffer, so partial writes would show.
            const std::string padding(static_cast<std::size_t>(t) * 40000 + 10, static_cast<char>('a' + t));
            for (int i = 0; i < perThread; ++i) {
                IpcOutput::send({{"event", "stress"}, {"thread", t}, {"seq", i}, {"padding", padding}});
                ++written;
            }
        });
    }
    if (exitWhileWriting) {
        while (written.load() < 8) std::this_thread::yield();
        platform::exitProcess(0);
    }
    for (auto& w : writers) w.join();
    return 0;
}

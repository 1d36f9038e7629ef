// Four threads writing events through IpcOutput at once: the reader must see whole lines only.
// Usage: ipc_output_stress <events per thread> [exit]
// With "exit" every line is longer than a pipe holds, and the main thread ends the process
// (platform::exitProcess) a while after the first line was begun: a reader that waits for the
// pipe to fill before it reads finds a writer in the middle of a line at that moment.
#include <atomic>
#include <chrono>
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
    std::atomic<bool> begun{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t, perThread, exitWhileWriting, &begun] {
            // Lines of different lengths, some beyond a pipe buffer, so partial writes would show.
            const std::size_t length = static_cast<std::size_t>(t) * 40000 + (exitWhileWriting ? 100000 : 10);
            const std::string padding(length, static_cast<char>('a' + t));
            for (int i = 0; i < perThread; ++i) {
                begun = true;
                IpcOutput::send({{"event", "stress"}, {"thread", t}, {"seq", i}, {"padding", padding}});
            }
        });
    }
    if (exitWhileWriting) {
        while (!begun) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        platform::exitProcess(0);
    }
    for (auto& w : writers) w.join();
    return 0;
}

// Four threads writing events through IpcOutput at once: the reader must see whole lines only.
// Usage: ipc_output_stress <events per thread>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_output.h"
#include "platform/services.h"

int main(int argc, char** argv) {
    platform::install(platform::nativeServices());
    const int perThread = argc > 1 ? std::atoi(argv[1]) : 1000;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t, perThread] {
            // Lines of different lengths, some beyond a pipe buffer, so partial writes would show.
            const std::string padding(static_cast<std::size_t>(t) * 40000 + 10, static_cast<char>('a' + t));
            for (int i = 0; i < perThread; ++i) {
                IpcOutput::send({{"event", "stress"}, {"thread", t}, {"seq", i}, {"padding", padding}});
            }
        });
    }
    for (auto& w : writers) w.join();
    return 0;
}

// Ping round trips through the pipes of the real sidecar, beside a minimal echo child that
// only copies lines back: the floor of this transport. Both are measured the same way in the
// same run; each iteration is one line written and one line read.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/sidecar_process.h"

namespace {

using testsupport::SidecarProcess;

constexpr const char* kPing = R"({"action":"ping"})";

double percentile(std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const std::size_t index = std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(sorted.size())));
    return sorted[index];
}

void roundTrips(benchmark::State& state, const std::string& executable, const std::vector<std::string>& args,
                bool waitForReady) {
    auto child = SidecarProcess::spawn(executable, args);
    if (!child) {
        state.SkipWithError(("cannot start " + executable).c_str());
        return;
    }
    if (waitForReady && !child->readLine()) {
        state.SkipWithError("no ready event");
        return;
    }
    for (int i = 0; i < 200; ++i) {  // warm-up: caches, page faults, scheduler
        child->writeLine(kPing);
        child->readLine();
    }

    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        child->writeLine(kPing);
        const std::optional<std::string> reply = child->readLine();
        const auto end = std::chrono::steady_clock::now();
        if (!reply) {
            state.SkipWithError("no reply");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
    child->closeStdin();
    child->waitForExit();
}

void BM_SidecarPing(benchmark::State& state) {
    roundTrips(state, KORVEN_SIDECAR_PATH, {"--electron-ipc"}, true);
}
void BM_EchoChildFloor(benchmark::State& state) {
    roundTrips(state, KORVEN_PROGRAMS_DIR "/echo_child", {}, false);
}

BENCHMARK(BM_EchoChildFloor)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SidecarPing)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

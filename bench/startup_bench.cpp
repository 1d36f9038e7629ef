// Start-up: from spawning the sidecar to reading its `ready` line, beside `openssl dgst -sha256`
// of the same binary in the same run (spawned and read the same way). The start-up attestation
// hashes the sidecar's own binary, so hashing that file in a fresh process is the floor to
// compare with. KORVEN_STARTUP_SIDECAR names the binary to measure (the release build);
// without it, this build's sidecar.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/sidecar_process.h"

namespace {

using testsupport::SidecarProcess;

std::string sidecarUnderTest() {
    const char* chosen = std::getenv("KORVEN_STARTUP_SIDECAR");
    return chosen && *chosen ? chosen : KORVEN_SIDECAR_PATH;
}

std::string onPath(const std::string& name) {
    std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(path, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Times spawn to the first line of standard output; the child's exit is not timed.
void spawnToFirstLine(benchmark::State& state, const std::string& executable, const std::vector<std::string>& args,
                      const std::string& expected) {
    if (executable.empty() || ::access(executable.c_str(), X_OK) != 0) {
        state.SkipWithError(("not executable: " + executable).c_str());
        return;
    }
    std::vector<double> millis;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto child = SidecarProcess::spawn(executable, args);
        const std::optional<std::string> line = child ? child->readLine() : std::nullopt;
        const auto end = std::chrono::steady_clock::now();
        if (!line || line->find(expected) == std::string::npos) {
            state.SkipWithError(("no " + expected + " from " + executable).c_str());
            break;
        }
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        millis.push_back(seconds * 1000);
        child->closeStdin();
        child->waitForExit();
    }
    std::sort(millis.begin(), millis.end());
    if (!millis.empty()) state.counters["median_ms"] = millis[millis.size() / 2];
    state.counters["binary_KiB"] = static_cast<double>(std::filesystem::file_size(sidecarUnderTest())) / 1024;
}

void BM_StartupSpawnToReady(benchmark::State& state) {
    spawnToFirstLine(state, sidecarUnderTest(), {"--electron-ipc", "--dev-mode"}, "\"event\":\"ready\"");
}

void BM_StartupOpensslDgstOfTheSameBinary(benchmark::State& state) {
    spawnToFirstLine(state, onPath("openssl"), {"dgst", "-sha256", sidecarUnderTest()}, ")= ");
}

BENCHMARK(BM_StartupOpensslDgstOfTheSameBinary)->Iterations(100)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_StartupSpawnToReady)->Iterations(100)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

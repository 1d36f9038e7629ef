// Cost of one display check with a 200-window list: the watchdog runs it once a second.
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "inspect/display_inspector.h"
#include "inspect/display_rules.h"
#include "platform/services.h"
#ifdef KORVEN_WITH_SIMULATOR
#include "platform/dispatch.h"
#include "platform/sim/simulated_desktop.h"
#endif

namespace {

constexpr int kWindows = 200;

// A busy desktop: 200 on-screen windows of 40 owners, front to back, none of them
// Universal Control, so the probe reads every window and asks every owner's path.
json::Value busyWindowList(bool universalControlLast) {
    json::Value list = json::Value::array();
    for (int i = 0; i < kWindows; ++i) {
        const int pid = 1000 + i % 40;
        json::Value w = {{"kCGWindowNumber", 100 + i},
                         {"kCGWindowLayer", i < 10 ? 25 : 0},
                         {"kCGWindowOwnerPID", pid},
                         {"kCGWindowOwnerName", "App " + std::to_string(pid)},
                         {"kCGWindowAlpha", 1},
                         {"kCGWindowSharingState", 1},
                         {"kCGWindowBounds", {{"X", 20 * (i % 30)}, {"Y", 25}, {"Width", 800}, {"Height", 600}}}};
        if (universalControlLast && i == kWindows - 1) w["kCGWindowOwnerName"] = "Universal Control";
        list.push_back(std::move(w));
    }
    return list;
}

std::map<int32_t, std::string> ownerPaths() {
    std::map<int32_t, std::string> paths;
    for (int i = 0; i < 40; ++i) {
        paths[1000 + i] = "/Applications/App " + std::to_string(i) + ".app/Contents/MacOS/App " + std::to_string(i);
    }
    return paths;
}

std::vector<MacDisplayInspector::DisplayFacts> oneBuiltinDisplay() {
    MacDisplayInspector::DisplayFacts d;
    d.id = 1;
    d.builtin = true;
    d.bounds.width = 1512;
    d.bounds.height = 982;
    return {d};
}

// The rules alone over a window list already fetched, path lookups from a table.
void BM_DisplayReport200Windows(benchmark::State& state) {
    const bool ucLast = state.range(0) != 0;
    const json::Value windows = busyWindowList(ucLast);
    const auto paths = ownerPaths();
    const auto displays = oneBuiltinDisplay();
    const MacDisplayInspector::PathOfPid lookup = [&paths](int32_t pid) -> std::optional<std::string> {
        auto it = paths.find(pid);
        if (it == paths.end()) return std::nullopt;
        return it->second;
    };
    for (auto _ : state) {
        json::Value report = MacDisplayInspector::reportFrom(displays, 1, windows, lookup);
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(BM_DisplayReport200Windows)->Arg(0)->Arg(1)->ArgName("ucLast")->Unit(benchmark::kMicrosecond);

#ifdef KORVEN_WITH_SIMULATOR
// The whole check as the watchdog runs it, on the simulated desktop: display queries, one
// window-list copy, one owner-path query per window.
void BM_DisplayCheckSimulatedDesktop200Windows(benchmark::State& state) {
    const platform::Services previous = platform::services();
    platform::sim::SimulatedDesktop desktop;
    desktop.install();
    desktop.setWindowList(busyWindowList(state.range(0) != 0));
    std::vector<platform::sim::ProcessSpec> processes;
    for (const auto& [pid, path] : ownerPaths()) {
        platform::sim::ProcessSpec p;
        p.pid = pid;
        p.executablePath = path;
        processes.push_back(p);
    }
    desktop.setProcesses(processes);
    for (auto _ : state) {
        json::Value report = MacDisplayInspector::check();
        benchmark::DoNotOptimize(report);
    }
    platform::sim::SimulatedDesktop::restore(previous);
}
BENCHMARK(BM_DisplayCheckSimulatedDesktop200Windows)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("ucLast")
    ->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

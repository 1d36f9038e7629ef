// The portable step of the macOS window-list bridge (platform/mac/property_list_json.h) over
// 200 window descriptions, against building the same JSON directly from C++ values. The step
// with Core Foundation itself runs only on a Mac (bench/mac/).
#include <string>

#include <benchmark/benchmark.h>

#include "contract/property_list_tree.h"

namespace {

constexpr int kWindows = 200;

using namespace plisttest;

// The keys the window server gives each on-screen window, with their kinds.
Value windowDescription(int i) {
    const int pid = 1000 + i % 40;
    return dictionary({
        {text("kCGWindowNumber"), integer(100 + i)},
        {text("kCGWindowStoreType"), integer(1)},
        {text("kCGWindowLayer"), integer(i < 10 ? 25 : 0)},
        {text("kCGWindowSharingState"), integer(1)},
        {text("kCGWindowAlpha"), real(1.0)},
        {text("kCGWindowOwnerPID"), integer(pid)},
        {text("kCGWindowMemoryUsage"), integer(1'048'576)},
        {text("kCGWindowOwnerName"), text("App " + std::to_string(pid))},
        {text("kCGWindowIsOnscreen"), boolean(true)},
        {text("kCGWindowBounds"), dictionary({{text("X"), real(20.0 * (i % 30))},
                                              {text("Y"), real(25)},
                                              {text("Width"), real(800)},
                                              {text("Height"), real(600)}})},
    });
}

void BM_WindowListBridge_ConvertTree(benchmark::State& state) {
    std::vector<Value> windows;
    for (int i = 0; i < kWindows; ++i) windows.push_back(windowDescription(i));
    const Value list = array(std::move(windows));
    for (auto _ : state) {
        nlohmann::json json = platform::macos::plist::toJson(FakeTree(), &list);
        benchmark::DoNotOptimize(json);
    }
    state.SetItemsProcessed(state.iterations() * kWindows);
}
BENCHMARK(BM_WindowListBridge_ConvertTree);

// Baseline: the same JSON written out from C++ values, no tree walked.
void BM_WindowListBridge_BaselineBuildJson(benchmark::State& state) {
    for (auto _ : state) {
        nlohmann::json list = nlohmann::json::array();
        for (int i = 0; i < kWindows; ++i) {
            const int pid = 1000 + i % 40;
            list.push_back({{"kCGWindowNumber", 100 + i},
                            {"kCGWindowStoreType", 1},
                            {"kCGWindowLayer", i < 10 ? 25 : 0},
                            {"kCGWindowSharingState", 1},
                            {"kCGWindowAlpha", 1.0},
                            {"kCGWindowOwnerPID", pid},
                            {"kCGWindowMemoryUsage", 1'048'576},
                            {"kCGWindowOwnerName", "App " + std::to_string(pid)},
                            {"kCGWindowIsOnscreen", true},
                            {"kCGWindowBounds", {{"X", 20.0 * (i % 30)}, {"Y", 25.0}, {"Width", 800.0}, {"Height", 600.0}}}});
        }
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * kWindows);
}
BENCHMARK(BM_WindowListBridge_BaselineBuildJson);

}  // namespace

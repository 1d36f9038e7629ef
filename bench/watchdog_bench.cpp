// Cost of one anti-overlay watchdog tick on a busy simulated desktop with a warm signature
// cache, and what five ticks a second take of one core.
#ifdef KORVEN_WITH_SIMULATOR
#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lockdown/mac_lockdown_manager.h"
#include "platform/dispatch.h"
#include "platform/services.h"
#include "platform/sim/simulated_desktop.h"
#include "tests/support/watchdog_test_access.h"

namespace {

using nlohmann::json;
using platform::sim::ApplicationSpec;
using platform::sim::CodeSigningSpec;
using platform::sim::SimulatedDesktop;

constexpr int32_t kHostPid = 500;

json windowOf(int32_t pid, const std::string& owner, double x, double y, double w, double h, int64_t layer) {
    return {{"kCGWindowOwnerPID", pid},
            {"kCGWindowOwnerName", owner},
            {"kCGWindowLayer", layer},
            {"kCGWindowAlpha", 1.0},
            {"kCGWindowSharingState", 1},
            {"kCGWindowNumber", pid * 16 + static_cast<int64_t>(x)},
            {"kCGWindowBounds", {{"X", x}, {"Y", y}, {"Width", w}, {"Height", h}}}};
}

// A desktop with `windows` on-screen windows: menu bar, Dock and menu extras of Apple
// components in front, the exam window, and ordinary application windows (two per
// application) behind it. None is an overlay, so the tick does its full scan and classifies
// every foreign owner without handing anything to the main queue.
void buildDesktop(SimulatedDesktop& desktop, int windows) {
    std::vector<ApplicationSpec> apps;
    std::vector<CodeSigningSpec> signing;
    json list = json::array();

    auto addApp = [&](int32_t pid, const std::string& name, const std::string& bundleId, bool apple, int policy) {
        ApplicationSpec a;
        a.pid = pid;
        a.localizedName = name;
        a.bundleIdentifier = bundleId;
        a.executablePath = "/Applications/" + name + ".app/Contents/MacOS/" + name;
        a.bundlePath = "/Applications/" + name + ".app";
        a.activationPolicy = policy;
        apps.push_back(a);
        signing.push_back(CodeSigningSpec{pid, true, bundleId, apple, std::nullopt});
    };

    addApp(90, "Dock", "com.apple.dock", true, 2);
    addApp(91, "Control Centre", "com.apple.controlcenter", true, 2);
    addApp(92, "SystemUIServer", "com.apple.systemuiserver", true, 2);
    addApp(kHostPid, "Korven Exam", "com.korven.exam", false, 0);
    list.push_back(windowOf(92, "SystemUIServer", 0, 0, 1512, 25, 25));
    list.push_back(windowOf(91, "Control Centre", 1300, 0, 30, 25, 25));
    list.push_back(windowOf(90, "Dock", 380, 900, 752, 82, 20));
    list.push_back(windowOf(kHostPid, "Korven Exam", 0, 25, 1512, 957, 0));

    int32_t pid = 1000;
    for (int i = static_cast<int>(list.size()); i < windows; i += 2, ++pid) {
        const std::string name = "App " + std::to_string(pid);
        addApp(pid, name, "com.example.app" + std::to_string(pid), false, 0);
        list.push_back(windowOf(pid, name, 40.0 + i % 300, 60.0 + i % 200, 800, 600, 0));
        if (i + 1 < windows) list.push_back(windowOf(pid, name, 60.0 + i % 300, 80.0 + i % 200, 640, 480, 0));
    }
    desktop.setApplications(apps);
    desktop.setCodeSigning(signing);
    desktop.setWindowList(list);
}

// A policy an operator might write: twenty applications prohibited by bundle identifier and a
// whole team by signature, ten reading aids permitted by identifier and team, VoiceOver. None
// of them is on the desktop, so every application is matched against every matcher each tick.
std::shared_ptr<const lockdown::ExamPolicy> busyPolicy() {
    json policy = {{"prohibitedApps", json::array()}, {"permittedApps", json::array()}, {"onRunning", "terminate"}};
    for (int i = 0; i < 20; ++i) policy["prohibitedApps"].push_back({{"bundleId", "com.example.banned" + std::to_string(i)}});
    policy["prohibitedApps"].push_back({{"teamId", "BANNED0001"}});
    for (int i = 0; i < 10; ++i)
        policy["permittedApps"].push_back({{"bundleId", "com.example.aid" + std::to_string(i)}, {"teamId", "AIDTEAM001"}});
    policy["permittedApps"].push_back({{"assistiveTool", "voiceover"}});
    return lockdown::parseExamPolicy(&policy).policy;
}

// state.range(1): 1 runs the tick under busyPolicy(), 0 under the default policy.
void BM_WatchdogTick(benchmark::State& state) {
    const int windows = static_cast<int>(state.range(0));
    const platform::Services previous = platform::services();
    SimulatedDesktop desktop;
    desktop.install();
    desktop.setUptime(100'000'000'000);
    buildDesktop(desktop, windows);
    // The tick hands the tap's health probe to the main queue: something must serve it.
    std::thread mainLoop([] { platform::dispatch::runMainRunLoop(); });
    while (!platform::dispatch::isMainRunLoopRunning()) std::this_thread::yield();
    auto manager = MacLockdownManager::makeForTesting();
    manager->setElectronPid(kHostPid);
    manager->setLockdownActive(true);
    WatchdogTestAccess::setBundlePrefix(*manager, std::string("/Applications/Korven Exam.app/Contents/"));
    if (state.range(1) == 1) WatchdogTestAccess::setPolicy(*manager, busyPolicy());
    // Warm the signature cache (and run the first display check).
    WatchdogTestAccess::runTickHere(*manager);

    timespec begin{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &begin);
    for (auto _ : state) WatchdogTestAccess::runTickHere(*manager);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);

    const double cpuNs = (end.tv_sec - begin.tv_sec) * 1e9 + static_cast<double>(end.tv_nsec - begin.tv_nsec);
    const double perTickNs = cpuNs / static_cast<double>(state.iterations());
    state.counters["windows"] = windows;
    state.counters["cpu_us_per_tick"] = perTickNs / 1e3;
    state.counters["ns_per_window"] = perTickNs / windows;
    // Five ticks a second (one in five with the display check, as in the loop above).
    state.counters["core_pct_at_5_per_s"] = perTickNs * 5 / 1e9 * 100;

    manager.reset();
    platform::dispatch::waitUntilIdle();
    platform::dispatch::stopMainRunLoop();
    mainLoop.join();
    platform::sim::SimulatedDesktop::restore(previous);
}
BENCHMARK(BM_WatchdogTick)
    ->Args({50, 0})
    ->Args({200, 0})
    ->Args({1000, 0})
    ->Args({200, 1})
    ->ArgNames({"windows", "policy"})
    ->Unit(benchmark::kMicrosecond);

// Reference: what the simulated platform alone costs per tick (the window list with the tick's
// keys and the running-application list the tick fetches, and the one incarnation query per
// window that checks the warm cache), so the watchdog's own share can be read off by difference.
void BM_WatchdogPlatformFetch(benchmark::State& state) {
    const int windows = static_cast<int>(state.range(0));
    const platform::Services previous = platform::services();
    SimulatedDesktop desktop;
    desktop.install();
    buildDesktop(desktop, windows);
    for (auto _ : state) {
        auto list = platform::windows().copyOnScreenWindowKeys(platform::windowkey::kTickKeys);
        auto apps = platform::workspace().runningApplications();
        for (const json& w : *list) {
            benchmark::DoNotOptimize(platform::process().incarnationOfPid(w["kCGWindowOwnerPID"].get<int32_t>()));
        }
        benchmark::DoNotOptimize(apps.data());
    }
    platform::sim::SimulatedDesktop::restore(previous);
}
BENCHMARK(BM_WatchdogPlatformFetch)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
#endif

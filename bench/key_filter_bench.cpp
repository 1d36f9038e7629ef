// Cost of the keyboard tap's callback per event, on the simulated desktop (its clock takes a
// mutex per reading, as the real dispatch clock does not). Reports that the callback queues
// run on the utility queue's threads and are not part of the figures; their queuing is.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "ipc/ipc_output.h"
#include "lockdown/mac_lockdown_manager.h"
#include "platform/dispatch.h"
#include "platform/process.h"
#include "platform/sim/simulated_desktop.h"
#include "tests/support/watchdog_test_access.h"

// Counts heap allocations made on the benchmark's own thread while counting is on.
namespace {
std::atomic<long> g_allocations{0};
thread_local bool t_counting = false;
}  // namespace

// Out of line, so the compiler does not pair an inlined free() with the new expression.
__attribute__((noinline)) void* operator new(std::size_t size) {
    if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using platform::cg::kEventKeyDown;
using platform::cg::kEventKeyUp;
using platform::sim::SimulatedEvent;

struct Environment {
    platform::sim::SimulatedDesktop desktop;
    std::shared_ptr<MacLockdownManager> manager;
    Environment() {
        desktop.install();
        desktop.setUptime(10'000'000'000);
        platform::setProcessArguments({"KorvenLockdownMac", "--electron-ipc"});
        IpcOutput::setLineSinkForTesting([](const std::string&) {});
        manager = MacLockdownManager::makeForTesting();
        manager->setLockdownActive(true);
        manager->setHookPaused(false);
    }
};

Environment& env() {
    static Environment* e = new Environment();
    return *e;
}

// Runs the event through handleCGEvent; drains the report queue every 1024 events outside
// the timing. Counts allocations on this thread and fails when `allocationFree` is broken.
void runFilter(benchmark::State& state, SimulatedEvent event, bool expectPass, bool allocationFree) {
    auto& e = env();
    long allocations = 0;
    int64_t n = 0;
    for (auto _ : state) {
        g_allocations = 0;
        t_counting = true;
        platform::EventRef* result = e.manager->handleCGEvent(event.type, &event);
        t_counting = false;
        allocations += g_allocations.load();
        benchmark::DoNotOptimize(result);
        if ((result != nullptr) != expectPass) {
            state.SkipWithError("unexpected verdict");
            break;
        }
        if (++n % 1024 == 0) {
            state.PauseTiming();
            platform::dispatch::waitUntilIdle();
            state.ResumeTiming();
        }
    }
    platform::dispatch::waitUntilIdle();
    state.counters["allocs/event"] = benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(n ? n : 1));
    if (allocationFree && allocations != 0) state.SkipWithError("heap allocation on a passing event");
}

void BM_PassingPhysicalLetterDown(benchmark::State& state) {
    runFilter(state, SimulatedEvent::physicalKey(kEventKeyDown, 0, 0, u"a"), true, true);
}
void BM_PassingPhysicalLetterUp(benchmark::State& state) {
    runFilter(state, SimulatedEvent::physicalKey(kEventKeyUp, 0, 0, u"a"), true, true);
}
void BM_PassingPlainMediaKey(benchmark::State& state) {
    runFilter(state, SimulatedEvent::mediaKey(0, true), true, true);
}
void BM_PassingShiftFlagsChanged(benchmark::State& state) {
    runFilter(state, SimulatedEvent::flagsChanged(56, platform::cg::kFlagShift), true, true);
}
// The same letter under an exam policy that adds sixteen shortcuts (all looked at, none
// matches) and lets two table rows through: the cost of a policy for every key typed.
void BM_PassingPhysicalLetterDownUnderPolicy(benchmark::State& state) {
    nlohmann::json policy = {{"keys", {{"allow", {"Cmd+H", "Cmd+M"}}, {"block", nlohmann::json::array()}}}};
    for (const char* key : {"C", "V", "X", "A", "S", "Z", "F", "G", "P", "O", "N", "T", "R", "L", "K", "J"})
        policy["keys"]["block"].push_back(std::string("Cmd+") + key);
    WatchdogTestAccess::setPolicy(*env().manager, lockdown::parseExamPolicy(&policy).policy);
    runFilter(state, SimulatedEvent::physicalKey(kEventKeyDown, 0, 0, u"a"), true, true);
    WatchdogTestAccess::setPolicy(*env().manager, nullptr);
}
void BM_BlockedCmdTabDownWithReport(benchmark::State& state) {
    runFilter(state, SimulatedEvent::physicalKey(kEventKeyDown, 48, platform::cg::kFlagCommand, u"\t"), false, false);
}
void BM_BlockedCmdTabUpSilent(benchmark::State& state) {
    runFilter(state, SimulatedEvent::physicalKey(kEventKeyUp, 48, platform::cg::kFlagCommand, u"\t"), false, true);
}
void BM_BlockedLastRuleFnSpaceDownWithReport(benchmark::State& state) {
    runFilter(state, SimulatedEvent::physicalKey(kEventKeyDown, 49, platform::cg::kFlagSecondaryFn, u" "), false, false);
}
void BM_SyntheticCmdVDownWithReport(benchmark::State& state) {
    runFilter(state, SimulatedEvent::postedKey(kEventKeyDown, 9, platform::cg::kFlagCommand, 4242, u"v"), false, false);
}
void BM_SyntheticLetterUpSilent(benchmark::State& state) {
    // Reads the key's text and the burst record, then drops without a report (the last
    // physical key down lies a second back).
    env().desktop.advanceClock(1000);
    runFilter(state, SimulatedEvent::postedKey(kEventKeyUp, 0, 0, 4242, u"a"), false, true);
}
void BM_EmitKeyBlockedAlone(benchmark::State& state) {
    env();
    int64_t n = 0;
    for (auto _ : state) {
        MacLockdownManager::emitKeyBlocked("Cmd+Tab", "Chặn chuyển ứng dụng (Cmd+Tab)");
        if (++n % 1024 == 0) {
            state.PauseTiming();
            platform::dispatch::waitUntilIdle();
            state.ResumeTiming();
        }
    }
    platform::dispatch::waitUntilIdle();
}

BENCHMARK(BM_PassingPhysicalLetterDown);
BENCHMARK(BM_PassingPhysicalLetterDownUnderPolicy);
BENCHMARK(BM_PassingPhysicalLetterUp);
BENCHMARK(BM_PassingPlainMediaKey);
BENCHMARK(BM_PassingShiftFlagsChanged);
BENCHMARK(BM_BlockedCmdTabDownWithReport);
BENCHMARK(BM_BlockedCmdTabUpSilent);
BENCHMARK(BM_BlockedLastRuleFnSpaceDownWithReport);
BENCHMARK(BM_SyntheticCmdVDownWithReport);
BENCHMARK(BM_SyntheticLetterUpSilent);
BENCHMARK(BM_EmitKeyBlockedAlone);

}  // namespace

// macOS only: the window-list bridge from Core Foundation to JSON over 200 window
// descriptions built as the window server builds them, against walking the same tree without
// converting anything (the floor any bridge pays).
#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/mac/mac_core_foundation.h"
#include "platform/mac/mac_window_list.h"

namespace {

using platform::macos::CfOwned;

constexpr int kWindows = 200;

// Owns every value it makes and releases them together.
class Builder {
public:
    ~Builder() {
        for (CFTypeRef v : made_) CFRelease(v);
    }
    CFTypeRef integer(int64_t n) { return keep(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &n)); }
    CFTypeRef real(double d) { return keep(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &d)); }
    CFTypeRef text(const std::string& s) { return keep(platform::macos::makeCfString(s).release()); }
    CFTypeRef dictionary(const std::vector<std::pair<std::string, CFTypeRef>>& entries) {
        std::vector<const void*> keys;
        std::vector<const void*> values;
        for (const auto& [key, value] : entries) {
            keys.push_back(text(key));
            values.push_back(value);
        }
        return keep(CFDictionaryCreate(kCFAllocatorDefault, keys.data(), values.data(),
                                       static_cast<CFIndex>(keys.size()), &kCFTypeDictionaryKeyCallBacks,
                                       &kCFTypeDictionaryValueCallBacks));
    }

private:
    CFTypeRef keep(CFTypeRef v) {
        made_.push_back(v);
        return v;
    }
    std::vector<CFTypeRef> made_;
};

CfOwned<CFArrayRef> busyWindowList() {
    Builder b;
    std::vector<const void*> windows;
    for (int i = 0; i < kWindows; ++i) {
        const int pid = 1000 + i % 40;
        windows.push_back(b.dictionary({
            {"kCGWindowNumber", b.integer(100 + i)},
            {"kCGWindowStoreType", b.integer(1)},
            {"kCGWindowLayer", b.integer(i < 10 ? 25 : 0)},
            {"kCGWindowSharingState", b.integer(1)},
            {"kCGWindowAlpha", b.real(1.0)},
            {"kCGWindowOwnerPID", b.integer(pid)},
            {"kCGWindowMemoryUsage", b.integer(1'048'576)},
            {"kCGWindowOwnerName", b.text("App " + std::to_string(pid))},
            {"kCGWindowIsOnscreen", kCFBooleanTrue},
            {"kCGWindowBounds", b.dictionary({{"X", b.real(20.0 * (i % 30))},
                                              {"Y", b.real(25)},
                                              {"Width", b.real(800)},
                                              {"Height", b.real(600)}})},
        }));
    }
    CFArrayRef list = CFArrayCreate(kCFAllocatorDefault, windows.data(), static_cast<CFIndex>(windows.size()),
                                    &kCFTypeArrayCallBacks);
    return CfOwned<CFArrayRef>(list);  // the array retains what it holds; the builder's references go
}

void BM_CfWindowListBridge(benchmark::State& state) {
    const CfOwned<CFArrayRef> list = busyWindowList();
    for (auto _ : state) {
        nlohmann::json json = platform::macos::jsonFromPropertyList(list.get());
        benchmark::DoNotOptimize(json);
    }
    state.SetItemsProcessed(state.iterations() * kWindows);
}
BENCHMARK(BM_CfWindowListBridge);

// Baseline: every value visited and read, nothing converted.
int64_t walk(CFTypeRef v) {
    const CFTypeID type = CFGetTypeID(v);
    if (type == CFArrayGetTypeID()) {
        int64_t sum = 0;
        const auto array = static_cast<CFArrayRef>(v);
        for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) sum += walk(CFArrayGetValueAtIndex(array, i));
        return sum;
    }
    if (type == CFDictionaryGetTypeID()) {
        const auto dict = static_cast<CFDictionaryRef>(v);
        const CFIndex n = CFDictionaryGetCount(dict);
        std::vector<const void*> keys(static_cast<std::size_t>(n));
        std::vector<const void*> values(static_cast<std::size_t>(n));
        CFDictionaryGetKeysAndValues(dict, keys.data(), values.data());
        int64_t sum = 0;
        for (CFIndex i = 0; i < n; ++i) sum += walk(keys[i]) + walk(values[i]);
        return sum;
    }
    if (type == CFNumberGetTypeID()) {
        int64_t n = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n);
        return n;
    }
    if (type == CFStringGetTypeID()) return CFStringGetLength(static_cast<CFStringRef>(v));
    return 1;
}

void BM_CfWindowListBaselineWalk(benchmark::State& state) {
    const CfOwned<CFArrayRef> list = busyWindowList();
    for (auto _ : state) benchmark::DoNotOptimize(walk(list.get()));
    state.SetItemsProcessed(state.iterations() * kWindows);
}
BENCHMARK(BM_CfWindowListBaselineWalk);

}  // namespace

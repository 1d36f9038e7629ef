#pragma once
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>

#include "lockdown/mac_lockdown_manager.h"
#include "platform/dispatch.h"

// The watchdog's private state, read and written the way the watchdog itself does: on
// watchdogQueue. Call from a test thread, never from a dispatch queue.
struct WatchdogTestAccess {
    template <typename F>
    static auto onQueue(MacLockdownManager& m, F f) {
        using R = decltype(f());
        if constexpr (std::is_void_v<R>) {
            m.watchdogQueue->sync(f);
        } else {
            std::optional<R> out;
            m.watchdogQueue->sync([&] { out.emplace(f()); });
            return std::move(*out);
        }
    }

    static std::map<int32_t, int64_t> strikes(MacLockdownManager& m) {
        return onQueue(m, [&] { return m.overlayStrikeCountByPid; });
    }
    static std::map<int32_t, int64_t> lastReports(MacLockdownManager& m) {
        return onQueue(m, [&] { return m.lastOverlayReportByPid; });
    }
    static int64_t displayCheckTickCounter(MacLockdownManager& m) {
        return onQueue(m, [&] { return m.displayCheckTickCounter; });
    }
    static int64_t lastDisplayViolationSentMs(MacLockdownManager& m) {
        return onQueue(m, [&] { return m.lastDisplayViolationSentMs; });
    }
    static std::map<int32_t, CachedCodeSignInfo> codeSignCache(MacLockdownManager& m) {
        return onQueue(m, [&] { return m.codeSignCache; });
    }
    static bool hasAnchorRequirement(MacLockdownManager& m) {
        return onQueue(m, [&] { return m.cachedAppleAnchorReq != nullptr; });
    }
    static bool timerRunning(MacLockdownManager& m) {
        return onQueue(m, [&] { return m.watchdogTimer != nullptr && !m.watchdogTimer->isCancelled(); });
    }
    // What the lockdown start stores from the host's executable path.
    static void setBundlePrefix(MacLockdownManager& m, std::optional<std::string> prefix) {
        onQueue(m, [&] { m.cachedElectronBundlePrefix = std::move(prefix); });
    }
    static void setLastReport(MacLockdownManager& m, int32_t pid, int64_t ms) {
        onQueue(m, [&] { m.lastOverlayReportByPid[pid] = ms; });
    }
    static CachedCodeSignInfo inspect(MacLockdownManager& m, int32_t pid,
                                      const std::shared_ptr<platform::RunningApplication>& app, int32_t hostPid) {
        return onQueue(m, [&] { return m.inspectProcessSignature(pid, app, hostPid); });
    }
    // One tick on the calling thread, for benchmarks: nothing else may touch the watchdog
    // meanwhile (no timer running).
    static void runTickHere(MacLockdownManager& m) { m.runAntiOverlayWatchdogTick(); }
    // The exam policy of the running lockdown, as startLockdown sets it.
    static void setPolicy(MacLockdownManager& m, std::shared_ptr<const lockdown::ExamPolicy> policy) {
        std::lock_guard<std::mutex> lock(m.stateLock);
        m._policy = std::move(policy);
    }
    // Hands a finding to the response on the main queue, as the tick does.
    static void respond(const std::shared_ptr<MacLockdownManager>& m, const OverlayFinding& finding) {
        std::weak_ptr<MacLockdownManager> weak = m;
        platform::dispatch::asyncMain([weak, finding] {
            if (auto manager = weak.lock()) manager->respondToOverlay(finding);
        });
    }
};

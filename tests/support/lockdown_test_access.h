#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/command_dispatcher.h"
#include "ipc/ipc_output.h"
#include "common/json.h"
#include "lockdown/mac_lockdown_manager.h"
#include "support/lockdown_replies.h"
#include "platform/dispatch.h"
#include "platform/process.h"
#include "platform/services.h"

#ifdef KORVEN_WITH_SIMULATOR
#include "platform/sim/simulated_desktop.h"
#endif

// The lockdown manager's private state, for tests.
struct LockdownTestAccess {
    struct GuardState {
        int64_t lastPhysicalKeyTimeMs;
        int64_t injectedKeyDownsSincePhysical;
        int64_t lastFnKeyDownMs;
    };

    static GuardState guardState(MacLockdownManager& m) {
        std::lock_guard<std::mutex> lock(m.stateLock);
        return {m._lastPhysicalKeyTimeMs, m._injectedKeyDownsSincePhysical, m._lastFnKeyDownMs};
    }
    static void setGuardState(MacLockdownManager& m, const GuardState& s) {
        std::lock_guard<std::mutex> lock(m.stateLock);
        m._lastPhysicalKeyTimeMs = s.lastPhysicalKeyTimeMs;
        m._injectedKeyDownsSincePhysical = s.injectedKeyDownsSincePhysical;
        m._lastFnKeyDownMs = s.lastFnKeyDownMs;
    }
    // Whether the manager holds a tap and a run-loop source (read on the main thread).
    static std::pair<bool, bool> tapHandles(MacLockdownManager& m) {
        std::pair<bool, bool> held;
        platform::dispatch::syncMain([&] { held = {m.eventTap != nullptr, m.runLoopSource != nullptr}; });
        return held;
    }
    // The stored host bundle prefix (read on the watchdog queue, after the work queued before).
    static std::optional<std::string> bundlePrefix(MacLockdownManager& m) {
        std::optional<std::string> prefix;
        m.watchdogQueue->sync([&] { prefix = m.cachedElectronBundlePrefix; });
        return prefix;
    }
    // Back to the state a fresh process starts in (the shared manager outlives each test).
    static void resetToInitial(MacLockdownManager& m) {
        m.stopLockdown();
        platform::dispatch::waitUntilIdle();
        m.watchdogQueue->sync([&] { m.cachedElectronBundlePrefix.reset(); });
        std::lock_guard<std::mutex> lock(m.stateLock);
        m._electronPid = platform::process().parentPid();
        m._isLockdownActive = false;
        m._isHookPaused = false;
        m._lastPhysicalKeyTimeMs = 0;
        m._injectedKeyDownsSincePhysical = 0;
        m._lastFnKeyDownMs = 0;
    }
};

namespace lockdown_test {

// Collects every line written through IpcOutput while alive.
class CapturedOutput {
public:
    CapturedOutput() {
        IpcOutput::setLineSinkForTesting([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~CapturedOutput() { IpcOutput::setLineSinkForTesting(nullptr); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Parsed events written so far; clears them.
    std::vector<json::Value> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<json::Value> out;
        for (const auto& line : lines_) {
            auto value = json::parse(line);
            out.push_back(value ? *value : json::Value(line));
        }
        lines_.clear();
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

#ifdef KORVEN_WITH_SIMULATOR
// The simulated desktop installed as the platform, the main run loop served on a thread of
// its own and the output captured; everything is put back afterwards.
class SimDesktopFixture : public ::testing::Test {
protected:
    void SetUp() override {
        previousServices_ = platform::services();
        previousArgs_ = platform::processArguments();
        desktop.install();
        desktop.setAccessibilityTrusted(true);
        loop_ = std::thread([] { platform::dispatch::runMainRunLoop(); });
        while (!platform::dispatch::isMainRunLoopRunning()) std::this_thread::yield();
    }
    void TearDown() override {
        platform::dispatch::waitUntilIdle();
        platform::dispatch::stopMainRunLoop();
        loop_.join();
        platform::setProcessArguments(previousArgs_);
        platform::sim::SimulatedDesktop::restore(previousServices_);
    }
    void setIpcMode(bool ipc) {
        if (ipc) platform::setProcessArguments({"KorvenLockdownMac", "--electron-ipc"});
        else platform::setProcessArguments({"KorvenLockdownMac"});
    }

    platform::sim::SimulatedDesktop desktop;
    CapturedOutput output;

private:
    platform::Services previousServices_;
    std::vector<std::string> previousArgs_;
    std::thread loop_;
};

// The shared manager (the tap's callback always goes to it) started on a fresh desktop whose
// uptime is 10 s, in IPC mode, its state reset before and after each test.
class LockdownFixture : public SimDesktopFixture {
protected:
    void SetUp() override {
        SimDesktopFixture::SetUp();
        LockdownTestAccess::resetToInitial(manager());
        desktop.setUptime(10'000'000'000);
        setIpcMode(true);
        desktop.clearActions();
        output.take();
    }
    void TearDown() override {
        LockdownTestAccess::resetToInitial(manager());
        SimDesktopFixture::TearDown();
    }
    static MacLockdownManager& manager() { return MacLockdownManager::shared(); }

    // A successful start; its events are discarded.
    void startLockdown() {
        auto result = manager().startLockdown(std::nullopt);
        ASSERT_TRUE(result.hookActive);
        output.take();
    }
    int64_t nowMs() const { return desktop.uptimeNanoseconds() / 1'000'000; }

    // Runs one command line as the reader thread would (its command registered by the test);
    // returns everything written by then.
    std::vector<json::Value> command(const char* line) {
        ipc::handleIpcCommand(*json::parse(line));
        platform::dispatch::waitUntilIdle();
        std::vector<json::Value> lines = output.take();
        lockdowntest::takeSessionIds(lines);
        return lines;
    }
    // The action log's kinds since the last call; clears it.
    std::vector<std::string> actionKinds() {
        std::vector<std::string> kinds;
        for (const auto& a : desktop.takeActions()) kinds.push_back(a.kind);
        return kinds;
    }

    struct Outcome {
        platform::sim::Delivery delivery;
        std::vector<json::Value> reports;  // the key_blocked events it caused
    };
    // Runs the event through the installed tap; returns once its reports are written.
    Outcome deliver(const platform::sim::SimulatedEvent& event) {
        Outcome outcome{desktop.deliverKeyEvent(event), {}};
        for (auto& e : output.take())
            if (e.is_object() && e.value("event", "") == "key_blocked") outcome.reports.push_back(e);
        return outcome;
    }
    static json::Value keyBlocked(const std::string& key, const std::string& description) {
        return {{"event", "key_blocked"}, {"type", "key_blocked"}, {"key", key}, {"description", description},
                {"desc", description}};
    }
};
#endif

}  // namespace lockdown_test

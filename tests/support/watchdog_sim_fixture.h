#pragma once
#ifdef KORVEN_WITH_SIMULATOR
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_output.h"
#include "lockdown/mac_lockdown_manager.h"
#include "platform/dispatch.h"
#include "platform/services.h"
#include "platform/sim/scenario.h"
#include "platform/sim/simulated_desktop.h"
#include "support/watchdog_test_access.h"

namespace watchdogtest {

using Json = nlohmann::json;
using platform::sim::Action;
using platform::sim::SimulatedDesktop;

inline constexpr int32_t kWindowServerPid = 80;
inline constexpr int32_t kDockPid = 90;
inline constexpr int32_t kHostPid = 500;
inline constexpr int32_t kHostHelperPid = 510;
inline constexpr int32_t kNotesPid = 700;
inline constexpr int32_t kFakeDockPid = 720;
inline constexpr int32_t kCalculatorPid = 730;
inline constexpr int32_t kStubbornPid = 740;
inline constexpr const char* kHostBundlePrefix = "/Applications/Korven Exam.app/Contents/";
// Far from boot, so that no rate limit measured from 0 gets in the way.
inline constexpr int64_t kStartUptimeMs = 100'000;

inline Json readFixture(const std::string& name) {
    std::ifstream in(std::string(KORVEN_SOURCE_DIR) + "/tests/fixtures/watchdog/" + name);
    std::stringstream text;
    text << in.rdbuf();
    Json parsed = Json::parse(text.str(), nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << name;
    return parsed;
}

// Puts a recorded desktop (a scenario: windows, applications, processes, code signatures) on
// the simulator.
inline void loadDesktop(SimulatedDesktop& desktop, const Json& scenario) {
    const std::optional<std::string> error = platform::sim::applyDesktopDescription(desktop, scenario);
    ASSERT_FALSE(error.has_value()) << *error;
}

// A window description as the window server gives it.
inline Json window(int32_t pid, double x, double y, double w, double h, int64_t layer = 0, int64_t sharing = 1,
                   double alpha = 1, const char* owner = nullptr) {
    Json d = {{"kCGWindowOwnerPID", pid},
              {"kCGWindowLayer", layer},
              {"kCGWindowSharingState", sharing},
              {"kCGWindowAlpha", alpha},
              {"kCGWindowBounds", {{"X", x}, {"Y", y}, {"Width", w}, {"Height", h}}}};
    if (owner) d["kCGWindowOwnerName"] = owner;
    return d;
}

struct TimedEvent {
    int64_t atMs;  // virtual uptime when the line was written
    Json event;
};

// The simulated desktop installed as the platform, the recorded exam desktop loaded, the main
// run loop served, IPC lines captured, and a manager whose lockdown is active for the host.
class WatchdogSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = platform::services();
        desktop_.install();
        loop_ = std::thread([] { platform::dispatch::runMainRunLoop(); });
        while (!platform::dispatch::isMainRunLoopRunning()) std::this_thread::yield();
        IpcOutput::setLineSinkForTesting([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(linesMutex_);
            lines_.push_back(TimedEvent{desktop_.uptimeNanoseconds() / 1'000'000, Json::parse(line, nullptr, false)});
        });
        base_ = readFixture("exam_desktop.json");
        loadDesktop(desktop_, base_);
        desktop_.clearActions();
        if (desktop_.uptimeNanoseconds() < kStartUptimeMs * 1'000'000) desktop_.setUptime(kStartUptimeMs * 1'000'000);
        takeEvents();
        ownPid_ = platform::process().currentPid();
        ownUid_ = platform::process().realUserId();
        manager_ = MacLockdownManager::makeForTesting();
        manager_->setElectronPid(kHostPid);
        manager_->setLockdownActive(true);
        WatchdogTestAccess::setBundlePrefix(*manager_, std::string(kHostBundlePrefix));
    }

    void TearDown() override {
        if (manager_) manager_->stopWatchdogTimer();
        platform::dispatch::waitUntilIdle();
        manager_.reset();
        platform::dispatch::waitUntilIdle();
        platform::dispatch::stopMainRunLoop();
        loop_.join();
        IpcOutput::setLineSinkForTesting({});
        platform::sim::SimulatedDesktop::restore(previous_);
    }

    // A fresh desktop and manager, for tables whose rows must not share state.
    void restart() {
        TearDown();
        SetUp();
    }

    void startWatchdog() {
        manager_->startWatchdogTimer();
        platform::dispatch::waitUntilIdle();
    }
    // One timer period: the tick, its responses and reports have all finished on return.
    void tick(int count = 1) {
        for (int i = 0; i < count; ++i) desktop_.advanceClock(200);
    }
    int64_t nowMs() const { return desktop_.uptimeNanoseconds() / 1'000'000; }

    // The recorded windows with extra ones in front of everything and behind the host window.
    void showWindows(const std::vector<Json>& front, const std::vector<Json>& back = {}) {
        Json list = Json::array();
        for (const Json& w : front) list.push_back(w);
        for (const Json& w : base_["windows"]) list.push_back(w);
        for (const Json& w : back) list.push_back(w);
        desktop_.setWindowList(list);
    }

    std::vector<TimedEvent> takeEvents() {
        std::lock_guard<std::mutex> lock(linesMutex_);
        std::vector<TimedEvent> out;
        out.swap(lines_);
        return out;
    }
    static std::vector<std::string> names(const std::vector<TimedEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.event.value("event", std::string("?")));
        return out;
    }
    // "kind pid" or "kind pid accepted|refused", in order, for the given pids only (all when empty).
    std::vector<std::string> actionsFor(const std::vector<int32_t>& pids = {}) {
        std::vector<std::string> out;
        for (const Action& a : desktop_.actions()) {
            if (!pids.empty() && (!a.pid || std::find(pids.begin(), pids.end(), *a.pid) == pids.end())) continue;
            std::string s = a.kind + " " + (a.pid ? std::to_string(*a.pid) : std::string("-"));
            if (a.detail.contains("accepted")) s += a.detail["accepted"].get<bool>() ? " accepted" : " refused";
            if (a.detail.contains("signal")) s += " " + std::to_string(a.detail["signal"].get<int>());
            if (a.detail.contains("delivered")) s += a.detail["delivered"].get<bool>() ? " delivered" : " failed";
            if (a.detail.contains("options")) s += " options " + std::to_string(a.detail["options"].get<unsigned>());
            out.push_back(s);
        }
        return out;
    }

    SimulatedDesktop desktop_;
    Json base_;
    std::shared_ptr<MacLockdownManager> manager_;
    int32_t ownPid_ = 0;
    uint32_t ownUid_ = 0;

private:
    platform::Services previous_;
    std::thread loop_;
    std::mutex linesMutex_;
    std::vector<TimedEvent> lines_;
};

}  // namespace watchdogtest
#endif

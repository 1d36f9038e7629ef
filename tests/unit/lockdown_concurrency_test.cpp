#ifdef KORVEN_WITH_SIMULATOR
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ipc/command_dispatcher.h"
#include "lockdown/lockdown_commands.h"
#include "lockdown/mac_lockdown_manager.h"
#include "support/lockdown_test_access.h"

namespace {

using platform::cg::kEventKeyDown;
using platform::cg::kEventKeyUp;
using platform::sim::SimulatedEvent;

// Meant for the ThreadSanitizer build: the reader thread's commands, tap callbacks on the
// main thread, key_blocked reports on the utility queue, the watchdog's reads of the state
// and stops from another thread all overlap.
class LockdownConcurrency : public lockdown_test::LockdownFixture {};

TEST_F(LockdownConcurrency, KeyEventsCommandsAndStopsOverlapWithoutHarm) {
    ipc::registerGenericCommands();
    registerLockdownCommands();
    std::atomic<bool> done{false};

    std::thread reader([&] {
        const char* lines[] = {
            R"({"action":"start_lockdown","electronPid":4711})", R"({"action":"pause_hook"})",
            R"({"action":"resume_hook"})",                      R"({"action":"start_hook"})",
            R"({"action":"stop_lockdown"})",                    R"({"action":"start_lockdown"})",
        };
        for (int round = 0; round < 40; ++round)
            for (const char* line : lines) handleIpcCommand(*json::parse(line));
        done = true;
    });

    std::thread keyboard([&] {
        const SimulatedEvent events[] = {
            SimulatedEvent::physicalKey(kEventKeyDown, 0, 0, u"a"),
            SimulatedEvent::postedKey(kEventKeyDown, 0, 0, 4242, u"a"),
            SimulatedEvent::postedKey(kEventKeyUp, 0, 0, 4242, u"a"),
            SimulatedEvent::physicalKey(kEventKeyDown, 48, platform::cg::kFlagCommand, u"\t"),
            SimulatedEvent::flagsChanged(63, platform::cg::kFlagSecondaryFn),
            SimulatedEvent::mediaKey(16, true),
            SimulatedEvent::postedKey(kEventKeyDown, 9, platform::cg::kFlagCommand, 4242, u"v"),
        };
        while (!done)
            for (const auto& e : events) {
                desktop.deliverKeyEvent(e);
                desktop.advanceClock(7);
            }
    });

    std::thread other([&] {
        int n = 0;
        while (!done) {
            // What the watchdog reads, and a stop as the end of input would make one.
            (void)manager().isLockdownActive();
            (void)manager().electronPid();
            if (++n % 50 == 0) manager().stopLockdown();
            std::this_thread::yield();
        }
    });

    std::thread tapNotices([&] {
        while (!done) desktop.deliverTapDisabled(platform::cg::kEventTapDisabledByTimeout);
    });

    reader.join();
    keyboard.join();
    other.join();
    tapNotices.join();

    manager().stopLockdown();
    platform::dispatch::waitUntilIdle();
    EXPECT_EQ(LockdownTestAccess::tapHandles(manager()), std::make_pair(false, false));
    for (const auto& tap : desktop.taps()) EXPECT_TRUE(tap.released);
    for (const auto& e : output.take()) {
        ASSERT_TRUE(e.is_object()) << e;  // every line is one whole JSON object
        if (e.value("event", "") == "key_blocked") {
            EXPECT_EQ(e.value("description", "x"), e.value("desc", "y"));
        }
    }
}

}  // namespace
#endif

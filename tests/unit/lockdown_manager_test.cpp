#ifdef KORVEN_WITH_SIMULATOR
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "ipc/command_dispatcher.h"
#include "ipc/stdin_reader.h"
#include "lockdown/lockdown_commands.h"
#include "lockdown/mac_lockdown_manager.h"
#include "support/lockdown_replies.h"
#include "support/lockdown_test_access.h"

namespace {

using platform::cg::kEventKeyDown;
using platform::sim::Delivery;
using platform::sim::SimulatedEvent;


class LockdownManager : public lockdown_test::LockdownFixture {
protected:
    void SetUp() override {
        LockdownFixture::SetUp();
        ipc::registerGenericCommands();
        registerLockdownCommands();
    }
    Delivery cmdTab() { return desktop.deliverKeyEvent(SimulatedEvent::physicalKey(kEventKeyDown, 48, 0x100000, u"\t")); }

    static json::Value startedReply(const std::string& key, bool trusted, bool hook) {
        return lockdowntest::startedReply(key, trusted, hook);
    }
    static json::Value stoppedReply(const std::string& key) {
        return {{"event", "lockdown_stopped"}, {"type", "result"}, {"key", key}, {"success", true},
                {"message", "Đã gỡ bỏ macOS Native Lockdown."}};
    }
    const json::Value hookInstalled = {{"event", "hook_installed"}, {"type", "hook_installed"},
                                       {"message", "Đã kích hoạt CGEventTap chặn phím hệ thống trên macOS."}};
    // What a start writes when no tap that filters keys could be set up.
    const std::vector<json::Value> tapFailedEvents = {
        {{"event", "error"}, {"type", "error"},
         {"message", "Không thể khởi tạo CGEventTapCreate. Hãy kiểm tra quyền Accessibility."}},
        {{"event", "lockdown_failed"}, {"type", "lockdown_failed"}, {"reason", "cgeventtap_create_failed"},
         {"message", "Không thể cài đặt CGEventTapCreate để chặn phím hệ thống."}},
        startedReply("start_lockdown", true, false),
    };
};

TEST_F(LockdownManager, StartInstallsOneTapOnTheMainRunLoopAndRepliesAfterHookInstalled) {
    auto events = command(R"({"action":"start_lockdown"})");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], hookInstalled);
    EXPECT_EQ(events[1], startedReply("start_lockdown", true, true));
    EXPECT_TRUE(manager().isLockdownActive());
    EXPECT_FALSE(manager().isHookPaused());

    auto actions = desktop.takeActions();
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0].kind, "tap_created");
    EXPECT_EQ(actions[0].detail.value("location", -1), 1);
    EXPECT_EQ(actions[0].detail.value("placement", -1), 0);
    EXPECT_EQ(actions[0].detail.value("options", -1), 0);
    EXPECT_EQ(actions[0].detail.value("eventsOfInterest", 0), 0x5C00);
    EXPECT_EQ(actions[1].kind, "source_added");
    EXPECT_EQ(actions[2].kind, "tap_enabled");
    EXPECT_EQ(cmdTab(), Delivery::dropped);
    output.take();

    // A second start re-enables the same tap: no new tap, no second hook_installed.
    events = command(R"({"command":"START_HOOK"})");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], startedReply("start_hook", true, true));
    EXPECT_EQ(actionKinds(), std::vector<std::string>{"tap_enabled"});
    EXPECT_EQ(desktop.taps().size(), 1u);
}

TEST_F(LockdownManager, StartWithoutPermissionRemovesAnExistingTapAndReportsNothingElse) {
    startLockdown();
    desktop.clearActions();
    desktop.setAccessibilityTrusted(false);

    auto events = command(R"({"action":"start_lockdown"})");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], startedReply("start_lockdown", false, false));
    EXPECT_EQ(actionKinds(), (std::vector<std::string>{"tap_disabled", "source_removed", "tap_invalidated"}));
    EXPECT_EQ(LockdownTestAccess::tapHandles(manager()), std::make_pair(false, false));
    auto taps = desktop.taps();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_TRUE(taps[0].released);
    EXPECT_FALSE(manager().isLockdownActive());
    EXPECT_TRUE(manager().isHookPaused());
    EXPECT_EQ(cmdTab(), Delivery::noTap);

    // Never trusted: no tap is even attempted.
    events = command(R"({"action":"start_lockdown"})");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], startedReply("start_lockdown", false, false));
    EXPECT_TRUE(actionKinds().empty());
}

TEST_F(LockdownManager, RefusedTapGivesErrorThenLockdownFailedThenTheFailedReply) {
    desktop.setTapCreationRefused(true);
    auto events = command(R"({"action":"start_lockdown","electronPid":4711})");
    EXPECT_EQ(events, tapFailedEvents);
    EXPECT_FALSE(manager().isLockdownActive());
    EXPECT_TRUE(manager().isHookPaused());
    EXPECT_EQ(manager().electronPid(), 4711);

    desktop.setTapCreationRefused(false);
    events = command(R"({"action":"start_lockdown"})");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], hookInstalled);
}

// A new tap that could not filter a key (no run-loop source, so no callback; or not enabled)
// is no hook: the start fails as when the tap is refused, and the tap is taken down again.
TEST_F(LockdownManager, ANewTapWithoutASourceOrNotEnabledFailsLikeARefusedOne) {
    struct Case {
        const char* what;
        bool sourceFails;
        bool enableHonoured;
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        {"no run-loop source", true, true, {"tap_created", "tap_disabled", "tap_invalidated"}},
        {"not enabled", false, false,
         {"tap_created", "source_added", "tap_enabled", "tap_disabled", "source_removed", "tap_invalidated"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        desktop.setRunLoopSourceCreationFails(c.sourceFails);
        desktop.setTapEnableHonoured(c.enableHonoured);
        EXPECT_EQ(command(R"({"action":"start_lockdown"})"), tapFailedEvents);
        EXPECT_EQ(actionKinds(), c.actions);
        EXPECT_EQ(LockdownTestAccess::tapHandles(manager()), std::make_pair(false, false));
        EXPECT_FALSE(manager().isLockdownActive());
        EXPECT_EQ(cmdTab(), Delivery::noTap);
    }
    desktop.setRunLoopSourceCreationFails(false);
    desktop.setTapEnableHonoured(true);
    EXPECT_EQ(command(R"({"action":"start_lockdown"})"), (std::vector<json::Value>{hookInstalled, startedReply("start_lockdown", true, true)}));
}

TEST_F(LockdownManager, TapThatStaysDisabledOnRestartIsRemovedAndTheNextStartCreatesANewOne) {
    startLockdown();
    desktop.setTapEnableHonoured(false);
    auto events = command(R"({"action":"start_lockdown"})");
    ASSERT_EQ(events.size(), 1u);  // no error, no lockdown_failed
    EXPECT_EQ(events[0], startedReply("start_lockdown", true, false));
    EXPECT_EQ(LockdownTestAccess::tapHandles(manager()), std::make_pair(false, false));
    EXPECT_FALSE(manager().isLockdownActive());

    desktop.setTapEnableHonoured(true);
    events = command(R"({"action":"start_lockdown"})");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], hookInstalled);
    EXPECT_EQ(desktop.taps().size(), 2u);
    EXPECT_EQ(cmdTab(), Delivery::dropped);
}

TEST_F(LockdownManager, PauseAndResumeOnlyToggleTheFilter) {
    const json::Value paused = {{"event", "hook_paused"}, {"type", "result"}, {"key", "pause_hook"},
                                {"success", true}, {"message", "Keyboard hook tạm dừng."}};
    const json::Value resumed = {{"event", "hook_resumed"}, {"type", "result"}, {"key", "resume_hook"},
                                 {"success", true}, {"message", "Keyboard hook tiếp tục hoạt động."}};

    // Before any start: the flag is set, and the next start clears it.
    EXPECT_EQ(command(R"({"action":"pause_hook"})"), std::vector<json::Value>{paused});
    EXPECT_TRUE(manager().isHookPaused());
    startLockdown();
    EXPECT_FALSE(manager().isHookPaused());
    desktop.clearActions();

    EXPECT_EQ(command(R"({"action":" Pause_Hook "})"), std::vector<json::Value>{paused});
    EXPECT_EQ(cmdTab(), Delivery::passed);
    EXPECT_TRUE(output.take().empty());
    EXPECT_EQ(command(R"({"action":"resume_hook"})"), std::vector<json::Value>{resumed});
    EXPECT_EQ(cmdTab(), Delivery::dropped);
    EXPECT_TRUE(manager().isLockdownActive());
    EXPECT_TRUE(actionKinds().empty());  // the tap was neither re-created nor touched
}

TEST_F(LockdownManager, StopTwiceRemovesTheTapOnceAndAnswersBoth) {
    startLockdown();
    desktop.clearActions();
    EXPECT_EQ(command(R"({"action":"stop_lockdown"})"), std::vector<json::Value>{stoppedReply("stop_lockdown")});
    EXPECT_EQ(actionKinds(), (std::vector<std::string>{"tap_disabled", "source_removed", "tap_invalidated"}));
    EXPECT_FALSE(manager().isLockdownActive());
    EXPECT_TRUE(manager().isHookPaused());
    EXPECT_EQ(cmdTab(), Delivery::noTap);

    EXPECT_EQ(command(R"({"action":"stop_hook"})"), std::vector<json::Value>{stoppedReply("stop_hook")});
    EXPECT_TRUE(actionKinds().empty());
    EXPECT_EQ(LockdownTestAccess::tapHandles(manager()), std::make_pair(false, false));
}

TEST_F(LockdownManager, StopOnTheMainThreadRemovesTheTapAtOnce) {
    startLockdown();
    bool removedBeforeReturn = false;
    platform::dispatch::syncMain([&] {
        manager().stopLockdown();
        removedBeforeReturn = LockdownTestAccess::tapHandles(manager()) == std::make_pair(false, false);
    });
    EXPECT_TRUE(removedBeforeReturn);
}

TEST_F(LockdownManager, HostPidComesFromTheCommandOrDefaultsToTheParent) {
    const int32_t parent = platform::process().parentPid();
    struct Case { const char* line; int32_t pid; };
    const Case cases[] = {
        {R"({"action":"start_lockdown","electronPid":4711})", 4711},
        {R"({"action":"start_lockdown","electronPid":0,"data":{"electronPid":4712}})", 4712},
        {R"({"action":"start_lockdown","electronPid":"4713","data":{"electronPid":4714.0}})", 4714},
        {R"({"action":"start_lockdown","electronPid":-5})", parent},
        {R"({"action":"start_lockdown","electronPid":12.5})", parent},
        {R"({"action":"start_lockdown","data":{"electronPid":0}})", parent},
        {R"({"action":"start_lockdown"})", parent},
    };
    for (const auto& c : cases) {
        manager().setElectronPid(1);
        auto events = command(c.line);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().value("success", false), true) << c.line;
        EXPECT_EQ(manager().electronPid(), c.pid) << c.line;
    }
}

TEST_F(LockdownManager, DirectStartWithoutAPidKeepsAPositiveHostPid) {
    const int32_t parent = platform::process().parentPid();
    struct Case { int32_t stored; std::optional<int32_t> target; int32_t pid; };
    const Case cases[] = {
        {4711, std::nullopt, 4711}, {4711, 0, 4711},     {4711, -2, 4711},
        {0, std::nullopt, parent},  {-7, -2, parent},    {4711, 4800, 4800},
    };
    for (const auto& c : cases) {
        manager().setElectronPid(c.stored);
        manager().startLockdown(c.target);
        EXPECT_EQ(manager().electronPid(), c.pid) << c.stored;
    }
}

TEST_F(LockdownManager, HostBundlePrefixEndsAfterTheFirstMarkerAndSurvivesHostsWithout) {
    struct Case { std::optional<std::string> path; std::optional<std::string> prefix; };
    const Case cases[] = {
        {std::nullopt, std::nullopt},  // no path: nothing stored yet
        {"/Applications/X.app/Contents/MacOS/X", "/Applications/X.app/Contents/"},
        {"/opt/x/electron", "/Applications/X.app/Contents/"},  // no marker: the prefix stays
        {"/A.app/Contents/Frameworks/H.app/Contents/MacOS/H", "/A.app/Contents/"},
        {std::nullopt, "/A.app/Contents/"},
        {".app/Contents/", ".app/Contents/"},
    };
    const int32_t host = 5150;
    for (const auto& c : cases) {
        desktop.removeProcess(host);
        if (c.path) desktop.putProcess({host, c.path, 501u, true});
        manager().startLockdown(host);
        EXPECT_EQ(LockdownTestAccess::bundlePrefix(manager()), c.prefix) << c.path.value_or("(none)");
    }
}


// The simulated desktop's process services, except that ending the process first writes on
// standard error whether every tap was gone by then.
class ExitObserver final : public platform::ProcessServices {
public:
    ExitObserver(platform::ProcessServices& inner, platform::sim::SimulatedDesktop& desktop)
        : inner_(inner), desktop_(desktop) {}
    int32_t currentPid() override { return inner_.currentPid(); }
    int32_t parentPid() override { return inner_.parentPid(); }
    uint32_t realUserId() override { return inner_.realUserId(); }
    std::optional<std::string> ownExecutablePath() override { return inner_.ownExecutablePath(); }
    std::optional<std::string> executablePathOfPid(int32_t pid, std::size_t n) override {
        return inner_.executablePathOfPid(pid, n);
    }
    std::optional<platform::ProcessIncarnation> incarnationOfPid(int32_t pid) override {
        return inner_.incarnationOfPid(pid);
    }
    std::optional<uint32_t> effectiveUserIdOfPid(int32_t pid) override { return inner_.effectiveUserIdOfPid(pid); }
    int sendSignal(int32_t pid, int signal) override { return inner_.sendSignal(pid, signal); }
    bool isTerminal(int fd) override { return inner_.isTerminal(fd); }
    platform::Answer standardStreamsHeldBy(int32_t pid) override { return inner_.standardStreamsHeldBy(pid); }
    platform::Answer isBeingTraced() override { return inner_.isBeingTraced(); }
    void denyDebuggerAttachment() override { inner_.denyDebuggerAttachment(); }
    std::optional<int32_t> parentPidOfPid(int32_t pid) override { return inner_.parentPidOfPid(pid); }
    platform::Answer inInitialUserNamespace() override { return inner_.inInitialUserNamespace(); }
    platform::Answer attachableBySameUser() override { return inner_.attachableBySameUser(); }
    void exitProcess(int status) override {
        const auto taps = desktop_.taps();
        bool removed = !taps.empty();
        for (const auto& tap : taps) removed = removed && !tap.valid && !tap.attached && tap.released;
        std::fprintf(stderr, "taps at exit: %zu, all removed: %s\n", taps.size(), removed ? "yes" : "no");
        inner_.exitProcess(status);
    }

private:
    platform::ProcessServices& inner_;
    platform::sim::SimulatedDesktop& desktop_;
};

// In a death test's child: a simulated desktop whose exit reports the taps, the lockdown's
// shutdown hook registered, the main run loop served, and a lockdown running for the shared
// manager (its start's lines discarded).
void startLockdownReportingTapsAtExit() {
    auto* desktop = new platform::sim::SimulatedDesktop();
    desktop->setAccessibilityTrusted(true);
    desktop->install();
    platform::Services services = desktop->services();
    services.process = new ExitObserver(*services.process, *desktop);
    platform::install(services);
    IpcOutput::setLineSinkForTesting([](const std::string&) {});
    registerLockdownCommands();  // start-up: the lockdown's shutdown hook
    std::thread([] { platform::dispatch::runMainRunLoop(); }).detach();
    while (!platform::dispatch::isMainRunLoopRunning()) std::this_thread::yield();
    if (!MacLockdownManager::shared().startLockdown(std::nullopt).hookActive) platform::exitProcess(3);
    IpcOutput::setLineSinkForTesting(nullptr);
}

// What the reader does at the end of its input (and stop/exit after their reply): the tap
// that a running lockdown holds is removed on the main thread before the process ends.
TEST(LockdownShutdown, EndOfInputRemovesTheTapBeforeTheProcessEnds) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(
        {
            startLockdownReportingTapsAtExit();
            ipc::shutdownProcess(0);
        },
        ::testing::ExitedWithCode(0), "taps at exit: 1, all removed: yes");
}

// The host closes its reading end of standard output and goes on writing commands: the
// first reply that cannot be written ends the session as the end of input would.
TEST(LockdownShutdown, OutputGoneForGoodRemovesTheTapAndEndsTheProcess) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(
        {
            startLockdownReportingTapsAtExit();
            int input[2];
            int output[2];
            if (::pipe(input) != 0 || ::pipe(output) != 0) platform::exitProcess(4);
            ::dup2(input[0], STDIN_FILENO);  // input[1] stays open: the input never ends
            ::dup2(output[1], STDOUT_FILENO);
            ::close(output[0]);  // nobody reads standard output any more
            ipc::registerGenericCommands();
            ipc::startStdinCommandLoop();
            ipc::handleInputLine(R"({"action":"ping"})");
            platform::exitProcess(5);  // the session went on without its host
        },
        ::testing::ExitedWithCode(0), "taps at exit: 1, all removed: yes");
}

}  // namespace
#endif

#ifdef KORVEN_WITH_SIMULATOR
#include <gtest/gtest.h>

#include <algorithm>

#include "support/watchdog_sim_fixture.h"

namespace {

using namespace watchdogtest;
using platform::sim::ApplicationSpec;
using platform::sim::CodeSigningSpec;
using platform::sim::ProcessSpec;

class WatchdogSignature : public WatchdogSimTest {
protected:
    CachedCodeSignInfo inspect(int32_t pid, bool withHandle = true) {
        auto app = withHandle ? platform::workspace().applicationWithPid(pid) : nullptr;
        return WatchdogTestAccess::inspect(*manager_, pid, app, kHostPid);
    }
    void putSignedApp(int32_t pid, std::optional<std::string> bundleId, std::optional<std::string> signingId,
                      bool anchorApple, std::optional<std::string> bundlePath = std::nullopt,
                      std::optional<std::string> exe = std::nullopt) {
        ApplicationSpec app;
        app.pid = pid;
        app.bundleIdentifier = std::move(bundleId);
        app.bundlePath = std::move(bundlePath);
        app.executablePath = exe ? *exe : "/opt/app" + std::to_string(pid);
        desktop_.putApplication(app);
        desktop_.putCodeSigning(CodeSigningSpec{pid, true, std::move(signingId), anchorApple, std::nullopt});
    }
    uint64_t queries(const char* name) { return desktop_.queryCounts()[name]; }
    // Programs beyond the recorded desktop, for the classification table.
    void putClassificationPrograms() {
        putSignedApp(820, "com.apple.screencaptureui", "com.apple.screencaptureui", true);
        putSignedApp(830, "com.example.other", "com.apple.controlcenter", true);
        putSignedApp(831, std::nullopt, "com.apple.controlcenter", true);
        putSignedApp(832, "", "com.apple.controlcenter", true);
        putSignedApp(833, "com.apple.universalcontrol", "com.apple.universalcontrol", true);
        desktop_.putCodeSigning(CodeSigningSpec{840, true, std::nullopt, true, std::nullopt});
        putSignedApp(850, "com.korven.exam.launcher", "com.korven.exam.launcher", false, "/Applications/Korven Exam.app",
                     "/Library/Korven/launcher");
        putSignedApp(851, "com.example.evil", "com.example.evil", false, std::nullopt,
                     "/Applications/Korven Exam.app/ContentsEvil/x");
        putSignedApp(852, "com.example.evil", "com.example.evil", false, std::nullopt,
                     "/applications/korven exam.app/Contents/MacOS/x");
    }
};

TEST_F(WatchdogSignature, WhoIsSpared) {
    struct Case {
        const char* what;
        int32_t pid;
        bool withHandle;
        bool appleAllowed, sameBundle;
        const char* signingId;
    };
    const Case cases[] = {
        {"Dock signed by Apple", kDockPid, true, true, false, "com.apple.dock"},
        {"window server, no application handle", kWindowServerPid, false, true, false, "com.apple.WindowServer"},
        {"Dock identifier not signed by Apple", kFakeDockPid, true, false, false, "com.apple.dock"},
        {"Apple-signed screen-capture tool (not in the set)", 820, true, false, false, "com.apple.screencaptureui"},
        {"Apple-signed Universal Control (not in the set)", 833, true, false, false, "com.apple.universalcontrol"},
        {"allowed identifier under another bundle identifier", 830, true, false, false, "com.apple.controlcenter"},
        {"allowed identifier, no bundle identifier", 831, true, true, false, "com.apple.controlcenter"},
        {"allowed identifier, empty bundle identifier", 832, true, true, false, "com.apple.controlcenter"},
        {"unsigned", kStubbornPid, true, false, false, ""},
        {"signed without an identifier", 840, false, false, false, ""},
        {"helper inside the host bundle", kHostHelperPid, true, false, true, "com.korven.exam.helper.GPU"},
        {"registered under the host's bundle path", 850, true, false, true, "com.korven.exam.launcher"},
        {"same bundle path but no handle to compare", 850, false, false, false, "com.korven.exam.launcher"},
        {"path beside the prefix", 851, true, false, false, "com.example.evil"},
        {"prefix in other letter case", 852, true, false, false, "com.example.evil"},
        {"foreign application", kNotesPid, true, false, false, "com.example.stickynotes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();  // no row sees another row's cached verdict
        putClassificationPrograms();
        CachedCodeSignInfo info = inspect(c.pid, c.withHandle);
        EXPECT_EQ(info.isAppleAllowed, c.appleAllowed);
        EXPECT_EQ(info.isSameElectronBundle, c.sameBundle);
        EXPECT_EQ(info.signingId, c.signingId);
    }
}

TEST_F(WatchdogSignature, WithoutAPrefixOnlyTheBundlePathCounts) {
    WatchdogTestAccess::setBundlePrefix(*manager_, std::nullopt);
    EXPECT_FALSE(inspect(kHostHelperPid).isSameElectronBundle);
    putSignedApp(850, "x", "x", false, "/Applications/Korven Exam.app", "/Library/Korven/launcher");
    EXPECT_TRUE(inspect(850).isSameElectronBundle);
    // Neither side has a bundle URL: not the same bundle.
    ApplicationSpec host = *desktop_.application(kHostPid);
    host.bundlePath.reset();
    desktop_.putApplication(host);
    putSignedApp(853, "y", "y", false, std::nullopt, "/Library/Korven/other");
    EXPECT_FALSE(inspect(853).isSameElectronBundle);
}

TEST_F(WatchdogSignature, PathAndUserIdWithTheirFallbacks) {
    putSignedApp(860, "a", "a", false, std::nullopt, "/Applications/A.app/Contents/MacOS/A");
    desktop_.putProcess(ProcessSpec{860, "/private/var/A-real", ownUid_ + 1, true});
    putSignedApp(861, "b", "b", false, std::nullopt, "/Applications/B.app/Contents/MacOS/B");
    desktop_.putProcess(ProcessSpec{861, std::nullopt, std::nullopt, true});
    desktop_.putProcess(ProcessSpec{862, std::nullopt, 0, true});
    struct Case {
        int32_t pid;
        const char* execPath;
        uint32_t uid;
    };
    const Case cases[] = {
        {860, "/private/var/A-real", ownUid_ + 1},          // the process table wins; another user
        {861, "/Applications/B.app/Contents/MacOS/B", ownUid_},  // the handle's path; unreadable uid
        {862, "", 0},                                        // no path anywhere
    };
    for (const Case& c : cases) {
        CachedCodeSignInfo info = inspect(c.pid);
        EXPECT_EQ(info.execPath, c.execPath) << c.pid;
        EXPECT_EQ(info.uid, c.uid) << c.pid;
    }
}

TEST_F(WatchdogSignature, VerdictIsCachedByPathAndRecomputedWhenThePidIsReused) {
    CachedCodeSignInfo first = inspect(kNotesPid);
    const uint64_t guests = queries("copyGuestWithPid");
    const uint64_t uids = queries("effectiveUserIdOfPid");
    CachedCodeSignInfo again = inspect(kNotesPid);
    EXPECT_EQ(queries("copyGuestWithPid"), guests);
    EXPECT_EQ(queries("effectiveUserIdOfPid"), uids);
    EXPECT_EQ(again.signingId, first.signingId);

    // The pid now runs another program.
    desktop_.removeProcessEverywhere(kNotesPid);
    putSignedApp(kNotesPid, "com.apple.dock", "com.apple.dock", true, std::nullopt,
                 "/System/Library/CoreServices/Dock.app/Contents/MacOS/Dock");
    CachedCodeSignInfo reused = inspect(kNotesPid);
    EXPECT_EQ(queries("copyGuestWithPid"), guests + 1);
    EXPECT_EQ(reused.execPath, "/System/Library/CoreServices/Dock.app/Contents/MacOS/Dock");
    EXPECT_TRUE(reused.isAppleAllowed);
    EXPECT_EQ(WatchdogTestAccess::codeSignCache(*manager_).at(kNotesPid).signingId, "com.apple.dock");
}

TEST_F(WatchdogSignature, AnchorRequirementIsCompiledOnceAndRetriedAfterAFailure) {
    desktop_.setRequirementCompilationFails(true);
    EXPECT_FALSE(inspect(kDockPid).isAppleAllowed);
    EXPECT_FALSE(WatchdogTestAccess::hasAnchorRequirement(*manager_));
    EXPECT_FALSE(inspect(kWindowServerPid, false).isAppleAllowed);
    EXPECT_EQ(queries("createRequirement"), 2u);

    desktop_.setRequirementCompilationFails(false);
    putSignedApp(870, std::nullopt, "com.apple.WindowManager", true);
    putSignedApp(871, std::nullopt, "com.apple.securityagent", true);
    EXPECT_TRUE(inspect(870).isAppleAllowed);
    EXPECT_TRUE(inspect(871).isAppleAllowed);
    EXPECT_EQ(queries("createRequirement"), 3u);
    EXPECT_TRUE(WatchdogTestAccess::hasAnchorRequirement(*manager_));

    // A failed verdict is cached like any other until the pid's path changes.
    EXPECT_FALSE(inspect(kDockPid).isAppleAllowed);

    // Identifiers outside the set never need the requirement.
    const uint64_t checks = queries("checkValidity");
    inspect(kNotesPid);
    EXPECT_EQ(queries("checkValidity"), checks);
}

// What a Mac shows over a full-screen exam window, by Apple's bundle identifiers: each is
// listed with its reason and spared only when Apple signed it.
TEST_F(WatchdogSignature, SystemInterfaceOverFullScreenWindowsIsSpared) {
    struct Case {
        const char* shows;
        const char* signingId;
    };
    const Case cases[] = {
        {"notification banners", "com.apple.notificationcenterui"},
        {"system alert dialogs", "com.apple.UserNotificationCenter"},
        {"Control Center", "com.apple.controlcenter"},
        {"the Dock and the application switcher", "com.apple.dock"},
        {"Dock extras", "com.apple.dock.extra"},
        {"Dock extras on Apple silicon", "com.apple.dock.external.extra.arm64"},
        {"menu bar extras", "com.apple.systemuiserver"},
        {"the input menu", "com.apple.TextInputMenuAgent"},
        {"the input-method switcher", "com.apple.TextInputSwitcher"},
        {"the accent menu", "com.apple.PressAndHold"},
        {"the input-mode indicator", "com.apple.CursorUIViewService"},
        {"Spotlight", "com.apple.Spotlight"},
        {"volume and brightness indicators", "com.apple.OSDUIHelper"},
        {"the lock screen", "com.apple.loginwindow"},
        {"the window server", "com.apple.WindowServer"},
        {"authentication dialogs", "com.apple.securityagent"},
        {"open confirmations", "com.apple.CoreServicesUIAgent"},
        {"open and save panels", "com.apple.appkit.xpc.openAndSavePanelService"},
        {"hosted system views", "com.apple.ViewBridgeAuxiliary"},
        {"Zoom", "com.apple.universalaccessd"},
        {"VoiceOver", "com.apple.VoiceOver"},
        {"Stage Manager", "com.apple.WindowManager"},
    };
    const auto listed = allowedAppleSystemComponents();
    EXPECT_EQ(listed.size(), std::size(cases)) << "a component spared without a case here";
    int32_t pid = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shows);
        const auto entry = std::find_if(listed.begin(), listed.end(),
                                        [&](const AllowedSystemComponent& a) { return a.signingId == std::string(c.signingId); });
        ASSERT_NE(entry, listed.end());
        EXPECT_GT(std::string(entry->reason).size(), 10u);
        putSignedApp(pid, c.signingId, c.signingId, true);
        EXPECT_TRUE(inspect(pid).isAppleAllowed);
        putSignedApp(pid + 100, c.signingId, c.signingId, false);
        EXPECT_FALSE(inspect(pid + 100).isAppleAllowed) << "not signed by Apple";
        putSignedApp(pid + 200, std::nullopt, std::string(c.signingId) + ".x", true);
        EXPECT_FALSE(inspect(pid + 200).isAppleAllowed) << "a longer identifier";
        ++pid;
    }
    EXPECT_EQ(defaultAllowedAppleSystemSigningIds().size(), listed.size()) << "an identifier listed twice";
}

}  // namespace
#endif

// What every platform backend must show, whichever system answers: the native backend of the
// build (Linux here, Apple's calls on a Mac) and the simulated desktop. A case that needs what
// a machine lacks (a window server, the Accessibility permission) skips and says why.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "attestation/key_material.h"
#include "platform/services.h"
#include "support/host_services.h"
#include "support/sidecar_process.h"
#ifdef KORVEN_WITH_SIMULATOR
#include "platform/sim/simulated_desktop.h"
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

enum class Backend { native, simulated };

// Another process the backend can be asked about.
struct OtherProcess {
    int32_t pid = 0;
    std::string executablePath;
};

class BackendContract : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        saved_ = platform::services();
        if (GetParam() == Backend::native) {
            testsupport::useHostServices();
        } else {
#ifdef KORVEN_WITH_SIMULATOR
            desktop_ = std::make_unique<platform::sim::SimulatedDesktop>();
            desktop_->install();
#endif
        }
    }

    void TearDown() override {
        child_.reset();
#ifdef KORVEN_WITH_SIMULATOR
        if (desktop_) platform::sim::SimulatedDesktop::restore(saved_);
#endif
    }

    const platform::Services& s() const { return platform::services(); }

    // Lets `ms` of uptime pass: real time for the native backend, the virtual clock otherwise.
    void passTime(int64_t ms) {
#ifdef KORVEN_WITH_SIMULATOR
        if (desktop_) {
            desktop_->advanceClock(ms);
            return;
        }
#endif
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    // A running process other than this one: a real child, or one on the simulated desktop.
    OtherProcess startOtherProcess() {
        const std::string path = fs::canonical(KORVEN_PROGRAMS_DIR "/echo_child").string();
#ifdef KORVEN_WITH_SIMULATOR
        if (desktop_) {
            platform::sim::ProcessSpec spec;
            spec.pid = kSimulatedPid;
            spec.executablePath = path;
            spec.effectiveUid = static_cast<uint32_t>(::geteuid());
            desktop_->putProcess(spec);
            return {kSimulatedPid, path};
        }
#endif
        child_ = testsupport::SidecarProcess::spawn(path, std::vector<std::string>{});
        EXPECT_NE(child_, nullptr);
        return {child_ ? static_cast<int32_t>(child_->pid()) : 0, path};
    }

    void endOtherProcess() {
#ifdef KORVEN_WITH_SIMULATOR
        if (desktop_) {
            desktop_->removeProcessEverywhere(kSimulatedPid);
            return;
        }
#endif
        ASSERT_NE(child_, nullptr);
        child_->closeStdin();
        ASSERT_EQ(child_->waitForExit(), 0);
    }

    // Arranges for tap creation to be refused; false when this machine cannot refuse it.
    bool arrangeRefusedTap() {
#ifdef KORVEN_WITH_SIMULATOR
        if (desktop_) {
            desktop_->setTapCreationRefused(true);
            return true;
        }
#endif
        return !s().accessibility->isProcessTrusted();
    }

    // Puts a window list on the simulated desktop as the window server types it.
    void showWindows() {
#ifdef KORVEN_WITH_SIMULATOR
        if (!desktop_) return;
        desktop_->setWindowList(json::parse(R"([
            {"kCGWindowOwnerPID": 500, "kCGWindowOwnerName": "Korven Exam", "kCGWindowNumber": 41,
             "kCGWindowLayer": 0, "kCGWindowSharingState": 1, "kCGWindowAlpha": 1.0,
             "kCGWindowStoreType": 1, "kCGWindowMemoryUsage": 1024, "kCGWindowIsOnscreen": true,
             "kCGWindowBounds": {"X": 0.0, "Y": 25.0, "Width": 1512.0, "Height": 957.0}},
            {"kCGWindowOwnerPID": 700, "kCGWindowNumber": 77, "kCGWindowLayer": 3,
             "kCGWindowSharingState": 0, "kCGWindowAlpha": 0.5, "kCGWindowStoreType": 1,
             "kCGWindowMemoryUsage": 2048,
             "kCGWindowBounds": {"X": 10.0, "Y": 10.0, "Width": 10.0, "Height": 10.0}}
        ])"));
        platform::sim::ApplicationSpec app;
        app.pid = 500;
        app.localizedName = "Korven Exam";
        desktop_->putApplication(app);
#endif
    }

    bool simulated() const { return GetParam() == Backend::simulated; }

    static constexpr int32_t kSimulatedPid = 4242;
    platform::Services saved_;
    std::unique_ptr<testsupport::SidecarProcess> child_;
#ifdef KORVEN_WITH_SIMULATOR
    std::unique_ptr<platform::sim::SimulatedDesktop> desktop_;
#endif
};

TEST_P(BackendContract, UptimeIsMonotonicNanosecondsAndWallTimeIsNow) {
    platform::Clock& clock = *s().clock;
    int64_t previous = clock.uptimeNanoseconds();
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = clock.uptimeNanoseconds();
        ASSERT_GE(now, previous);
        previous = now;
    }
    // 25 ms pass: a clock in micro- or milliseconds shows far less, one in a finer unit far more.
    const int64_t before = clock.uptimeNanoseconds();
    passTime(25);
    const int64_t elapsed = clock.uptimeNanoseconds() - before;
    EXPECT_GE(elapsed, 25'000'000);
    EXPECT_LT(elapsed, 60'000'000'000);

    const double expected =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(clock.secondsSince1970(), expected, 60.0);
}

TEST_P(BackendContract, OwnProcessIdsAndPathsAgree) {
    platform::ProcessServices& process = *s().process;
    EXPECT_EQ(process.currentPid(), static_cast<int32_t>(::getpid()));
    EXPECT_EQ(process.parentPid(), static_cast<int32_t>(::getppid()));
    EXPECT_EQ(process.realUserId(), static_cast<uint32_t>(::getuid()));

    const std::optional<std::string> own = process.ownExecutablePath();
    const std::optional<std::string> byPid = process.executablePathOfPid(process.currentPid(), 4096);
    ASSERT_TRUE(own.has_value());
    ASSERT_TRUE(byPid.has_value());
    // The two calls may spell the path differently; they name the same file.
    EXPECT_EQ(s().files->realPath(*own), s().files->realPath(*byPid));
    EXPECT_EQ(s().files->realPath(*own), fs::canonical(*own).string());
    // The buffer must hold the terminating NUL as well.
    EXPECT_EQ(process.executablePathOfPid(process.currentPid(), byPid->size()), std::nullopt);
    EXPECT_EQ(process.executablePathOfPid(process.currentPid(), byPid->size() + 1), byPid);

    EXPECT_TRUE(process.executablePathOfPid(process.parentPid(), 4096).has_value());
    EXPECT_EQ(process.effectiveUserIdOfPid(process.currentPid()), static_cast<uint32_t>(::geteuid()));
    EXPECT_FALSE(process.isTerminal(-1));
}

TEST_P(BackendContract, AnotherProcessByPidWhileItRunsAndAfter) {
    platform::ProcessServices& process = *s().process;
    const OtherProcess other = startOtherProcess();
    ASSERT_GT(other.pid, 0);
    EXPECT_EQ(process.executablePathOfPid(other.pid, 4096), other.executablePath);
    EXPECT_EQ(process.effectiveUserIdOfPid(other.pid), static_cast<uint32_t>(::geteuid()));
    EXPECT_EQ(process.sendSignal(other.pid, 0), 0);
    // An incarnation stays the same while the process runs and is not another process's.
    const std::optional<platform::ProcessIncarnation> incarnation = process.incarnationOfPid(other.pid);
    ASSERT_TRUE(incarnation.has_value());
    EXPECT_EQ(process.incarnationOfPid(other.pid), incarnation);
    EXPECT_NE(process.incarnationOfPid(process.currentPid()), incarnation);

    endOtherProcess();
    EXPECT_EQ(process.executablePathOfPid(other.pid, 4096), std::nullopt);
    EXPECT_EQ(process.effectiveUserIdOfPid(other.pid), std::nullopt);
    EXPECT_EQ(process.incarnationOfPid(other.pid), std::nullopt);
    EXPECT_EQ(process.sendSignal(other.pid, 0), -1);
    EXPECT_EQ(s().codeSigning->copyGuestWithPid(other.pid), nullptr);
    for (const int32_t impossible : {0, -1}) {
        EXPECT_EQ(process.executablePathOfPid(impossible, 4096), std::nullopt) << impossible;
        EXPECT_EQ(process.effectiveUserIdOfPid(impossible), std::nullopt) << impossible;
    }
}

TEST_P(BackendContract, SysctlValuesAsTheKernelGivesThem) {
    platform::Sysctl& sysctl = *s().sysctl;
    EXPECT_EQ(sysctl.valueByName("korven.contract.no_such_name"), std::nullopt);
    EXPECT_EQ(sysctl.valueByName(""), std::nullopt);
    // A 32-bit integer is four native-endian bytes; text ends in its one NUL.
    if (const std::optional<std::string> vmm = sysctl.valueByName("kern.hv_vmm_present")) {
        EXPECT_EQ(vmm->size(), 4u);
    }
    if (const std::optional<std::string> model = sysctl.valueByName("hw.model")) {
        ASSERT_FALSE(model->empty());
        EXPECT_EQ(model->back(), '\0');
        EXPECT_EQ(model->find('\0'), model->size() - 1);
    }
}

TEST_P(BackendContract, ARefusedTapIsNull) {
    if (!arrangeRefusedTap()) {
        GTEST_SKIP() << "the Accessibility permission is granted here, so the system does not refuse a tap";
    }
    platform::EventTapSpec spec;
    spec.eventsOfInterest = (1u << platform::cg::kEventKeyDown) | (1u << platform::cg::kEventKeyUp);
    EXPECT_EQ(s().eventTaps->createTap(spec, [](uint32_t, platform::EventRef* e) { return e; }), nullptr);
}

TEST_P(BackendContract, ACreatedTapEnablesAndIsInvalidated) {
    if (!s().accessibility->isProcessTrusted()) {
        GTEST_SKIP() << "needs the Accessibility permission, which this machine does not grant";
    }
    platform::EventTapSpec spec;
    spec.eventsOfInterest = 1u << platform::cg::kEventKeyDown;
    const auto tap = s().eventTaps->createTap(spec, [](uint32_t, platform::EventRef* e) { return e; });
    ASSERT_NE(tap, nullptr);
    const auto source = s().eventTaps->createRunLoopSource(*tap);
    ASSERT_NE(source, nullptr);
    s().eventTaps->addSourceToMainRunLoop(*source);
    tap->enable(true);
    EXPECT_TRUE(tap->isEnabled());
    tap->enable(false);
    EXPECT_FALSE(tap->isEnabled());
    s().eventTaps->removeSourceFromMainRunLoop(*source);
    tap->invalidate();
}

TEST_P(BackendContract, WindowListEntriesKeepTheWindowServersTypes) {
    showWindows();
    const std::optional<json> windows = s().windows->copyOnScreenWindowInfo();
    if (!windows) GTEST_SKIP() << "no window server here: the window list is \"nothing\"";
    ASSERT_TRUE(windows->is_array());
    for (const json& w : *windows) {
        ASSERT_TRUE(w.is_object()) << w;
        // The keys every description carries, with the types the window server gives them.
        for (const char* key : {"kCGWindowOwnerPID", "kCGWindowNumber", "kCGWindowLayer", "kCGWindowSharingState"}) {
            ASSERT_TRUE(w.contains(key)) << key << " in " << w;
            EXPECT_TRUE(w[key].is_number_integer()) << key << " in " << w;
        }
        ASSERT_TRUE(w.contains("kCGWindowAlpha")) << w;
        EXPECT_TRUE(w["kCGWindowAlpha"].is_number_float()) << w;
        ASSERT_TRUE(w.contains("kCGWindowBounds")) << w;
        for (const char* key : {"X", "Y", "Width", "Height"}) {
            EXPECT_TRUE(w["kCGWindowBounds"][key].is_number_float()) << key << " in " << w;
        }
        EXPECT_TRUE(platform::rectFromDictionary(w["kCGWindowBounds"]).has_value()) << w;
        // Optional keys keep their type when present.
        if (w.contains("kCGWindowOwnerName")) {
            EXPECT_TRUE(w["kCGWindowOwnerName"].is_string()) << w;
        }
        if (w.contains("kCGWindowIsOnscreen")) {
            EXPECT_TRUE(w["kCGWindowIsOnscreen"].is_boolean()) << w;
        }
    }
}

TEST_P(BackendContract, RunningApplicationsAreFoundAgainByPid) {
    showWindows();
    const auto apps = s().workspace->runningApplications();
    if (simulated()) {
        EXPECT_FALSE(apps.empty());
    }
    for (std::size_t i = 0; i < std::min<std::size_t>(apps.size(), 8); ++i) {
        const int32_t pid = apps[i]->processIdentifier();
        ASSERT_GT(pid, 0);
        const auto again = s().workspace->applicationWithPid(pid);
        ASSERT_NE(again, nullptr) << pid;
        EXPECT_EQ(again->processIdentifier(), pid);
        EXPECT_EQ(again->localizedName(), apps[i]->localizedName());
    }
    EXPECT_NE(s().codeSigning->createRequirement("anchor apple"), nullptr);
}

TEST_P(BackendContract, DisplayListsHoldTogether) {
    platform::Displays& displays = *s().displays;
    const std::vector<uint32_t> online = displays.onlineDisplays(16);
    const std::vector<uint32_t> active = displays.activeDisplays(16);
    EXPECT_LE(online.size(), 16u);
    EXPECT_LE(displays.onlineDisplays(1).size(), 1u);
    EXPECT_TRUE(displays.onlineDisplays(0).empty());
    for (const uint32_t id : active) {
        EXPECT_NE(std::find(online.begin(), online.end(), id), online.end()) << "active display " << id;
    }
    for (const uint32_t id : online) {
        const uint32_t mirrored = displays.mirrorsDisplay(id);
        if (mirrored != 0) {
            EXPECT_NE(std::find(online.begin(), online.end(), mirrored), online.end()) << id;
        }
        const platform::Rect bounds = displays.bounds(id);
        EXPECT_GE(bounds.widthOrZero(), 0) << id;
        EXPECT_GE(bounds.heightOrZero(), 0) << id;
    }
}

TEST_P(BackendContract, LauncherCapturesStandardOutputWhateverTheExitStatus) {
    platform::ProcessLauncher& launcher = *s().launcher;
    const std::string tool = KORVEN_PROGRAMS_DIR "/attestation_noisy_tool";
    struct Case {
        const char* name;
        std::string executable;
        std::vector<std::string> args;
        std::optional<std::string> output;
    };
    const Case cases[] = {
        {"output of a failing program, arguments verbatim, standard error left out", tool,
         {"4096", "echo", "3", "a b", "$HOME"}, std::string("a b\n$HOME\n")},
        {"bytes as written, valid UTF-8 or not", tool, {"0", "invalid", "0"}, std::string("ok\xff\xfe")},
        // The child's standard input is not the caller's: a reader of it sees its end at once.
        {"standard input at its end", KORVEN_PROGRAMS_DIR "/echo_child", {}, std::string()},
        {"missing program", tool + "-missing", {}, std::nullopt},
        {"relative path", "attestation_noisy_tool", {"0", "echo", "0", "x"}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(launcher.runCapturingOutput(c.executable, c.args), c.output) << c.name;
}

TEST_P(BackendContract, FilesReadWholeAndKeepTheirModificationTime) {
    platform::FileSystem& files = *s().files;
    testsupport::TempDir tmp;
    const std::optional<std::string> root = files.realPath(tmp.path());
    ASSERT_TRUE(root.has_value());
    fs::create_directories(*root + "/real/sub");
    const std::string file = *root + "/real/sub/file.bin";
    testsupport::writeFileBytes(file, std::string("ab\0cd\n", 6));
    fs::create_directory_symlink(*root + "/real", *root + "/link");
    const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    const std::optional<platform::FileAttributes> attributes = files.attributes(*root + "/link/sub/file.bin");
    ASSERT_TRUE(attributes.has_value());
    EXPECT_EQ(attributes->modificationTime, 1'700'000'000.25);
    EXPECT_EQ(attributes->size, 6u);
    EXPECT_EQ(files.attributes(*root + "/missing"), std::nullopt);

    EXPECT_EQ(files.readWholeFile(*root + "/link/sub/file.bin"), std::string("ab\0cd\n", 6));
    EXPECT_EQ(files.readWholeFile(*root + "/real/sub"), std::nullopt);
    EXPECT_EQ(files.readWholeFile(*root + "/missing"), std::nullopt);
    auto reader = files.openForReading(file);
    ASSERT_NE(reader, nullptr);
    unsigned char buffer[4];
    EXPECT_EQ(reader->read(buffer, sizeof buffer), 4);
    EXPECT_EQ(reader->read(buffer, sizeof buffer), 2);
    EXPECT_EQ(reader->read(buffer, sizeof buffer), 0);

    EXPECT_TRUE(files.exists(*root + "/link/sub"));
    EXPECT_FALSE(files.exists(*root + "/missing"));
    EXPECT_EQ(files.realPath(*root + "/link/sub/../sub/file.bin"), file);
    EXPECT_EQ(files.resolveSymlinks(*root + "/link/sub/missing/more"), *root + "/real/sub/missing/more");
}

TEST_P(BackendContract, EnvironmentAndNames) {
    ASSERT_EQ(::setenv("KORVEN_CONTRACT_PROBE", "a b=c", 1), 0);
    EXPECT_EQ(s().environment->get("KORVEN_CONTRACT_PROBE"), "a b=c");
    ASSERT_EQ(::unsetenv("KORVEN_CONTRACT_PROBE"), 0);
    EXPECT_EQ(s().environment->get("KORVEN_CONTRACT_PROBE"), std::nullopt);

    EXPECT_FALSE(s().host->hostName().empty());
    EXPECT_FALSE(s().host->userName().empty());
}

// Clearing the pasteboard: what was copied is gone and the desktop knows it was asked. Linux
// has no pasteboard of its own and says so.
TEST_P(BackendContract, ClearingThePasteboardEmptiesItWhereThereIsOne) {
#ifdef KORVEN_WITH_SIMULATOR
    if (desktop_) {
        desktop_->setPasteboardText(std::string("copied answer"));
        const int64_t before = desktop_->pasteboardChangeCount();
        EXPECT_TRUE(s().pasteboard->clearContents());
        EXPECT_EQ(desktop_->pasteboardText(), std::nullopt);
        EXPECT_GT(desktop_->pasteboardChangeCount(), before);
        const auto actions = desktop_->actions();
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0].kind, "pasteboard_cleared");
        return;
    }
#endif
#ifdef __APPLE__
    GTEST_SKIP() << "clearing the real pasteboard would throw away what the user copied";
#else
    EXPECT_FALSE(s().pasteboard->clearContents());
#endif
}

std::string hexOf(const platform::Sha256Digest& digest) { return AsarAttestation::lowercaseHex(digest.data(), digest.size()); }

// FIPS 180-2 appendix B and the NIST example values, fed whole and in uneven pieces (a piece
// boundary inside and on the 64-byte block).
TEST_P(BackendContract, Sha256GivesTheFips180Digests) {
    struct Case {
        const char* what;
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"a million times a", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        auto whole = s().crypto->sha256();
        ASSERT_NE(whole, nullptr);
        whole->update(c.message.data(), c.message.size());
        const auto digest = whole->finish();
        ASSERT_TRUE(digest) << c.what;
        EXPECT_EQ(hexOf(*digest), c.digest) << c.what;

        auto pieces = s().crypto->sha256();
        ASSERT_NE(pieces, nullptr);
        const std::size_t sizes[] = {1, 63, 64, 65, 0, 4096};
        for (std::size_t at = 0, i = 0; at < c.message.size(); ++i) {
            const std::size_t n = std::min(sizes[i % std::size(sizes)], c.message.size() - at);
            pieces->update(c.message.data() + at, n);
            at += n;
        }
        const auto pieced = pieces->finish();
        ASSERT_TRUE(pieced) << c.what;
        EXPECT_EQ(hexOf(*pieced), c.digest) << c.what << " in pieces";
    }
}

// RFC 4231 test cases 1-4, 6 and 7 (5 is a truncated MAC), and the empty key, which HMAC
// pads with zeros like any short key.
TEST_P(BackendContract, HmacSha256GivesTheRfc4231Macs) {
    struct Case {
        const char* what;
        std::string key;
        std::string message;
        const char* mac;
    };
    const std::string key4 = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19";
    const Case cases[] = {
        {"case 1", std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 7", std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        const auto mac = s().crypto->hmacSha256(c.key, c.message);
        ASSERT_TRUE(mac) << c.what;
        EXPECT_EQ(hexOf(*mac), c.mac) << c.what;
    }
    const auto empty = s().crypto->hmacSha256("", "msg");
    const auto zeros = s().crypto->hmacSha256(std::string(64, '\0'), "msg");
    ASSERT_TRUE(empty && zeros);
    EXPECT_EQ(*empty, *zeros);
}

TEST_P(BackendContract, RandomComparisonAndWipingPrimitives) {
    unsigned char a[32] = {};
    unsigned char b[32] = {};
    ASSERT_TRUE(s().crypto->randomBytes(a, sizeof a));
    ASSERT_TRUE(s().crypto->randomBytes(b, sizeof b));
    EXPECT_TRUE(s().crypto->randomBytes(nullptr, 0));
    // 2^-256 odds of a false failure.
    EXPECT_FALSE(std::equal(std::begin(a), std::end(a), std::begin(b)));

    struct Case {
        std::string x;
        std::string y;
        bool equal;
    };
    const Case cases[] = {
        {"signature", "signature", true}, {"signature", "Signature", false}, {"signature", "signaturE", false},
        {"", "", true},                   {std::string(64, '\0'), std::string(64, '\0'), true},
    };
    for (const Case& c : cases) EXPECT_EQ(s().crypto->equalInConstantTime(c.x.data(), c.y.data(), c.x.size()), c.equal) << c.x;

    s().crypto->wipe(a, sizeof a);
    EXPECT_TRUE(std::all_of(std::begin(a), std::end(a), [](unsigned char byte) { return byte == 0; }));
}

std::vector<Backend> backends() {
#ifdef KORVEN_WITH_SIMULATOR
    return {Backend::native, Backend::simulated};
#else
    return {Backend::native};
#endif
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendContract, ::testing::ValuesIn(backends()),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param == Backend::native ? "Native" : "SimulatedDesktop";
                         });

}  // namespace

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ipc/environment_classification.h"
#include "platform/linux/linux_backends.h"
#include "platform/posix/posix_backends.h"
#include "platform/process.h"
#include "support/host_services.h"
#include "support/sidecar_process.h"

namespace {

namespace fs = std::filesystem;

std::string ownExeByLink() { return fs::read_symlink("/proc/self/exe").string(); }

TEST(HostProcessBackend, ExecutablePathsAndTheBufferSize) {
    platform::ProcessServices& process = platform::linuxos::process();
    const std::string exe = ownExeByLink();
    EXPECT_EQ(process.ownExecutablePath(), exe);
    // Another process's path: the buffer needs room for the path and its terminating NUL.
    EXPECT_EQ(process.executablePathOfPid(static_cast<int32_t>(::getpid()), exe.size() + 1), exe);
    EXPECT_EQ(process.executablePathOfPid(static_cast<int32_t>(::getpid()), exe.size()), std::nullopt);
}

// The kernel keeps naming a deleted executable (with " (deleted)" appended): that is no path.
TEST(HostProcessBackend, ADeletedExecutableHasNoPath) {
    testsupport::TempDir tmp;
    const std::string copy = tmp.copyExecutable(KORVEN_PROGRAMS_DIR "/echo_child", "bin/bash");
    auto child = testsupport::SidecarProcess::spawn(copy, std::vector<std::string>{});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->writeLine("up"));
    ASSERT_EQ(child->readLine(), "up");
    EXPECT_EQ(getProcessExecutablePath(child->pid()), fs::canonical(copy).string());
    fs::remove(copy);
    EXPECT_EQ(getProcessExecutablePath(child->pid()), std::nullopt);
    child->closeStdin();
    EXPECT_EQ(child->waitForExit(), 0);
}

TEST(HostProcessBackend, OtherProcessesByPid) {
    testsupport::useHostServices();
    platform::ProcessServices& process = platform::linuxos::process();
    EXPECT_EQ(process.currentPid(), static_cast<int32_t>(::getpid()));
    EXPECT_EQ(process.parentPid(), static_cast<int32_t>(::getppid()));
    EXPECT_EQ(process.realUserId(), static_cast<uint32_t>(::getuid()));
    EXPECT_EQ(process.effectiveUserIdOfPid(process.currentPid()), static_cast<uint32_t>(::geteuid()));

    // A child's executable is read from its pid; gone or impossible pids have none.
    auto child = testsupport::SidecarProcess::spawn(KORVEN_PROGRAMS_DIR "/echo_child", std::vector<std::string>{});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(getProcessExecutablePath(child->pid()), fs::canonical(KORVEN_PROGRAMS_DIR "/echo_child").string());
    EXPECT_EQ(process.sendSignal(child->pid(), 0), 0);
    child->closeStdin();
    ASSERT_EQ(child->waitForExit(), 0);
    EXPECT_EQ(getProcessExecutablePath(child->pid()), std::nullopt);
    EXPECT_EQ(process.effectiveUserIdOfPid(child->pid()), std::nullopt);
    EXPECT_EQ(process.sendSignal(child->pid(), 0), -1);
    EXPECT_EQ(getProcessExecutablePath(0), std::nullopt);
    EXPECT_EQ(getProcessExecutablePath(-1), std::nullopt);
    EXPECT_EQ(process.effectiveUserIdOfPid(0), std::nullopt);
}

TEST(HostProcessBackend, ExecutablePathOfThisProgram) {
    testsupport::useHostServices();
    EXPECT_EQ(AsarAttestation::getExecutablePath(), fs::canonical("/proc/self/exe").string());
}

TEST(ProcessArguments, WholeArgumentsOnly) {
    const std::vector<std::string> saved = platform::processArguments();
    platform::setProcessArguments({"prog", "--dev-mode", "--electron-ipc=1"});
    EXPECT_TRUE(platform::processArgumentsContain("--dev-mode"));
    EXPECT_TRUE(platform::processArgumentsContain("prog"));
    EXPECT_FALSE(platform::processArgumentsContain("--electron-ipc"));
    EXPECT_FALSE(platform::processArgumentsContain("--dev"));
    EXPECT_FALSE(platform::processArgumentsContain(nullptr));
    EXPECT_EQ(platform::processArguments().size(), 3u);
    platform::setProcessArguments(saved);
}

class HostFilesBackend : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        root = fs::canonical(tmp.path()).string();
        fs::create_directories(root + "/real/sub");
        std::ofstream(root + "/real/sub/file.bin", std::ios::binary) << std::string("ab\0cd\n", 6);
        fs::create_directory_symlink(root + "/real", root + "/link");
        fs::create_symlink(root + "/nowhere", root + "/dangling");
    }
    testsupport::TempDir tmp;
    std::string root;
    platform::FileSystem& files = platform::posix::files();
};

TEST_F(HostFilesBackend, ResolvesTheExistingPrefixAndKeepsTheRest) {
    EXPECT_EQ(files.resolveSymlinks(root + "/link/sub/file.bin"), root + "/real/sub/file.bin");
    EXPECT_EQ(files.resolveSymlinks(root + "/link/sub/missing/more"), root + "/real/sub/missing/more");
    EXPECT_EQ(files.resolveSymlinks(root + "/link/sub/file.bin/below"), root + "/real/sub/file.bin/below");
    EXPECT_EQ(files.resolveSymlinks("/no-such-root-korven/x"), "/no-such-root-korven/x");
    EXPECT_EQ(files.realPath(root + "/link/sub/../sub/file.bin"), root + "/real/sub/file.bin");
    EXPECT_EQ(files.realPath(root + "/link/sub/missing"), std::nullopt);
    EXPECT_EQ(files.realPath(root + "/dangling"), std::nullopt);
}

TEST_F(HostFilesBackend, ExistenceAttributesAndContents) {
    EXPECT_TRUE(files.exists(root + "/link/sub/file.bin"));
    EXPECT_TRUE(files.exists(root + "/link/sub"));
    EXPECT_FALSE(files.exists(root + "/dangling"));
    EXPECT_FALSE(files.exists(""));

    const auto attributes = files.attributes(root + "/real/sub/file.bin");
    ASSERT_TRUE(attributes.has_value());
    EXPECT_EQ(attributes->size, 6u);
    struct stat info {};
    ASSERT_EQ(::stat((root + "/real/sub/file.bin").c_str(), &info), 0);
    EXPECT_EQ(static_cast<int64_t>(*attributes->modificationTime), static_cast<int64_t>(info.st_mtim.tv_sec));
    EXPECT_EQ(files.attributes(root + "/missing"), std::nullopt);

    EXPECT_EQ(files.readWholeFile(root + "/link/sub/file.bin"), std::string("ab\0cd\n", 6));
    EXPECT_EQ(files.readWholeFile(root + "/missing"), std::nullopt);
    EXPECT_EQ(files.readWholeFile(root + "/real/sub"), std::nullopt);
    EXPECT_EQ(files.openForReading(root + "/missing"), nullptr);

    auto reader = files.openForReading(root + "/real/sub/file.bin");
    ASSERT_NE(reader, nullptr);
    unsigned char buffer[4];
    EXPECT_EQ(reader->read(buffer, sizeof buffer), 4);
    EXPECT_EQ(reader->read(buffer, sizeof buffer), 2);
    EXPECT_EQ(reader->read(buffer, sizeof buffer), 0);
}

TEST(HostServices, EveryServiceInstalledAndLinuxAnswersHonestly) {
    const platform::Services services = platform::nativeServices();
    const void* const all[] = {services.clock,    services.accessibility, services.process,  services.files,
                               services.environment, services.host,       services.sysctl,   services.ioRegistry,
                               services.launcher, services.eventTaps,     services.windows,  services.workspace,
                               services.codeSigning, services.displays};
    for (const void* service : all) EXPECT_NE(service, nullptr);

    EXPECT_FALSE(services.accessibility->isProcessTrusted());
    EXPECT_FALSE(services.accessibility->isProcessTrustedWithPrompt());
    EXPECT_EQ(services.eventTaps->createTap({}, nullptr), nullptr);
    EXPECT_EQ(services.windows->copyOnScreenWindowInfo(), std::nullopt);
    EXPECT_TRUE(services.workspace->runningApplications().empty());
    EXPECT_EQ(services.workspace->applicationWithPid(static_cast<int32_t>(::getpid())), nullptr);
    EXPECT_EQ(services.codeSigning->copyGuestWithPid(static_cast<int32_t>(::getpid())), nullptr);

    const int64_t before = services.clock->uptimeNanoseconds();
    EXPECT_GE(services.clock->uptimeNanoseconds(), before);
    EXPECT_GT(services.clock->secondsSince1970(), 1.6e9);
}

}  // namespace

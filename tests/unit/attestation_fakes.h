#pragma once
// In-process stand-ins for the platform services the attestation code reads, so a test
// controls the clock, the environment, the process identity and the host identity, and can
// see every file the code opens.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/dispatch.h"
#include "platform/services.h"

namespace attestation_test {

class FakeClock final : public platform::Clock {
public:
    std::atomic<double> seconds{1'700'000'000.25};
    int64_t uptimeNanoseconds() override { return 0; }
    double secondsSince1970() override { return seconds.load(); }
};

class FakeEnvironment final : public platform::Environment {
public:
    std::map<std::string, std::string> values;
    std::optional<std::string> get(const std::string& name) override {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};

class FakeProcess final : public platform::ProcessServices {
public:
    int32_t pid = 512;
    int32_t ppid = 400;
    std::string ownPath;                     // what _NSGetExecutablePath gives
    std::optional<std::string> parentPath;   // what proc_pidpath gives for ppid
    bool stdoutIsTerminal = false;
    bool exitForReal = false;  // death tests: end the process with the status
    int32_t currentPid() override { return pid; }
    int32_t parentPid() override { return ppid; }
    uint32_t realUserId() override { return 501; }
    std::optional<std::string> ownExecutablePath(std::size_t) override { return ownPath; }
    std::optional<std::string> executablePathOfPid(int32_t p, std::size_t) override {
        if (p == ppid) return parentPath;
        if (p == pid) return ownPath;
        return std::nullopt;
    }
    std::optional<uint32_t> effectiveUserIdOfPid(int32_t) override { return 501; }
    int sendSignal(int32_t, int) override { return -1; }
    bool isTerminal(int fd) override { return fd == 1 && stdoutIsTerminal; }
    void denyDebuggerAttachment() override {}
    void exitProcess(int status) override {
        if (exitForReal) std::_Exit(status);
        std::abort();  // nothing but the self-test mode may end the process
    }
};

class FakeHost final : public platform::HostIdentity {
public:
    std::optional<std::string> computer;
    std::string host = "build-host";
    std::string user = "alice";
    std::optional<std::string> computerName() override { return computer; }
    std::string hostName() override { return host; }
    std::string userName() override { return user; }
};

class FakeIoRegistry final : public platform::IoRegistry {
public:
    std::optional<std::string> text;
    std::atomic<int> calls{0};
    std::optional<std::string> platformExpertDeviceText() override {
        ++calls;
        return text;
    }
};

// Real files, with a record of what was opened and read.
class RecordingFiles final : public platform::FileSystem {
public:
    std::mutex lock;
    std::multiset<std::string> opened;
    std::multiset<std::string> wholeReads;
    std::optional<std::string> currentDir;
    bool reportModificationTime = true;
    std::function<void(const std::string&)> onOpen;  // runs before each open
    std::optional<long> failReadsAfter;              // readers report an error past this many bytes

    std::size_t openCount(const std::string& path) {
        std::lock_guard<std::mutex> guard(lock);
        return opened.count(path);
    }
    std::size_t wholeReadCount(const std::string& path) {
        std::lock_guard<std::mutex> guard(lock);
        return wholeReads.count(path);
    }

    bool exists(const std::string& path) override {
        std::error_code ec;
        return !path.empty() && std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
               !ec;
    }
    std::optional<std::string> realPath(const std::string& path) override {
        std::error_code ec;
        auto p = std::filesystem::canonical(path, ec);
        if (ec) return std::nullopt;
        return p.string();
    }
    std::string resolveSymlinks(const std::string& path) override {
        std::error_code ec;
        auto p = std::filesystem::weakly_canonical(path, ec);
        return ec ? path : p.string();
    }
    std::optional<std::string> currentDirectory() override { return currentDir; }
    std::optional<platform::FileAttributes> attributes(const std::string& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        platform::FileAttributes a;
        if (reportModificationTime) {
            a.modificationTime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        }
        a.size = static_cast<uint64_t>(st.st_size);
        return a;
    }
    std::unique_ptr<platform::FileReader> openForReading(const std::string& path) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            opened.insert(path);
        }
        if (onOpen) onOpen(path);
        auto stream = std::make_unique<std::ifstream>(path, std::ios::binary);
        if (!*stream || std::filesystem::is_directory(path)) return nullptr;
        return std::make_unique<Reader>(std::move(stream), failReadsAfter);
    }
    std::optional<std::string> readWholeFile(const std::string& path) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            wholeReads.insert(path);
        }
        std::ifstream in(path, std::ios::binary);
        if (!in || std::filesystem::is_directory(path)) return std::nullopt;
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    class Reader final : public platform::FileReader {
    public:
        Reader(std::unique_ptr<std::ifstream> in, std::optional<long> failAfter)
            : in_(std::move(in)), failAfter_(failAfter) {}
        long read(unsigned char* buffer, std::size_t capacity) override {
            if (failAfter_ && delivered_ >= *failAfter_) return -1;
            in_->read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(capacity));
            delivered_ += static_cast<long>(in_->gcount());
            return static_cast<long>(in_->gcount());
        }

    private:
        std::unique_ptr<std::ifstream> in_;
        std::optional<long> failAfter_;
        long delivered_ = 0;
    };
};

}  // namespace attestation_test

#include <gtest/gtest.h>
#include <stdlib.h>

#include "attestation/asar_hash.h"
#include "attestation/device_identity.h"
#include "attestation/key_material.h"

namespace attestation_test {

inline void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// Installs the fakes over a temporary directory tree and empties every attestation cache.
// By default the sidecar runs from a development checkout with --dev-mode:
//   <root>/checkout/out/bin/KorvenLockdownMac, parent /usr/bin/node, current dir <root>/cwd.
class AttestationFixture : public ::testing::Test {
protected:
    std::filesystem::path root;
    FakeClock clock;
    FakeEnvironment environment;
    FakeProcess process;
    FakeHost host;
    FakeIoRegistry ioRegistry;
    RecordingFiles files;

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "korven-attest-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        savedServices_ = platform::services();
        savedArguments_ = platform::processArguments();

        platform::Services s = savedServices_.clock ? savedServices_ : platform::hostServices();
        s.clock = &clock;
        s.environment = &environment;
        s.process = &process;
        s.host = &host;
        s.ioRegistry = &ioRegistry;
        s.files = &files;
        // Manual timer firing while the fakes are installed: the timer thread then never reads
        // the fake clock, which dies with the fixture.
        platform::dispatch::setManualTimerFiring(true);
        platform::install(s);

        std::filesystem::create_directories(root / "cwd");
        files.currentDir = (root / "cwd").string();
        useDevelopmentLayout(true);
        resetCaches();
    }

    void TearDown() override {
        resetCaches();
        platform::install(savedServices_);
        platform::dispatch::setManualTimerFiring(false);
        platform::setProcessArguments(savedArguments_);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    static void resetCaches() {
        AsarAttestation::invalidateAsarCache();
        AsarAttestation::testSupport::resetSidecarHashCache();
        AsarAttestation::testSupport::resetDeviceIdCache();
        AsarAttestation::testSupport::resetDerivedKeyCache();
    }

    std::string sidecarPath() const { return process.ownPath; }

    // A development checkout; `devMode` adds --dev-mode to the arguments.
    void useDevelopmentLayout(bool devMode) {
        process.ownPath = (root / "checkout/out/bin/KorvenLockdownMac").string();
        writeFile(process.ownPath, "sidecar executable bytes");
        process.parentPath = "/usr/bin/node";
        std::vector<std::string> args{process.ownPath, "--electron-ipc"};
        if (devMode) args.push_back("--dev-mode");
        platform::setProcessArguments(args);
    }

    // Host and sidecar inside one application bundle; --dev-mode given (and to be ignored).
    void usePackagedLayout() {
        process.ownPath = (root / "Exam.app/Contents/Resources/bin/KorvenLockdownMac").string();
        writeFile(process.ownPath, "packaged sidecar bytes");
        process.parentPath = (root / "Exam.app/Contents/MacOS/Electron").string();
        writeFile(*process.parentPath, "host");
        platform::setProcessArguments({process.ownPath, "--electron-ipc", "--dev-mode"});
    }

private:
    platform::Services savedServices_;
    std::vector<std::string> savedArguments_;
};

}  // namespace attestation_test

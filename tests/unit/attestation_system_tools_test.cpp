// runCommand over the host launcher, and the sysctl helpers on a simulated Mac.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "inspect/system_tools.h"
#include "platform/services.h"
#ifdef KORVEN_WITH_SIMULATOR
#include "platform/sim/simulated_desktop.h"
#endif

namespace {

class AttestationSystemTools : public ::testing::Test {
protected:
    platform::Services saved;
    const std::string tool = std::string(KORVEN_PROGRAMS_DIR) + "/attestation_noisy_tool";

    void SetUp() override {
        saved = platform::services();
        platform::Services s = saved;
        s.launcher = platform::nativeServices().launcher;
        platform::install(s);
    }
    void TearDown() override { platform::install(saved); }
};

TEST_F(AttestationSystemTools, RunCommandCapturesStandardOutputOnly) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> output;
    };
    const Case cases[] = {
        {"arguments reach the program verbatim, no shell",
         {"0", "echo", "0", "$HOME; echo hi", "a b", "\"q\""},
         std::string("$HOME; echo hi\na b\n\"q\"\n")},
        {"exit status is not looked at", {"0", "echo", "3", "still"}, std::string("still\n")},
        {"no output", {"0", "echo", "0"}, std::string()},
        {"invalid UTF-8 is absent", {"0", "invalid", "0"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(runCommand(tool, c.args), c.output) << c.name;
    EXPECT_EQ(runCommand(tool + "-missing", {}), std::nullopt);
    EXPECT_EQ(runCommand("/", {}), std::nullopt);
}

TEST_F(AttestationSystemTools, AMegabyteOnStandardErrorDoesNotBlockTheChild) {
    // With standard error on a pipe that nobody reads, the child would block after the
    // first pipe buffer and the read of standard output would never end.
    EXPECT_EQ(runCommand(tool, {"1048576", "echo", "0", "done"}), "done\n");
    const auto big = runCommand(tool, {"1048576", "big", "0"});
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->size(), 1u << 20);
    EXPECT_EQ(big->find_first_not_of('o'), std::string::npos);
}

#ifdef KORVEN_WITH_SIMULATOR
TEST(AttestationSysctl, HelpersReadTheRawValues) {
    platform::sim::SimulatedDesktop desktop;
    const platform::Services saved = platform::services();
    desktop.install();
    auto bytes = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
    desktop.clearSysctl();
    const std::map<std::string, std::string> values = {
        {"hw.model", "ExampleMac20,1"},
        {"machdep.cpu.brand_string", std::string(" Example CPU @ 3.0GHz \n\0junk", 29)},
        {"kern.empty", ""},
        {"kern.hv_vmm_present", bytes(1)},
        {"kern.negative", bytes(-7)},
        {"kern.short", std::string("\x05", 1)},
        {"kern.wide", std::string(8, '\x01')},
    };
    for (const auto& [name, value] : values) desktop.setSysctlBytes(name, value);
    struct TextCase {
        const char* name;
        const char* value;
    };
    const TextCase texts[] = {{"hw.model", "ExampleMac20,1"},
                              {"machdep.cpu.brand_string", "Example CPU @ 3.0GHz"},
                              {"kern.empty", ""},
                              {"kern.unknown", ""}};
    for (const auto& c : texts) EXPECT_EQ(sysctlString(c.name), c.value) << c.name;
    struct IntCase {
        const char* name;
        int32_t value;
    };
    const IntCase ints[] = {{"kern.hv_vmm_present", 1}, {"kern.negative", -7}, {"kern.short", 5},
                            {"kern.wide", 0},           {"kern.unknown", 0}};
    for (const auto& c : ints) EXPECT_EQ(sysctlInt(c.name), c.value) << c.name;
    platform::sim::SimulatedDesktop::restore(saved);
}
#endif  // KORVEN_WITH_SIMULATOR

}  // namespace

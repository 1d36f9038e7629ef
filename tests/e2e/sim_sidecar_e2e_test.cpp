// The sidecar binary on a simulated desktop: started as its host starts it, with a scenario
// file and a control socket in its environment.
#ifdef KORVEN_WITH_SIMULATOR
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sidecar_process.h"
#include "support/sim_control_client.h"

namespace {

using nlohmann::json;
using testsupport::SidecarProcess;
using testsupport::TempDir;

const std::string kSidecar = KORVEN_SIDECAR_PATH;

// Untrusted, three online displays, a virtual machine's model name.
const char* kScenario = R"({
  "accessibility": {"trusted": false},
  "clock": {"uptimeMs": 1000},
  "displays": [{"id": 1, "builtin": true}, {"id": 2}, {"id": 3}],
  "sysctl": {"hw.model": "VirtualMac2,1", "kern.hv_vmm_present": 1},
  "applications": [{"pid": 700, "localizedName": "Overlay"}]
})";

std::string writeFile(const TempDir& dir, const std::string& name, const std::string& content) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path) << content;
    return path;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

json parse(const std::optional<std::string>& line) {
    if (!line) return json();
    json v = json::parse(*line, nullptr, false);
    return v.is_discarded() ? json() : v;
}


SidecarProcess::Options simulated(const std::string& scenario, const std::string& socket,
                                  std::vector<std::string> args) {
    SidecarProcess::Options o;
    o.args = std::move(args);
    o.env["KORVEN_SIM_SCENARIO"] = scenario;
    o.env["KORVEN_SIM_CONTROL"] = socket;
    return o;
}

TEST(SimSidecarE2E, TheSidecarRunsOnTheScenarioAndTheChannelDrivesIt) {
    TempDir dir;
    const std::string socket = dir.path() + "/control.sock";
    auto child = SidecarProcess::spawn(
        kSidecar, simulated(writeFile(dir, "s.json", kScenario), socket, {"--electron-ipc", "--dev-mode"}));
    ASSERT_NE(child, nullptr);

    const json ready = parse(child->readLine());
    ASSERT_EQ(ready.value("event", ""), "ready") << child->standardError();
    EXPECT_EQ(ready["trusted"], false) << "the scenario's accessibility answers";

    testsupport::SimControlClient control(socket);
    ASSERT_TRUE(control.connected());
    // Garbage on the channel gets error replies; the sidecar and the channel carry on.
    for (const char* junk : {"}{", "[1,2]", "{\"op\":\"warp\"}", "{\"op\":\"key\",\"keyCode\":\"x\"}"}) {
        const json reply = control.requestLine(junk);
        EXPECT_EQ(reply["ok"], false) << junk;
        EXPECT_TRUE(reply["error"].is_string()) << junk;
    }
    EXPECT_EQ(control.requestLine(R"({"op":"ping","id":"a"})"), (json{{"ok", true}, {"op", "ping"}, {"id", "a"}}));

    child->writeLine(R"({"action":"check_accessibility","prompt":true})");
    json reply = parse(child->readLine());
    EXPECT_EQ(reply.value("event", ""), "accessibility_status");
    EXPECT_EQ(reply["trusted"], false);

    // The desktop changes while the sidecar runs.
    ASSERT_EQ(control.requestLine(R"({"op":"set","desktop":{"accessibility":{"trusted":true}}})")["ok"], true);
    child->writeLine(R"({"action":"check_accessibility"})");
    reply = parse(child->readLine());
    EXPECT_EQ(reply["trusted"], true);

    child->writeLine(R"({"action":"check_displays"})");
    reply = parse(child->readLine());
    EXPECT_EQ(reply.value("event", ""), "display_status");
    EXPECT_EQ(reply["onlineCount"], 3);
    EXPECT_EQ(reply["ok"], false);

    // No tap is installed, so a key reaches nobody; the clock moves and reports where it is.
    EXPECT_EQ(control.requestLine(R"({"op":"press","keyCode":48,"flags":["cmd"]})")["result"], "no_tap");
    EXPECT_EQ(control.requestLine(R"({"op":"advance_clock","ms":250})")["uptimeMs"], 1250);

    const json actions = control.requestLine(R"({"op":"actions","clear":true})");
    EXPECT_EQ(actions["actions"], json::parse(R"([{"action":"prompt_requested","trusted":false}])"));
    EXPECT_EQ(control.requestLine(R"({"op":"actions"})")["actions"], json::array());

    child->writeLine(R"({"action":"ping"})");
    EXPECT_EQ(parse(child->readLine()).value("event", ""), "pong");
    child->writeLine(R"({"action":"stop"})");
    EXPECT_EQ(parse(child->readLine()).value("event", ""), "shutdown");
    EXPECT_EQ(child->waitForExit(), 0);
    EXPECT_EQ(child->standardError(), "");
}

// The next line must be the pong of a ping written now: nothing else is pending.
void expectNothingPending(SidecarProcess& child) {
    child.writeLine(R"({"action":"ping"})");
    const json line = parse(child.readLine());
    EXPECT_EQ(line.value("event", ""), "pong") << line.dump();
}

TEST(SimSidecarE2E, LockdownBlocksKeysAndOverlaysOnTheDemoDesktop) {
    TempDir dir;
    const std::string socket = dir.path() + "/control.sock";
    auto child = SidecarProcess::spawn(
        kSidecar, simulated(KORVEN_SOURCE_DIR "/examples/scenarios/demo.json", socket, {"--electron-ipc", "--dev-mode"}));
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(parse(child->readLine()).value("event", ""), "ready") << child->standardError();
    testsupport::SimControlClient control(socket);
    ASSERT_TRUE(control.connected());

    child->writeLine(R"({"action":"start_lockdown","electronPid":500})");
    EXPECT_EQ(parse(child->readLine()).value("event", ""), "hook_installed");
    const json started = parse(child->readLine());
    EXPECT_EQ(started.value("event", ""), "lockdown_started");
    EXPECT_EQ(started["success"], true);

    // The key_blocked report is written before the channel answers.
    const json press = control.requestLine(R"({"op":"press","keyCode":48,"flags":["cmd"],"text":"\t"})");
    EXPECT_EQ(press["down"], "dropped");
    EXPECT_EQ(press["up"], "dropped");
    const json blocked = parse(child->readLine());
    EXPECT_EQ(blocked.value("event", ""), "key_blocked");
    EXPECT_EQ(blocked.value("key", ""), "Cmd+Tab");
    EXPECT_EQ(control.requestLine(R"({"op":"press","keyCode":0,"text":"a"})")["result"], "passed");
    expectNothingPending(*child);

    // The system switches the tap off; the filter switches it back on.
    EXPECT_EQ(control.requestLine(R"({"op":"tap_disabled","reason":"user_input"})")["result"], "passed");
    EXPECT_EQ(control.requestLine(R"({"op":"get_state"})")["taps"][0]["enabled"], true);
    for (const char* state : {"degraded", "restored"}) {
        const json health = parse(child->readLine());
        EXPECT_EQ(health.value("event", ""), "lockdown_health");
        EXPECT_EQ(health.value("state", ""), state);
    }

    ASSERT_EQ(control.requestLine(R"({"op":"add_window","window":{"kCGWindowOwnerPID":777,"kCGWindowLayer":3,)"
                              R"("kCGWindowAlpha":1,"kCGWindowBounds":{"X":300,"Y":200,"Width":420,"Height":320}}})")["ok"], true);
    EXPECT_EQ(control.requestLine(R"({"op":"advance_clock","ms":199})")["ok"], true);
    expectNothingPending(*child);
    EXPECT_EQ(control.requestLine(R"({"op":"advance_clock","ms":1})")["uptimeMs"], 3600200);
    const json overlay = parse(child->readLine());
    EXPECT_EQ(overlay.value("event", ""), "overlay_blocked");
    EXPECT_EQ(overlay["pid"], 777);
    EXPECT_EQ(overlay["reason"], "floating_overlay");
    expectNothingPending(*child);

    EXPECT_EQ(control.requestLine(R"({"op":"actions","clear":true})")["actions"], json::parse(R"([
        {"action":"tap_created","tap":1,"location":1,"placement":0,"options":0,"eventsOfInterest":23552},
        {"action":"source_added","tap":1},
        {"action":"tap_enabled","tap":1},
        {"action":"tap_enabled","tap":1},
        {"action":"hide","pid":777,"accepted":true},
        {"action":"activate","pid":500,"options":2,"accepted":true}])"));

    child->writeLine(R"({"action":"stop"})");
    EXPECT_EQ(parse(child->readLine()).value("event", ""), "shutdown");
    EXPECT_EQ(child->waitForExit(), 0);
}

TEST(SimSidecarE2E, TheDemoHostPlaysItsSessionToTheEnd) {
    TempDir dir;
    auto host = SidecarProcess::spawn(KORVEN_TOOLS_DIR "/korven_host",
                                      {"--demo", "--sidecar", kSidecar, "--scenario",
                                       KORVEN_SOURCE_DIR "/examples/scenarios/demo.json", "--control",
                                       dir.path() + "/demo.sock"});
    ASSERT_NE(host, nullptr);
    const std::string transcript = host->readRemainingOutput();
    EXPECT_EQ(host->waitForExit(), 0) << transcript << host->standardError();
    for (const char* expected : {R"("event":"ready")", R"("event":"lockdown_started")", R"("key":"Cmd+Tab")",
                                 R"("key":"Cmd+C")", R"("event":"overlay_blocked")", R"("action":"terminate","pid":780)",
                                 R"("event":"prohibited_app")", R"("action":"force_terminate","pid":888)",
                                 R"("action":"pasteboard_cleared")", R"("event":"session_report")",
                                 R"("event":"shutdown")", "== sidecar exited with status 0"})
        EXPECT_NE(transcript.find(expected), std::string::npos) << expected << "\n" << transcript;
}

TEST(SimSidecarE2E, AMalformedScenarioEndsTheSidecarWithItsReason) {
    struct Case {
        const char* content;  // nullptr: no such file
        const char* message;
    };
    const Case cases[] = {
        {"{\"applications\": [{\"pid\": 5}, {\"pid\": 5}]}", "applications[1].pid: pid 5 appears twice"},
        {"{not json", "malformed JSON"},
        {nullptr, "cannot read the scenario file"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string scenario = c.content ? writeFile(dir, "s.json", c.content) : dir.path() + "/missing.json";
        auto child = SidecarProcess::spawn(kSidecar, simulated(scenario, "", {"--electron-ipc", "--dev-mode"}));
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->readRemainingOutput(), "") << "nothing on standard output";
        EXPECT_EQ(child->waitForExit(), 1);
        const std::string err = child->standardError();
        EXPECT_EQ(err.rfind("[KORVEN Simulator] ", 0), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.back(), '\n');
    }
}

// A scenario is a regular file of bounded size: one that never ends must not take the
// process's memory with it (it used to end in std::bad_alloc).
TEST(SimSidecarE2E, AScenarioThatNeverEndsOrIsTooLargeIsRefused) {
    TempDir dir;
    const std::string large = dir.path() + "/large.json";
    { std::ofstream(large) << "{}"; }
    ASSERT_EQ(::truncate(large.c_str(), (16 << 20) + 1), 0);
    struct Case {
        std::string scenario;
        const char* message;
    };
    const Case cases[] = {
        {"/dev/zero", "cannot read the scenario file /dev/zero (a regular file is expected)"},
        {large, "is larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        auto child = SidecarProcess::spawn(kSidecar, simulated(c.scenario, "", {"--electron-ipc", "--dev-mode"}));
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->readRemainingOutput(), "") << c.scenario;
        EXPECT_EQ(child->waitForExit(), 1) << c.scenario;
        const std::string err = child->standardError();
        EXPECT_EQ(err.rfind("[KORVEN Simulator] ", 0), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

// A second sidecar given the socket of a running one must not take it over (the first would
// lose its channel): it ends with the reason, and the first is still driven.
TEST(SimSidecarE2E, ASecondSidecarCannotTakeALiveControlSocket) {
    TempDir dir;
    const std::string scenario = writeFile(dir, "s.json", kScenario);
    const std::string socket = dir.path() + "/control.sock";
    auto first = SidecarProcess::spawn(kSidecar, simulated(scenario, socket, {"--electron-ipc", "--dev-mode"}));
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(parse(first->readLine()).value("event", ""), "ready") << first->standardError();

    auto second = SidecarProcess::spawn(kSidecar, simulated(scenario, socket, {"--electron-ipc", "--dev-mode"}));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->readRemainingOutput(), "");
    EXPECT_EQ(second->waitForExit(), 1);
    EXPECT_EQ(second->standardError(),
              "[KORVEN Simulator] control socket " + socket + " is in use by another process\n");

    testsupport::SimControlClient control(socket);
    ASSERT_TRUE(control.connected());
    EXPECT_EQ(control.requestLine(R"({"op":"ping","id":"first"})")["id"], "first");
    first->closeStdin();
    EXPECT_EQ(first->waitForExit(), 0);
}

// The display report tells whether the simulated desktop (three displays) was in use.
int onlineDisplaysReported(SidecarProcess& child) {
    const json report = parse(child.readLine());
    EXPECT_EQ(child.waitForExit(), 0);
    return report.value("onlineCount", -1);
}

TEST(SimSidecarE2E, OnlyAnExplicitDevelopmentRunHonoursTheSimulator) {
    TempDir dir;
    const std::string scenario = writeFile(dir, "s.json", kScenario);
    const std::string broken = writeFile(dir, "broken.json", "{broken");
    const std::string loose = dir.copyExecutable(kSidecar, "dev/KorvenLockdownMac");
    const std::string packaged = dir.copyExecutable(kSidecar, "X.app/Contents/MacOS/KorvenLockdownMac");

    struct Case {
        const std::string* binary;
        bool devMode;
        bool simulated;
    };
    const Case cases[] = {
        {&loose, true, true},
        {&loose, false, false},      // development without --dev-mode
        {&packaged, true, false},    // a packaged sidecar ignores --dev-mode and the variables
        {&packaged, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string socket = dir.path() + "/c" + std::to_string(n++) + ".sock";
        std::vector<std::string> args{"--check-displays"};
        if (c.devMode) args.push_back("--dev-mode");
        auto child = SidecarProcess::spawn(*c.binary, simulated(scenario, socket, args));
        ASSERT_NE(child, nullptr);
        const int online = onlineDisplaysReported(*child);
        EXPECT_EQ(online == 3, c.simulated) << *c.binary << " dev " << c.devMode << " -> " << online;
        EXPECT_EQ(exists(socket), c.simulated) << "control socket " << socket;

        // Where the simulator is off, a broken scenario is not even read.
        if (!c.simulated) {
            auto again = SidecarProcess::spawn(*c.binary, simulated(broken, socket, args));
            ASSERT_NE(again, nullptr);
            EXPECT_NE(onlineDisplaysReported(*again), -1);
            EXPECT_EQ(again->standardError(), "");
        }
    }
}

}  // namespace
#endif  // KORVEN_WITH_SIMULATOR

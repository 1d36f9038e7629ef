/*
 * Tests the simulated desktop at three depths: whole scenarios applied as text, single control
 * requests handed straight to the handler, and the same kind of requests sent over a Unix socket.
 * State is checked mainly through snapshots, so a rejected input must leave the snapshot equal to
 * the one taken before it. Tests that call install() replace the process-wide platform services,
 * and must save the previous ones first and restore them at the end. Control requests are answered
 * through the main run loop, which those tests run on a thread of their own. The socket tests
 * start a serving thread that is not stopped, so a desktop being served has to be static.
 */
#ifdef KORVEN_WITH_SIMULATOR
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/dispatch.h"
#include "platform/services.h"
#include "platform/sim/control_channel.h"
#include "platform/sim/scenario.h"
#include "platform/sim/simulated_desktop.h"

using nlohmann::json;
using platform::sim::SimulatedDesktop;

namespace {

// Mixes valid values with odd ones on purpose. The window list holds a proper entry, one whose
// owner pid is a string, and a bare 7, because window entries are kept as given. The null under
// "gone" in sysctl is expected to vanish from the snapshot, while the null for ioRegistry is
// expected to stay.
const char* kFullScenario = R"({
  "description": "every section once",
  "accessibility": {"trusted": false, "postEventAccess": false, "listenEventAccess": false, "secureEventInput": true},
  "eventTaps": {"refuseCreation": true, "enableHonoured": false, "runLoopSourceFails": true, "timeoutMs": 250},
  "effects": {"timing": "immediate"},
  "clock": {"uptimeMs": 5000, "wallClock": 1700000000.5},
  "windows": [{"kCGWindowOwnerPID": 500, "kCGWindowLayer": 0}, {"kCGWindowOwnerPID": "x"}, 7],
  "applications": [{"pid": 500, "localizedName": "Korven ZEL Browser", "bundleIdentifier": null,
                    "active": true, "activationPolicy": 2, "acceptsTerminate": false}],
  "processes": [{"pid": 500, "executablePath": "/Applications/K.app/Contents/MacOS/Electron",
                 "effectiveUid": 0, "signalsDelivered": false},
                {"pid": 501, "executablePath": null, "effectiveUid": null}],
  "codeSigning": {"requirementCompilationFails": true,
                  "guests": [{"pid": 90, "signingIdentifier": "com.apple.dock", "anchorApple": true},
                             {"pid": 91, "guestCode": false},
                             {"pid": 92, "signingIdentifier": "com.example.remote", "teamIdentifier": "ABCDE12345"}]},
  "displays": [{"id": 1, "builtin": true, "bounds": {"X": 0, "Y": 0, "Width": 1512, "Height": 982}},
               {"id": 7, "active": false, "inMirrorSet": true, "mirrors": 1, "bounds": null}],
  "sysctl": {"hw.model": "VirtualMac2,1", "kern.hv_vmm_present": 1, "gone": null},
  "ioRegistry": null,
  "host": {"computerName": null, "hostName": "h.local", "userName": "u"},
  "pasteboard": {"text": "copied before the exam"}
})";

// Checks the scenario twice: first field by field in the snapshot, then by feeding that snapshot
// to a second desktop. The second half fails if the snapshot writes a key the reader rejects, or
// loses a value on the way back in.
TEST(SimScenario, AFullScenarioLandsEverywhereAndItsSnapshotReadsBackTheSame) {
    SimulatedDesktop desktop;
    ASSERT_EQ(platform::sim::applyScenarioText(desktop, kFullScenario), std::nullopt);
    // The scenario gives milliseconds and the desktop reports nanoseconds: 5000 ms times 1'000'000
    // is 5'000'000'000.
    EXPECT_EQ(desktop.uptimeNanoseconds(), 5'000'000'000);
    const json snap = desktop.snapshot();
    // The parentheses around the expected object are needed: without them the preprocessor would
    // split the braces at their commas and pass the macro too many arguments.
    EXPECT_EQ(snap["accessibility"], (json{{"trusted", false}, {"postEventAccess", false}, {"listenEventAccess", false},
                                           {"secureEventInput", true}}));
    EXPECT_EQ(snap["eventTaps"], (json{{"refuseCreation", true}, {"enableHonoured", false}, {"runLoopSourceFails", true},
                                       {"timeoutMs", 250}}));
    EXPECT_EQ(snap["effects"], (json{{"timing", "immediate"}}));
    // The scenario has no sidecar section, so the snapshot falls back to the pid of this test
    // process and the pid of its parent.
    EXPECT_EQ(snap["sidecar"], (json{{"pid", ::getpid()}, {"parentPid", ::getppid()}}));
    // Three entries went in and three must come out, including the string pid and the bare number,
    // which are not filtered or repaired.
    EXPECT_EQ(snap["windows"].size(), 3u);
    EXPECT_EQ(snap["applications"][0]["activationPolicy"], 2);
    EXPECT_EQ(snap["applications"][0]["acceptsTerminate"], false);
    EXPECT_EQ(snap["applications"][0]["acceptsHide"], true) << "missing fields take their defaults";
    EXPECT_EQ(snap["processes"][1]["effectiveUid"], nullptr);
    EXPECT_EQ(snap["codeSigning"]["guests"][1]["guestCode"], false);
    // Guest 91 gives no team identifier. The snapshot still carries the key, with null as its
    // value, so that an absent team can be told from an empty string.
    EXPECT_EQ(snap["codeSigning"]["guests"][1]["teamIdentifier"], nullptr);
    EXPECT_EQ(snap["codeSigning"]["guests"][2]["teamIdentifier"], "ABCDE12345");
    EXPECT_EQ(snap["pasteboard"]["text"], "copied before the exam");
    EXPECT_EQ(desktop.pasteboardText(), "copied before the exam");
    EXPECT_EQ(snap["displays"][1]["bounds"], nullptr);
    // Two of the three sysctl entries remain, since a name set to null is left out. The number
    // stays a number and is not turned into a string.
    EXPECT_EQ(snap["sysctl"], (json{{"hw.model", "VirtualMac2,1"}, {"kern.hv_vmm_present", 1}}));
    EXPECT_EQ(snap["ioRegistry"], nullptr);
    EXPECT_DOUBLE_EQ(snap["clock"]["wallClock"].get<double>(), 1700000000.5);

    // A fresh desktop starts from the defaults, so equality of the two snapshots means that the
    // description alone carried the whole state across.
    SimulatedDesktop copy;
    ASSERT_EQ(platform::sim::applyDesktopDescription(copy, snap), std::nullopt);
    EXPECT_EQ(copy.snapshot(), snap);
}

// Each case pairs a text with a part of the message it must produce. The message has to name the
// path to the bad value, list index included, for example applications[1].pid for the second of
// two equal pids.
TEST(SimScenario, MalformedScenariosAreRejectedWholeWithTheirPlaceNamed) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The numeric cases sit just past a limit: 2147483648 is one more than a signed 32-bit pid can
    // hold, and 4294967296 is 2 to the power of 32, one more than fits in 32 bits. Where the
    // expected text stops at the path, such as applications[0].active, the rest of the message is
    // left open.
    const Case cases[] = {
        {"", "malformed JSON"},
        {"{\"accessibility\": {\"trusted\": true}", "malformed JSON"},
        {"{} {}", "malformed JSON"},
        {"[]", "scenario: expected an object"},
        {"{\"acessibility\": {}}", "acessibility: unknown key"},
        {"{\"accessibility\": {\"trusted\": 1}}", "accessibility.trusted: expected true or false"},
        {"{\"applications\": {}}", "applications: expected a list"},
        {"{\"applications\": [{\"localizedName\": \"x\"}]}", "applications[0].pid: missing"},
        {"{\"applications\": [{\"pid\": 0}]}", "applications[0].pid: out of range"},
        {"{\"applications\": [{\"pid\": 2147483648}]}", "applications[0].pid: out of range"},
        {"{\"applications\": [{\"pid\": 1.5}]}", "applications[0].pid: expected an integer"},
        {"{\"applications\": [{\"pid\": 5}, {\"pid\": 5}]}", "applications[1].pid: pid 5 appears twice"},
        {"{\"applications\": [{\"pid\": 5, \"activationPolicy\": 3}]}", "applications[0].activationPolicy"},
        {"{\"applications\": [{\"pid\": 5, \"active\": \"yes\"}]}", "applications[0].active"},
        {"{\"processes\": [{\"pid\": 5, \"effectiveUid\": -1}]}", "processes[0].effectiveUid: out of range"},
        {"{\"codeSigning\": {\"guests\": [{\"pid\": 5, \"anchor\": true}]}}", "codeSigning.guests[0].anchor"},
        {"{\"displays\": [{\"id\": 1, \"bounds\": {\"X\": 0, \"Y\": 0, \"Width\": 1}}]}",
         "displays[0].bounds.Height: missing"},
        {"{\"displays\": [{\"id\": 1}, {\"id\": 1}]}", "displays[1].id: id appears twice"},
        {"{\"sysctl\": {\"kern.hv_vmm_present\": 4294967296}}", "sysctl.kern.hv_vmm_present: out of range"},
        {"{\"sysctl\": {\"hw.model\": [1]}}", "sysctl.hw.model: expected a string, a 32-bit integer or null"},
        {"{\"ioRegistry\": 5}", "ioRegistry: expected a string"},
        {"{\"host\": {\"hostName\": null}}", "host.hostName: expected a string"},
        {"{\"clock\": {\"uptimeMs\": -1}}", "clock.uptimeMs: out of range"},
        {"{\"clock\": {\"wallClock\": \"now\"}}", "clock.wallClock: expected a number"},
        {"{\"effects\": {\"timing\": \"later\"}}", "effects.timing: expected \"deferred\" or \"immediate\""},
        {"{\"sidecar\": {\"pid\": 1, \"uid\": 0}}", "sidecar.uid: unknown key"},
        {"{\"codeSigning\": {\"guests\": [{\"pid\": 5, \"teamIdentifier\": 7}]}}",
         "codeSigning.guests[0].teamIdentifier: expected a string"},
        {"{\"pasteboard\": \"text\"}", "pasteboard: expected an object"},
        {"{\"pasteboard\": {\"text\": [\"a\"]}}", "pasteboard.text: expected a string"},
        {"{\"pasteboard\": {\"string\": \"a\"}}", "pasteboard.string: unknown key"},
        {"{\"pasteboard\": {\"changeCount\": -1}}", "pasteboard.changeCount: out of range"},
        // A valid section before a broken one must not be applied either.
        {"{\"accessibility\": {\"trusted\": false}, \"windows\": [], \"host\": 3}", "host: expected an object"},
    };
    // A new desktop for each case keeps a partly applied scenario from hiding behind, or spilling
    // into, the next one.
    for (const auto& c : cases) {
        SimulatedDesktop desktop;
        const json before = desktop.snapshot();
        const auto error = platform::sim::applyScenarioText(desktop, c.text);
        // Has to be an ASSERT, because the next line dereferences the optional. A case that is
        // wrongly accepted therefore ends the test, and the cases after it do not run.
        ASSERT_TRUE(error.has_value()) << c.text;
        EXPECT_NE(error->find(c.error), std::string::npos) << c.text << " -> " << *error;
        EXPECT_EQ(desktop.snapshot(), before) << c.text;
    }
}

// --- control channel ---

class SimControlTest : public ::testing::Test {
protected:
    // The order matters. The current services are saved before install() replaces them, or
    // TearDown would have nothing to go back to. The spin at the end waits for the run loop thread
    // to be up, so the test body does not start while the loop is still on its way in.
    void SetUp() override {
        previous_ = platform::services();
        desktop_.install();
        loop_ = std::thread([] { platform::dispatch::runMainRunLoop(); });
        while (!platform::dispatch::isMainRunLoopRunning()) std::this_thread::yield();
    }
    // Undoes SetUp in reverse. Queued work is drained while the run loop can still serve it, then
    // the loop is stopped and its thread joined, since destroying a joinable std::thread
    // terminates the program. The services are restored last, but still before desktop_ is
    // destroyed, because TearDown runs ahead of the fixture's destructor.
    void TearDown() override {
        platform::dispatch::waitUntilIdle();
        platform::dispatch::stopMainRunLoop();
        loop_.join();
        platform::sim::SimulatedDesktop::restore(previous_);
    }
    // Skips the socket and its line splitting: the line goes to the handler on the calling thread
    // and the reply comes back as JSON, not as text.
    json request(const std::string& line) { return platform::sim::handleControlRequest(desktop_, line); }

    SimulatedDesktop desktop_;

private:
    // Filled in SetUp before install(), and read back in TearDown.
    platform::Services previous_;
    std::thread loop_;
};

// Sends broken lines one after another to the same desktop, unlike the scenario test. The state is
// compared once after the loop, so a change made by an early case would still show at the end.
TEST_F(SimControlTest, GarbageGetsAnErrorReplyAndChangesNothing) {
    struct Case {
        std::string line;
        const char* error;
    };
    // Some lines fail in the parser and others in the checks behind it. The bytes ed a0 80 encode
    // a surrogate, which UTF-8 forbids, and 1e400 is too large for a double, so both count as
    // malformed JSON. By contrast 18446744073709551615, the largest unsigned 64-bit value, parses
    // and is then refused as out of range, as is 70000, which does not fit in 16 bits.
    const Case cases[] = {
        {"not json", "malformed JSON"},
        {std::string("{\"op\":\"ping\"\xff}"), "malformed JSON"},
        {"[{\"op\":\"ping\"}]", "a request is a JSON object"},
        {"{\"op\":\"ping\"}{\"op\":\"ping\"}", "malformed JSON"},
        {"{}", "op: missing"},
        {"{\"op\": 3}", "op: missing or not a string"},
        {"{\"op\": \"fly\"}", "unknown op 'fly'"},
        {"{\"op\": \"ping\", \"extra\": 1}", "extra: unknown key"},
        {"{\"op\": \"set\"}", "desktop: missing"},
        {"{\"op\": \"set\", \"desktop\": {\"windows\": [], \"displays\": 1}}", "displays: expected a list"},
        {"{\"op\": \"put_application\", \"application\": {\"pid\": -4}}", "application.pid: out of range"},
        {"{\"op\": \"remove_process\", \"pid\": \"5\"}", "pid: expected an integer"},
        {"{\"op\": \"key\", \"keyCode\": 48, \"flags\": [\"hyper\"]}", "flags[0]: unknown modifier 'hyper'"},
        {"{\"op\": \"key\", \"type\": \"sideways\"}", "type: expected down, up"},
        {"{\"op\": \"key\", \"text\": [70000]}", "text[0]: out of range"},
        {std::string("{\"op\": \"key\", \"text\": \"\xed\xa0\x80\"}"), "malformed JSON"},
        {"{\"op\": \"press\", \"type\": \"down\"}", "type: press sends a key down and a key up"},
        {"{\"op\": \"tap_disabled\", \"reason\": \"bored\"}", "reason: expected timeout, user_input or silent"},
        {"{\"op\": \"advance_clock\", \"ms\": -5}", "ms: out of range"},
        {"{\"op\": \"advance_clock\", \"ms\": 1e400}", "malformed JSON"},
        {"{\"op\": \"advance_clock\"}", "ms: missing"},
        {"{\"op\": \"set_clock\", \"uptimeMs\": 18446744073709551615}", "uptimeMs: out of range"},
        {"{\"op\": \"actions\", \"clear\": \"yes\"}", "clear: expected true or false"},
        {"{\"op\": \"set_pasteboard\"}", "text: missing"},
        {"{\"op\": \"set_pasteboard\", \"text\": 5}", "text: expected a string or null"},
        {"{\"op\": \"put_code_signing\", \"guest\": {\"pid\": 9, \"teamIdentifier\": false}}",
         "guest.teamIdentifier: expected a string"},
        {"{\"op\": \"launch_application\"}", "application: missing"},
        {"{\"op\": \"launch_application\", \"application\": {\"name\": \"x\"}}", "application.name: unknown key"},
        {"{\"op\": \"launch_application\", \"application\": {\"pid\": 9, \"windows\": {}}}",
         "application.windows: expected a list"},
        {"{\"op\": \"launch_application\", \"application\": {\"pid\": 9, \"windows\": [{}, 3]}}",
         "application.windows[1]: expected an object"},
        {"{\"op\": \"launch_application\", \"application\": {\"pid\": 9, \"windowIndex\": -1}}",
         "application.windowIndex: out of range"},
        {"{\"op\": \"launch_application\", \"application\": {\"pid\": 9, \"teamIdentifier\": 1}}",
         "application.teamIdentifier: expected a string"},
        {"{\"op\": \"launch_application\", \"application\": {\"pid\": 9, \"effectiveUid\": null}}",
         "application.effectiveUid: expected an integer"},
        {"{\"op\": \"launch_application\", \"application\": {\"pid\": 9, \"anchorApple\": 1}}",
         "application.anchorApple: expected true or false"},
    };
    const json before = desktop_.snapshot();
    for (const auto& c : cases) {
        const json reply = request(c.line);
        EXPECT_EQ(reply["ok"], false) << c.line;
        // Checks for the key before using it: the reply is const, and operator[] on a const JSON
        // object must not be given a key that is absent. The ASSERT also guards the string
        // conversion on the next line.
        ASSERT_TRUE(reply.contains("error") && reply["error"].is_string()) << c.line;
        EXPECT_NE(reply["error"].get<std::string>().find(c.error), std::string::npos)
            << c.line << " -> " << reply["error"];
        // Every reply is one line of valid UTF-8 JSON.
        const std::string wire = platform::sim::controlReplyLine(reply);
        // find() gives the first newline, so its being at the last position proves that there is
        // no other. A second one would make a client that reads by lines take one reply for two.
        EXPECT_EQ(wire.find('\n'), wire.size() - 1);
    }
    EXPECT_EQ(desktop_.snapshot(), before);
    // Refused requests must not show up in the action log either, which the snapshot comparison
    // above does not look at.
    EXPECT_TRUE(desktop_.actions().empty());
}

// The steps build on each other: the pid set up first is hidden, logged and then ended, and the
// clock value reached early on is checked again near the end.
TEST_F(SimControlTest, RequestsChangeTheDesktopAndReportWhatHappened) {
    // The id sent with a request comes back in its reply, which lets a client match the two.
    EXPECT_EQ(request(R"({"op":"ping","id":7})"), (json{{"ok", true}, {"op", "ping"}, {"id", 7}}));
    ASSERT_EQ(request(R"({"op":"set","desktop":{"windows":[{"kCGWindowOwnerPID":1}],
              "applications":[{"pid":700,"localizedName":"Overlay"}]}})")["ok"], true);
    ASSERT_EQ(request(R"({"op":"add_window","window":{"kCGWindowOwnerPID":700,"kCGWindowLayer":3}})")["ok"], true);
    // An index past the end appends instead of failing: 99 on a list of two puts the entry third.
    // The entry may be any JSON value, here a string.
    ASSERT_EQ(request(R"({"op":"add_window","window":"odd","index":99})")["ok"], true);
    // Without an index a window goes to the front, so the one of pid 700 comes before the one of
    // pid 1 that was set earlier. Key order inside the objects does not matter to the comparison.
    EXPECT_EQ(*platform::windows().copyOnScreenWindowInfo(),
              json::parse(R"([{"kCGWindowLayer":3,"kCGWindowOwnerPID":700},{"kCGWindowOwnerPID":1},"odd"])"));

    // No event tap has been created in this test, so the key press is answered with a result
    // saying so and not with an error.
    EXPECT_EQ(request(R"({"op":"press","keyCode":48,"flags":["cmd"]})")["result"], "no_tap");
    EXPECT_EQ(request(R"({"op":"tap_disabled"})")["result"], "no_tap");
    EXPECT_EQ(request(R"({"op":"advance_clock","ms":250})")["uptimeMs"], 250);
    // Uptime cannot run backwards: the clock stands at 250 after the advance, so setting 100 is
    // refused. The state read further down still shows 250.
    EXPECT_EQ(request(R"({"op":"set_clock","uptimeMs":100})")["ok"], false);

    platform::workspace().applicationWithPid(700)->hide();
    // The reply carries the log as it was before clearing, which is why the hide appears here and
    // the next request finds an empty list.
    const json actions = request(R"({"op":"actions","clear":true})");
    EXPECT_EQ(actions["actions"], json::parse(R"([{"action":"hide","pid":700,"accepted":true}])"));
    EXPECT_EQ(request(R"({"op":"actions"})")["actions"], json::array());

    ASSERT_EQ(request(R"({"op":"end_process","pid":700})")["ok"], true);
    const json state = request(R"({"op":"get_state"})");
    EXPECT_EQ(state["desktop"]["applications"], json::array());
    // Ending the process also took away its application and the window owned by 700. The window of
    // pid 1 stays, and so does the string entry, which has no owner.
    EXPECT_EQ(state["desktop"]["windows"], json::parse(R"([{"kCGWindowOwnerPID":1},"odd"])"));
    EXPECT_EQ(state["uptimeMs"], 250);

    // A window list that is not a list is accepted by set, but there is then nothing to insert
    // into, so add_window has to report a failure.
    ASSERT_EQ(request(R"({"op":"set","desktop":{"windows":{"not":"a list"}}})")["ok"], true);
    EXPECT_EQ(request(R"({"op":"add_window","window":{}})")["ok"], false);
}

// One request puts an application on the desktop whole; once it accepts a terminate it leaves
// it whole. Team identifiers and the pasteboard travel through the channel too.
TEST_F(SimControlTest, ALaunchedApplicationComesAndGoesWholeAndThePasteboardIsSet) {
    ASSERT_EQ(request(R"({"op":"set","desktop":{"windows":[{"kCGWindowOwnerPID":1}]}})")["ok"], true);
    // The first window names no owner and is expected to receive the pid of the application. The
    // windowIndex of 1 places both windows after the one already there, in the order given.
    const std::string launch = R"({"op":"launch_application","application":{"pid":740,"localizedName":"Remote",
        "bundleIdentifier":"com.example.remote","executablePath":"/Applications/Remote.app/Contents/MacOS/Remote",
        "signingIdentifier":"com.example.remote","teamIdentifier":"ABCDE12345",
        "windows":[{"kCGWindowLayer":0},{"kCGWindowLayer":25,"kCGWindowOwnerPID":740}],"windowIndex":1}})";
    ASSERT_EQ(request(launch)["ok"], true) << request(launch);
    // Repeating the request must not create a second entry for the pid; the size check below
    // relies on that.
    EXPECT_EQ(request(launch)["error"], "pid 740 is running already");

    json state = request(R"({"op":"get_state"})")["desktop"];
    ASSERT_EQ(state["applications"].size(), 1u);
    EXPECT_EQ(state["applications"][0]["bundleIdentifier"], "com.example.remote");
    // The request gives neither signalsDelivered nor effectiveUid, so this pins their defaults:
    // true, and the user running the test. The uid is spliced into the text because it differs
    // between machines.
    EXPECT_EQ(state["processes"], json::parse(R"([{"pid":740,"signalsDelivered":true,
        "executablePath":"/Applications/Remote.app/Contents/MacOS/Remote","effectiveUid":)" +
                                              std::to_string(::getuid()) + "}]"));
    EXPECT_EQ(state["codeSigning"]["guests"], json::parse(R"([{"pid":740,"guestCode":true,"anchorApple":false,
        "signingIdentifier":"com.example.remote","teamIdentifier":"ABCDE12345"}])"));
    EXPECT_EQ(state["windows"], json::parse(R"([{"kCGWindowOwnerPID":1},{"kCGWindowLayer":0,"kCGWindowOwnerPID":740},
        {"kCGWindowLayer":25,"kCGWindowOwnerPID":740}])"));

    auto& cs = platform::codeSigning();
    // The requirement asks for a certificate chain accepted by Apple and a leaf whose
    // organizational unit equals the team identifier. It is compiled once and checked against the
    // guest before and after its team changes.
    const auto team = cs.createRequirement(R"(anchor apple generic and certificate leaf[subject.OU] = "ABCDE12345")");
    ASSERT_NE(team, nullptr);
    EXPECT_EQ(cs.checkValidity(*cs.copyGuestWithPid(740), *team), 0);
    // The guest already exists for this pid, so it is replaced and not added, and index 0 still
    // finds it. The requirement for the old team then has to fail.
    ASSERT_EQ(request(R"({"op":"put_code_signing","guest":{"pid":740,"teamIdentifier":"ZZZZZ99999"}})")["ok"], true);
    EXPECT_EQ(request(R"({"op":"get_state"})")["desktop"]["codeSigning"]["guests"][0]["teamIdentifier"], "ZZZZZ99999");
    EXPECT_NE(cs.checkValidity(*cs.copyGuestWithPid(740), *team), 0);

    EXPECT_TRUE(platform::workspace().applicationWithPid(740)->terminate());
    // The return value of terminate() only says that the request was accepted. Settling comes
    // before the state is read, so that the departure has taken effect by then.
    desktop_.settle();
    state = request(R"({"op":"get_state"})")["desktop"];
    EXPECT_EQ(state["applications"], json::array());
    EXPECT_EQ(state["processes"], json::array());
    EXPECT_EQ(state["codeSigning"]["guests"], json::array());
    EXPECT_EQ(state["windows"], json::parse(R"([{"kCGWindowOwnerPID":1}])"));

    ASSERT_EQ(request(R"({"op":"set","desktop":{"windows":{"not":"a list"}}})")["ok"], true);
    EXPECT_EQ(request(launch)["ok"], false) << "windows cannot go into a window list that is not a list";
    // The refused launch must leave no half behind: the application may not appear just because
    // its windows were the part that failed.
    EXPECT_EQ(request(R"({"op":"get_state"})")["desktop"]["applications"], json::array());

    ASSERT_EQ(request(R"({"op":"set_pasteboard","text":"copied"})")["ok"], true);
    // The change count rises with each change, a clear included: setting the text makes it 1, and
    // clearing it below makes it 2 with null as the text.
    EXPECT_EQ(request(R"({"op":"get_state"})")["desktop"]["pasteboard"], (json{{"text", "copied"}, {"changeCount", 1}}));
    EXPECT_TRUE(platform::pasteboard().clearContents());
    EXPECT_EQ(request(R"({"op":"get_state"})")["desktop"]["pasteboard"], (json{{"text", nullptr}, {"changeCount", 2}}));
    // Only the last entry is compared, since this test has not cleared the log and earlier actions
    // are still in it.
    EXPECT_EQ(request(R"({"op":"actions"})")["actions"].back(),
              (json{{"action", "pasteboard_cleared"}, {"changeCount", 2}}));
}

// A client may drive the desktop as soon as the sidecar says ready, a moment before its main
// thread enters the run loop: the request waits for the run loop, as work handed to the main
// queue does, instead of being refused.
TEST(SimControlBeforeTheRunLoop, ARequestWaitsForTheRunLoopInsteadOfBeingRefused) {
    const platform::Services previous = platform::services();
    SimulatedDesktop desktop;
    desktop.install();
    // Started from the timer's handler and joined at the end of the test, so it is declared out
    // here where both can reach it.
    std::thread loop;
    std::atomic<bool> mainWorkRan{false};
    auto queue = platform::dispatch::SerialQueue::create("test.sim.before-run-loop");
    auto timer = platform::dispatch::TimerSource::create(queue);
    // The delay lets the request further down begin while no run loop exists yet, which is the
    // situation under test.
    timer->schedule(100'000'000, 0, 0);
    // The handler captures the locals by reference, so the timer is cancelled before they go out
    // of scope. Work for the main queue is queued before the loop thread is started, so it stands
    // ahead of whatever the loop picks up later.
    timer->setHandler([&] {
        // Work for the main queue first; only then does the main thread reach its run loop.
        platform::dispatch::asyncMain([&] { mainWorkRan = platform::dispatch::isMainThread(); });
        loop = std::thread([] { platform::dispatch::runMainRunLoop(); });
    });
    timer->resume();
    // Guards the premise: with a loop already running, the request would be answered at once and
    // the test would prove nothing.
    ASSERT_FALSE(platform::dispatch::isMainRunLoopRunning());

    // Blocks here until the run loop started by the timer serves it.
    const json reply = platform::sim::handleControlRequest(desktop, R"({"op":"advance_clock","ms":200})");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["uptimeMs"], 200);
    EXPECT_TRUE(mainWorkRan) << "answered once the work on the main queue had run";

    timer->cancel();
    // If the timer never fired there is no thread, and join() on an empty std::thread would throw.
    if (loop.joinable()) {
        platform::dispatch::stopMainRunLoop();
        loop.join();
    }
    SimulatedDesktop::restore(previous);
}

// --- the socket ---

std::string tempSocketPath(const char* tag) {
    // The tag keeps the tests apart and the pid keeps parallel runs apart: tag "garbage" and pid
    // 12345 give /tmp/korven-sim-garbage-12345.sock. The path has to stay short, because a socket
    // address has room for only about a hundred bytes.
    return "/tmp/korven-sim-" + std::string(tag) + "-" + std::to_string(::getpid()) + ".sock";
}

// Returns a connected descriptor that the caller must close, or -1 if nobody accepts connections
// on the path. The path must be shorter than sun_path; the zeroed address then supplies the
// terminating NUL that memcpy leaves out.
int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because send() may take only part of a large buffer, as with the line of several megabytes
// below. A failing ASSERT leaves only this function, so the caller carries on after it.
void sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test program.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
}

// Reads one byte at a time so that nothing after the newline is consumed, leaving a second reply
// in the socket for the next call. At end of stream or on an error it returns what it has,
// possibly an empty string, which json::parse then rejects.
std::string readLine(int fd) {
    std::string line;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
    return line;
}

TEST(SimControlSocket, SurvivesGarbageAndServesOneClientAfterAnother) {
    static SimulatedDesktop desktop;  // the serving thread outlives the test
    const std::string path = tempSocketPath("garbage");
    ASSERT_EQ(platform::sim::startControlChannel(desktop, path), std::nullopt);

    const int first = connectTo(path);
    ASSERT_GE(first, 0);
    // Binary noise, a request split over two writes, blank lines and a CRLF line.
    sendAll(first, std::string("\x00\x01\xfe\xff garbage\n", 13));
    // The noise starts with a NUL, so it was passed with an explicit length of 13: four raw bytes,
    // a space, "garbage" and the newline. It counts as one line and gets one error reply.
    EXPECT_EQ(json::parse(readLine(first))["ok"], false);
    sendAll(first, "\n   \n{\"op\":\"pi");
    sendAll(first, "ng\",\"id\":1}\r\n");
    // The first reply after the blank lines is the one for id 1, so blank lines are skipped
    // without an answer. It also shows that the two halves were joined and the carriage return
    // tolerated.
    EXPECT_EQ(json::parse(readLine(first)), (json{{"ok", true}, {"op", "ping"}, {"id", 1}}));
    // An over-long line is answered once and skipped to its end.
    sendAll(first, std::string(9u << 20, 'x') + "\n{\"op\":\"ping\",\"id\":2}\n");
    // The line was 9 times 2 to the power of 20 bytes, or 9437184. Exactly one error may come back
    // for it: the next line read must already be the reply for id 2.
    const json tooLong = json::parse(readLine(first));
    EXPECT_EQ(tooLong["ok"], false);
    EXPECT_NE(tooLong["error"].get<std::string>().find("longer than"), std::string::npos);
    EXPECT_EQ(json::parse(readLine(first))["id"], 2);
    ::close(first);

    // Connects after the first client has closed, so the channel must have gone back to accepting.
    const int second = connectTo(path);
    ASSERT_GE(second, 0);
    sendAll(second, "{\"op\":\"ping\",\"id\":3}\n");
    EXPECT_EQ(json::parse(readLine(second))["id"], 3);
    ::close(second);
    ::unlink(path.c_str());
}

TEST(SimControlSocket, RefusesToReplaceAFileThatIsNotASocket) {
    SimulatedDesktop desktop;
    const std::string path = tempSocketPath("file");
    { std::ofstream(path) << "keep me"; }
    // The path names an ordinary file, which must be neither removed nor overwritten; the content
    // is read back below to prove it.
    const auto error = platform::sim::startControlChannel(desktop, path);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("is not a socket"), std::string::npos);
    std::string content;
    std::getline(std::ifstream(path), content);
    EXPECT_EQ(content, "keep me");
    ::unlink(path.c_str());
    // Two hundred characters do not fit in sun_path, so this start must report an error too.
    EXPECT_TRUE(platform::sim::startControlChannel(desktop, std::string(200, 'a')).has_value());
}

// A second channel on a path where one is live must not take the path over: the first would
// become unreachable. A socket nobody answers on is left over and replaced.
TEST(SimControlSocket, ALiveSocketIsKeptAStaleOneReplaced) {
    static SimulatedDesktop first;  // serving threads outlive the test
    static SimulatedDesktop third;
    const std::string path = tempSocketPath("live");
    ASSERT_EQ(platform::sim::startControlChannel(first, path), std::nullopt);
    // May be a plain local, unlike the other two: its channel is refused, so no serving thread
    // keeps using it.
    SimulatedDesktop second;
    const auto error = platform::sim::startControlChannel(second, path);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("is in use by another process"), std::string::npos) << *error;
    const int client = connectTo(path);
    ASSERT_GE(client, 0) << "the first channel is still reachable";
    sendAll(client, "{\"op\":\"ping\",\"id\":1}\n");
    EXPECT_EQ(json::parse(readLine(client))["ok"], true);
    ::close(client);

    // Removes only the name; the first channel's thread still holds its own socket, which can no
    // longer be reached through this path.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // Binding creates the socket file and closing the descriptor does not remove it. Nothing
    // listens behind it, which is what a process that died without cleaning up leaves.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    ASSERT_EQ(platform::sim::startControlChannel(third, path), std::nullopt);
    // A successful connection shows that the leftover file was really replaced by a socket with a
    // listener.
    const int again = connectTo(path);
    ASSERT_GE(again, 0);
    ::close(again);
    ::unlink(path.c_str());
}

// The socket is its owner's from the moment it exists, and a client of another user is refused
// even where the socket's mode has been opened up.
TEST(SimControlSocket, ServesItsOwnUserOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    static SimulatedDesktop desktop;
    const std::string path = tempSocketPath("peer");
    // With an empty umask the permission bits seen below come from the channel itself and not from
    // the mask the test inherited. The old mask is put back right after the start, as it applies
    // to the whole process.
    const mode_t mask = ::umask(0);
    const auto error = platform::sim::startControlChannel(desktop, path);
    ::umask(mask);
    ASSERT_EQ(error, std::nullopt);
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    // The mask drops the file type from st_mode and keeps the permission and special bits, so 0600
    // means read and write for the owner and nothing else.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Opening the mode lets another user get as far as connecting, so that the refusal has to come
    // from the check on the peer and not from the file system.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    // The address and the request are prepared before the fork, so the child has nothing left to
    // allocate.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const char request[] = "{\"op\":\"ping\"}\n";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The group is changed before the user, because a process that has given up root may no longer
    // change its group. The child leaves through _exit, which skips the exit handlers and buffered
    // output it shares with the parent.
    if (child == 0) {
        // Only system calls from here: this test program has other threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(11);
        // The refusal may come (and the channel close) before the request is even written.
        (void)!::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
        // Zero-filled, and the loop reads at most 511 bytes into it, so the text stays terminated
        // for strstr.
        char reply[512] = {};
        std::size_t got = 0;
        // A reply may arrive in pieces, so reading goes on until the channel closes the
        // connection, an error occurs or the buffer is full.
        while (got < sizeof reply - 1) {
            const ssize_t n = ::read(fd, reply + got, sizeof reply - 1 - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (std::strstr(reply, "\"ok\":true") != nullptr) _exit(1);
        if (std::strstr(reply, "its own user only") != nullptr) _exit(0);
        _exit(13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code is only meaningful after a normal exit, so a child killed by a signal is
    // caught here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: served; 0: refused; other: the client failed";

    // The parent still runs as the user that started the channel, so this shows that refusing a
    // stranger did not stop the service for its owner.
    const int own = connectTo(path);
    ASSERT_GE(own, 0);
    sendAll(own, request);
    EXPECT_EQ(json::parse(readLine(own))["ok"], true);
    ::close(own);
    ::unlink(path.c_str());
}

}  // namespace
#endif  // KORVEN_WITH_SIMULATOR

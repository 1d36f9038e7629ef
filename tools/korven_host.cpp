// korven_host: a small stand-in for the Electron host. It starts the sidecar the way the
// host does (a child with pipes on standard input and output, `--electron-ipc --dev-mode`),
// points it at a simulated desktop (KORVEN_SIM_SCENARIO, KORVEN_SIM_CONTROL) and then
// either plays a demo session (--demo) or lets a person type commands (interactive).
//
//   korven_host --demo [--scenario FILE] [--sidecar PATH] [--control SOCKET] [--electron-pid N]
//   korven_host [--scenario FILE] [--sidecar PATH] [--control SOCKET]
//
// Interactive input, one line at a time:
//   {"action":"ping"}          a JSON command, written to the sidecar's standard input
//   ping                       shorthand for {"action":"ping"}
//   :press cmd+tab             a key down and up on the simulated keyboard
//   :advance 200               moves the simulated clock on by 200 ms
//   :actions / :state / :ping  the desktop's action log / the whole desktop / a ping
//   :add_window {...}          any control request: op, then its parameters as an object
//   :{"op":"key",...}          a raw control request
//   :quit (or end of input)    closes the sidecar's standard input; it exits with 0
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/services.h"

using nlohmann::json;

namespace {

// Indent -1 keeps the result on one line, which the line protocols on both the pipe and the socket
// need, since a newline ends a message. Bytes that are not valid UTF-8 are replaced instead of
// making dump throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Held for one line at a time, because the main thread and the sidecar's reader thread both print.
// say takes no other lock, so it may be called while Sidecar's mutex_ is held.
std::mutex g_printMutex;
void say(const std::string& line) {
    std::lock_guard<std::mutex> l(g_printMutex);
    std::cout << line << std::endl;
}

// Empty strings mean "not given": main fills in sidecar and control before the child starts, while
// an empty scenario leaves the child's environment as it was inherited.
struct Options {
    bool demo = false;
    std::string sidecar;
    std::string scenario;
    std::string control;
    int electronPid = 500;
};

// The path up to its last slash, without the slash: "/opt/k/korven_host" gives "/opt/k". An
// unknown path or one with no slash gives ".", so the result can be joined with "/" and a file
// name.
std::string ownDirectory() {
    const std::optional<std::string> path = platform::nativeServices().process->ownExecutablePath();
    const auto slash = path ? path->rfind('/') : std::string::npos;
    return slash == std::string::npos ? "." : path->substr(0, slash);
}

// ---------------------------------------------------------------- the sidecar child

class Sidecar {
public:
    // Returns true once the fork has succeeded. A failing exec shows up later, as the end of the
    // output in next() and as status 127 from waitForExit().
    bool start(const Options& o) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            // Only standard input and output stay: the sidecar must see the end of its input.
            for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
            // Set only when given, so that a KORVEN_SIM_SCENARIO already in the host's environment
            // reaches the child. The control path is set in every case, because the host has to
            // connect to that same path.
            if (!o.scenario.empty()) ::setenv("KORVEN_SIM_SCENARIO", o.scenario.c_str(), 1);
            ::setenv("KORVEN_SIM_CONTROL", o.control.c_str(), 1);
            // The first entry is the program's own name by convention. execv uses the path as it
            // stands and does not search PATH.
            const char* argv[] = {o.sidecar.c_str(), "--electron-ipc", "--dev-mode", nullptr};
            ::execv(o.sidecar.c_str(), const_cast<char* const*>(argv));
            // Standard output is the pipe to the host by now, so the message goes to standard
            // error, which the child shares with the host. _exit then ends the child without
            // running the exit handlers or flushing the buffers copied from the parent.
            std::fprintf(stderr, "korven_host: cannot start %s: %s\n", o.sidecar.c_str(), std::strerror(errno));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends are closed in the parent first. If the host kept the write end of the
        // output pipe, readLoop would never see end of file after the child exits.
        stdin_ = in[1];
        stdout_ = out[0];
        // The thread starts last, when stdout_ is set, and so needs no lock to read it. It uses
        // this object until the join in the destructor.
        reader_ = std::thread([this] { readLoop(); });
        return true;
    }

    // The order matters: closing the input lets the sidecar finish, its exit ends the reader's
    // blocking read, and only after the join may stdout_ be closed, since the reader still uses it
    // until then.
    ~Sidecar() {
        closeStdin();
        if (reader_.joinable()) reader_.join();
        if (stdout_ >= 0) ::close(stdout_);
    }

    pid_t pid() const { return pid_; }

    // Takes the line without its newline and blocks while the pipe is full. It returns false when
    // the sidecar no longer reads or the input was already closed; this relies on main ignoring
    // SIGPIPE, which would otherwise end the host.
    bool send(const std::string& line) {
        const std::string bytes = line + "\n";
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A write to a pipe may take only part of the bytes, so the loop goes on from the
            // first unwritten one.
            const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void closeStdin() {
        if (stdin_ >= 0) ::close(stdin_);
        // The -1 makes a second call harmless: both session functions close the input, and the
        // destructor does so again.
        stdin_ = -1;
    }

    // The next line from the sidecar, or nullopt at its end or after the timeout.
    std::optional<std::string> next(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> l(mutex_);
        // The predicate is tested before waiting, so a line queued earlier is returned at once. A
        // finished reader also ends the wait, which saves callers the full timeout once the
        // sidecar is gone.
        if (!cv_.wait_for(l, timeout, [&] { return !lines_.empty() || ended_; })) return std::nullopt;
        // Reached with an empty queue only when the output has ended. Lines queued before the end
        // are still handed out first.
        if (lines_.empty()) return std::nullopt;
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }

    // Printing mode for interactive use: every line is printed as it arrives.
    void printAsTheyCome() {
        // The lock is held over the switch and the printing of the backlog, so the reader cannot
        // slip a newer line in before older ones. The switch is one-way, and from then on next()
        // gets no further lines.
        std::lock_guard<std::mutex> l(mutex_);
        printing_ = true;
        for (auto& line : lines_) say("<- " + line);
        lines_.clear();
    }

    // Blocks until the child has ended and reaps it, so call it once, after the child has been
    // given a reason to exit. A signal is reported the way a shell does it: killed by signal 9
    // gives 128 + 9 = 137.
    int waitForExit() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
    }

private:
    // Runs on the reader thread. Reads do not follow line boundaries, so the text after the last
    // newline stays in buffer for the next round: "ab\ncd" delivers "ab" and keeps "cd" until its
    // newline arrives.
    void readLoop() {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                // Locked for each line and not around the read, so next() can take lines while the
                // reader is blocked. Where both locks are needed the order is mutex_, then the
                // print mutex inside say, as in printAsTheyCome.
                std::lock_guard<std::mutex> l(mutex_);
                if (printing_) {
                    say("<- " + line);
                } else {
                    lines_.push_back(std::move(line));
                    cv_.notify_all();
                }
            }
        }
        std::lock_guard<std::mutex> l(mutex_);
        // Set under the lock and then announced, so a caller waiting in next() cannot miss it.
        ended_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    // Used by the owning thread only; -1 means closed or not yet opened.
    int stdin_ = -1;
    int stdout_ = -1;
    std::thread reader_;
    // Guards lines_, ended_ and printing_, which both threads touch.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    bool ended_ = false;
    bool printing_ = false;
};

// ---------------------------------------------------------------- the control channel

class Control {
public:
    ~Control() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Retries until patience runs out, because the sidecar may not be listening on the path yet.
    // With 5 s and a 20 ms pause that is at most about 250 tries. Each try uses a new socket,
    // since one whose connect failed cannot be relied on for another attempt.
    bool connect(const std::string& path, std::chrono::milliseconds patience) {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < until) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);  // the only child was started before
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            // strncpy adds no terminator when the source fills the space. The zeroed struct and
            // the one byte left free provide it.
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
            ::close(fd_);
            // Without this reset the destructor would close the descriptor a second time, and
            // request() would not see that there is no connection.
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Sends one request and returns its reply line.
    std::optional<std::string> request(const std::string& line) {
        // Lets callers go on without a connection: each request then just has no answer.
        if (fd_ < 0) return std::nullopt;
        const std::string bytes = line + "\n";
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a signal. A short send
        // counts as failure too, because the other side would hold an incomplete line.
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            return std::nullopt;
        std::string reply;
        char c = 0;
        for (;;) {
            // Reading one byte at a time takes nothing beyond the newline, so no leftover has to
            // be kept between requests. There is no timeout here: the call waits until the reply
            // or the end of the connection.
            const ssize_t n = ::recv(fd_, &c, 1, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            if (c == '\n') return reply;
            reply.push_back(c);
        }
    }

private:
    int fd_ = -1;
};

// ---------------------------------------------------------------- key names

struct KeyName {
    const char* name;
    int code;
};
// These are the macOS virtual key codes, which follow key positions and not the alphabet, hence 22
// for "6" and 23 for "5". Names must be lower case, because parseCombo lowers its input before
// comparing, and must contain no "+", which separates the parts.
const KeyName kKeys[] = {
    {"a", 0},      {"s", 1},       {"d", 2},      {"f", 3},      {"h", 4},      {"g", 5},     {"z", 6},
    {"x", 7},      {"c", 8},       {"v", 9},      {"b", 11},     {"q", 12},     {"w", 13},    {"e", 14},
    {"r", 15},     {"y", 16},      {"t", 17},     {"1", 18},     {"2", 19},     {"3", 20},    {"4", 21},
    {"6", 22},     {"5", 23},      {"9", 25},     {"7", 26},     {"8", 28},     {"0", 29},    {"o", 31},
    {"u", 32},     {"i", 34},      {"p", 35},     {"return", 36}, {"l", 37},    {"j", 38},    {"k", 40},
    {"n", 45},     {"m", 46},      {"tab", 48},   {"space", 49}, {"grave", 50}, {"delete", 51}, {"esc", 53},
    {"f5", 96},    {"f6", 97},     {"f7", 98},    {"f3", 99},    {"f8", 100},   {"f9", 101},  {"f11", 103},
    {"f10", 109},  {"f12", 111},   {"f4", 118},   {"f2", 120},   {"f1", 122},   {"left", 123}, {"right", 124},
    {"down", 125}, {"up", 126},    {"launchpad", 131}, {"missioncontrol", 160}, {"dictation", 176},
    {"spotlight", 177}, {"globe", 179},
};

// "cmd+shift+4" -> {"keyCode":21,"flags":["cmd","shift"],"text":"4"}; nullopt when unknown.
std::optional<json> parseCombo(const std::string& combo) {
    json request = json::object();
    json flags = json::array();
    std::stringstream parts(combo);
    std::string part;
    // Optional because 0 is a real code, that of "a", and so cannot stand for "no key yet".
    std::optional<int> code;
    std::string key;
    while (std::getline(parts, part, '+')) {
        for (auto& ch : part) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Several spellings lead to one flag name, so "alt+tab" and "option+tab" both give the
        // flag "option". Flags keep the order in which they were typed.
        if (part == "cmd" || part == "command") flags.push_back("cmd");
        else if (part == "shift") flags.push_back("shift");
        else if (part == "ctrl" || part == "control") flags.push_back("ctrl");
        else if (part == "opt" || part == "option" || part == "alt") flags.push_back("option");
        else if (part == "fn") flags.push_back("fn");
        else {
            for (const auto& k : kKeys)
                if (part == k.name) code = k.code;
            // A combination such as "cmd+foo" ends here, as no key has been found.
            if (!code) return std::nullopt;
            key = part;
        }
    }
    // Modifiers alone, as in "cmd+shift", or an empty string leave the code unset and are refused.
    if (!code) return std::nullopt;
    request["keyCode"] = *code;
    request["flags"] = flags;
    // Only keys that type a character get a text: "a" gives "a" and tab gives "\t", while
    // "ctrl+left" yields key code 123 and the flag "ctrl" with no text field.
    if (key.size() == 1) request["text"] = key;
    else if (key == "space") request["text"] = " ";
    else if (key == "return") request["text"] = "\r";
    else if (key == "tab") request["text"] = "\t";
    return request;
}

// ":advance 200" etc. -> a control request line; nullopt with a message for bad input.
std::optional<std::string> controlLine(const std::string& text, std::string& problem) {
    // The caller has already removed the leading colon.
    std::string s = text;
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    // A raw request goes through unparsed, so the far end is the one to judge it.
    if (!s.empty() && s.front() == '{') return s;
    const auto space = s.find(' ');
    // Without a space, find gives npos and substr takes the whole text, so "actions" becomes the
    // op and rest stays empty.
    const std::string op = s.substr(0, space);
    std::string rest = space == std::string::npos ? "" : s.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    json request;
    if (op == "press") {
        auto combo = parseCombo(rest);
        if (!combo) {
            problem = "unknown key combination '" + rest + "' (e.g. cmd+tab, ctrl+left, f11, a)";
            return std::nullopt;
        }
        request = *combo;
    } else if (op == "advance") {
        // "advance 200" becomes {"ms":200,"op":"advance_clock"}. Text that does not start with a
        // number counts as 0 ms.
        request["ms"] = std::atoll(rest.c_str());
        request["op"] = "advance_clock";
        return dump(request);
    } else if (op == "state") {
        return std::string(R"({"op":"get_state"})");
    } else if (!rest.empty()) {
        // The last argument turns exceptions off, so bad JSON comes back as a discarded value and
        // becomes a message for the person typing instead of ending the session.
        auto params = json::parse(rest, nullptr, false);
        if (params.is_discarded() || !params.is_object()) {
            problem = "parameters must be one JSON object";
            return std::nullopt;
        }
        request = params;
    } else {
        request = json::object();
    }
    // Written last, so the typed op wins over an "op" inside the parameters. For press it joins
    // the key code and flags from parseCombo, and a bare ":ping" becomes {"op":"ping"}.
    request["op"] = op;
    return dump(request);
}

// ---------------------------------------------------------------- demo

class Demo {
public:
    // Holds references only, so both objects must outlive the Demo.
    Demo(Sidecar& sidecar, Control& control) : sidecar_(sidecar), control_(control) {}

    void step(const std::string& title) { say("\n== " + title); }

    // Writes a command and prints what comes back until the line that answers it.
    bool command(const json& cmd, const std::string& replyEvent) {
        // The result is false when the write fails or no answer comes. An error reply also counts
        // as an answer, so true does not mean that the command succeeded.
        say("-> " + dump(cmd));
        if (!sidecar_.send(dump(cmd))) return false;
        return awaitEvent(replyEvent);
    }

    // A control request, then a barrier so that every event it caused is printed first.
    std::optional<json> desktop(const json& request) {
        say("=> " + dump(request));
        auto reply = control_.request(dump(request));
        if (!reply) {
            say("   (no answer from the control channel)");
            return std::nullopt;
        }
        // A reply that is not JSON parses to a discarded value, which is not an object, so it is
        // printed raw below.
        auto parsed = json::parse(*reply, nullptr, false);
        // An action log is split into one entry per line to stay readable; other replies fit on a
        // single line.
        if (parsed.is_object() && parsed.contains("actions")) {
            say("<= {\"ok\":" + dump(parsed["ok"]) + ",\"actions\":[");
            for (const auto& a : parsed["actions"]) say("       " + dump(a));
            say("   ]}");
        } else {
            say("<= " + *reply);
        }
        // The reply comes over the socket and the events over the pipe, and nothing orders the
        // two. Waiting for a pong here keeps each event under the step that caused it.
        barrier();
        return parsed;
    }

    // Everything the sidecar wrote before this point is printed: its pong comes after it.
    void barrier() {
        sidecar_.send(R"({"action":"ping","barrier":true})");
        awaitEvent("pong", true);
    }

    // Prints lines until the wanted event arrives. The 20 s limit applies to each line, not to the
    // whole wait, so a sidecar that keeps writing can hold the loop longer. With silentReply the
    // awaited line itself is not shown.
    bool awaitEvent(const std::string& event, bool silentReply = false) {
        for (;;) {
            auto line = sidecar_.next(std::chrono::seconds(20));
            if (!line) {
                say("   (nothing more from the sidecar)");
                return false;
            }
            auto parsed = json::parse(*line, nullptr, false);
            // The unknown-command reply answers a command this sidecar does not have.
            const std::string name = parsed.is_object() ? parsed.value("event", "") : "";
            // During a barrier an error line must not end the wait, since it may belong to the
            // step before; it is printed and the loop goes on to the pong.
            const bool match = name == event || (!silentReply && name == "error" && parsed.value("type", "") == "error");
            if (!(match && silentReply)) say("<- " + *line);
            if (match) return true;
        }
    }

private:
    Sidecar& sidecar_;
    Control& control_;
};

// Returns 1 only when the ready event or the control connection fails. Later steps show their
// outcome in the printed transcript and do not change the result. The steps build on each other,
// so their order matters.
int runDemo(Sidecar& sidecar, Control& control, const Options& o) {
    Demo demo(sidecar, control);
    demo.step("The sidecar starts and announces itself with its start-up attestation");
    if (!demo.awaitEvent("ready")) return 1;
    if (!control.connect(o.control, std::chrono::seconds(5))) {
        say("korven_host: the control channel at " + o.control + " does not answer");
        return 1;
    }
    demo.desktop({{"op", "ping"}});

    demo.step("Is the accessibility permission granted?");
    demo.command({{"action", "check_accessibility"}}, "accessibility_status");

    demo.step("The exam starts under its policy: chat prohibited, the on-screen keyboard permitted, "
              "Cmd+H allowed, copying blocked, the pasteboard cleared; lockdown for the browser window of pid " +
              std::to_string(o.electronPid));
    // In these literals a brace list made up only of pairs that start with a string becomes an
    // object, and other lists become arrays. The innermost braces here make the pair, the next
    // ones the object {"bundleId":...}, and the outer ones an array with that single object.
    const json policy = {{"prohibitedApps", {{{"bundleId", "com.example.chat"}}}},
                         {"onRunning", "terminate"},
                         {"permittedApps", {{{"assistiveTool", "accessibility_keyboard"}}}},
                         {"keys", {{"allow", {"Cmd+H"}}, {"block", {"Cmd+C"}}}},
                         {"clipboard", {{"clearOnStart", true}, {"clearOnStop", true}}}};
    demo.command({{"action", "start_lockdown"}, {"electronPid", o.electronPid}, {"policy", policy}}, "lockdown_started");

    demo.step("The student presses Cmd+Tab on the keyboard");
    demo.desktop({{"op", "press"}, {"keyCode", 48}, {"flags", {"cmd"}}, {"text", "\t"}});

    demo.step("A program posts a Cmd+V keystroke");
    // Unlike the keyboard press above, this one carries a source process. Pid 777 returns below as
    // the owner of the note window.
    demo.desktop({{"op", "press"}, {"keyCode", 9}, {"flags", {"cmd"}}, {"sourcePid", 777}, {"sourceStateId", -1},
                  {"text", "v"}});

    demo.step("Plain typing passes, and so does Cmd+H, which this exam allows");
    demo.desktop({{"op", "press"}, {"keyCode", 0}, {"text", "a"}});
    demo.desktop({{"op", "press"}, {"keyCode", 4}, {"flags", {"cmd"}}, {"text", "h"}});

    demo.step("The student tries to copy with Cmd+C: this exam's policy blocks it");
    demo.desktop({{"op", "press"}, {"keyCode", 8}, {"flags", {"cmd"}}, {"text", "c"}});

    demo.step("The student opens Apple's on-screen keyboard over the exam: the policy permits it, the watchdog leaves it");
    // This window has the same layer, 3, as the note window added later, so the two steps contrast
    // a permitted owner with one that is not. The keyboard covers Y 620 to 920 and the note Y 200
    // to 520, so they do not overlap.
    demo.desktop({{"op", "launch_application"},
                  {"application",
                   {{"pid", 760},
                    {"localizedName", "Accessibility Keyboard"},
                    {"bundleIdentifier", "com.apple.AssistiveControl"},
                    {"executablePath", "/System/Library/CoreServices/AssistiveControl.app/Contents/MacOS/AssistiveControl"},
                    {"activationPolicy", 1},
                    {"signingIdentifier", "com.apple.AssistiveControl"},
                    {"anchorApple", true},
                    {"windows",
                     {{{"kCGWindowOwnerName", "Accessibility Keyboard"},
                       {"kCGWindowNumber", 4300},
                       {"kCGWindowLayer", 3},
                       {"kCGWindowAlpha", 1},
                       {"kCGWindowSharingState", 1},
                       {"kCGWindowBounds", {{"X", 300}, {"Y", 620}, {"Width", 900}, {"Height", 300}}}}}}}}});
    // The watchdog works on the simulated clock, so a step that needs a tick has to advance it by
    // hand.
    demo.desktop({{"op", "advance_clock"}, {"ms", 200}});

    demo.step("A prohibited chat application starts: the next tick asks it to quit and reports it");
    demo.desktop({{"op", "launch_application"},
                  {"application",
                   {{"pid", 780},
                    {"localizedName", "Chat"},
                    {"bundleIdentifier", "com.example.chat"},
                    {"executablePath", "/Applications/Chat.app/Contents/MacOS/Chat"},
                    {"bundlePath", "/Applications/Chat.app"}}}});
    demo.desktop({{"op", "advance_clock"}, {"ms", 200}});

    demo.step("A floating note window appears over the exam");
    demo.desktop({{"op", "add_window"},
                  {"window",
                   {{"kCGWindowOwnerPID", 777},
                    {"kCGWindowOwnerName", "Quick Notes"},
                    {"kCGWindowNumber", 4242},
                    {"kCGWindowLayer", 3},
                    {"kCGWindowAlpha", 1},
                    {"kCGWindowSharingState", 1},
                    {"kCGWindowBounds", {{"X", 300}, {"Y", 200}, {"Width", 420}, {"Height", 320}}}}}});

    demo.step("200 ms later the watchdog ticks: the owner is hidden, the exam window brought back");
    demo.desktop({{"op", "advance_clock"}, {"ms", 200}});
    demo.step("The window is still there on the next tick: its owner is terminated (the report waits out 1.5 s)");
    demo.desktop({{"op", "advance_clock"}, {"ms", 200}});

    demo.step("The student opens the screenshot tool; the next tick ends it without a report");
    demo.desktop({{"op", "put_application"},
                  {"application",
                   {{"pid", 888},
                    {"localizedName", "screencaptureui"},
                    {"bundleIdentifier", "com.apple.screencaptureui"},
                    {"executablePath", "/System/Library/CoreServices/screencaptureui.app/Contents/MacOS/screencaptureui"}}}});
    demo.desktop({{"op", "advance_clock"}, {"ms", 200}});

    demo.step("The exam ends: the lockdown is lifted (and the pasteboard cleared)");
    demo.command({{"action", "stop_lockdown"}}, "lockdown_stopped");
    demo.desktop({{"op", "wait_idle"}});

    demo.step("The exam server asks for the signed session report: counts and a hash chain over every "
              "violation line above, which it checks against the events the browser forwarded");
    demo.command({{"action", "session_report"}, {"nonce", "exam-demo-final"}}, "session_report");

    demo.step("What the sidecar did to the desktop, in order");
    // This has to come before the stop command, because desktop() ends with a ping that only a
    // running sidecar can answer.
    demo.desktop({{"op", "actions"}, {"clear", true}});

    demo.step("The host shuts the sidecar down");
    demo.command({{"action", "stop"}}, "shutdown");
    sidecar.closeStdin();
    return 0;
}

int runInteractive(Sidecar& sidecar, Control& control, const Options& o) {
    // Not fatal here, unlike in the demo: JSON commands go through the pipe and work without the
    // control channel.
    if (!control.connect(o.control, std::chrono::seconds(5)))
        say("korven_host: the control channel at " + o.control + " does not answer; ':' lines will fail");
    // From here the reader thread prints on its own, so the loop below never waits for the answer
    // to a command. Lines that came during the connection attempt are printed first.
    sidecar.printAsTheyCome();
    say("Type JSON commands (or a bare command name), ':' lines for the desktop, ':quit' to end.");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        if (line == ":quit") break;
        if (line.front() == ':') {
            std::string problem;
            auto request = controlLine(line.substr(1), problem);
            if (!request) {
                say("   " + problem);
                continue;
            }
            auto reply = control.request(*request);
            say("<= " + (reply ? *reply : std::string("(no answer from the control channel)")));
            continue;
        }
        std::string command = line;
        // A line that does not begin with a brace is taken whole as the action name and quoted by
        // the JSON library, so quotes or backslashes in it cannot break the message.
        if (command.front() != '{') command = dump(json{{"action", command}});
        // A failed write means that the sidecar has stopped reading, so further input would be
        // pointless.
        if (!sidecar.send(command)) break;
    }
    // Reached by ":quit", end of input and a failed write alike. main waits for the child next,
    // and that wait depends on the sidecar seeing the end of its input.
    sidecar.closeStdin();
    return 0;
}

}  // namespace

// Exit codes: 2 for bad arguments, 1 when the session fails or the sidecar ends with anything but
// 0, and 0 otherwise. SIGPIPE is ignored before anything else, so that writing to a sidecar that
// has gone gives an error return.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the current one and moves i past it, so the loop does not read
        // the value as an option. With "--control /tmp/x", i goes from the option to the path, and
        // the loop's own step then leaves both behind.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "korven_host: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--demo") o.demo = true;
        else if (a == "--sidecar") o.sidecar = value();
        else if (a == "--scenario") o.scenario = value();
        else if (a == "--control") o.control = value();
        else if (a == "--electron-pid") o.electronPid = std::atoi(value().c_str());
        else {
            std::fprintf(stderr,
                         "usage: korven_host [--demo] [--scenario FILE] [--sidecar PATH] [--control SOCKET] "
                         "[--electron-pid N]\n");
            return 2;
        }
    }
    if (o.sidecar.empty()) o.sidecar = ownDirectory() + "/KorvenLockdownMac";
    // The process id keeps hosts that run at the same time apart: pid 4321 uses
    // /tmp/korven-host-4321.sock.
    if (o.control.empty()) o.control = "/tmp/korven-host-" + std::to_string(::getpid()) + ".sock";

    Sidecar sidecar;
    if (!sidecar.start(o)) {
        // Covers a failed pipe or fork, whose errno is still set here.
        std::perror("korven_host: cannot start the sidecar");
        return 1;
    }
    say("== sidecar " + o.sidecar + " started as pid " + std::to_string(sidecar.pid()) +
        (o.scenario.empty() ? std::string(" on the default simulated desktop") : " on scenario " + o.scenario));
    int result = 0;
    {
        // The inner block closes the control connection before the wait below, so it is not held
        // open while the sidecar shuts down.
        Control control;
        result = o.demo ? runDemo(sidecar, control, o) : runInteractive(sidecar, control, o);
    }
    const int status = sidecar.waitForExit();
    say("== sidecar exited with status " + std::to_string(status));
    ::unlink(o.control.c_str());
    // A failed session takes precedence over the child's status. Any other status than 0 is folded
    // into 1, so a sidecar killed by signal 11, reported above as 139, makes the host return 1.
    return result != 0 ? result : (status == 0 ? 0 : 1);
}

#include "platform/sim/control_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/dispatch.h"
#include "platform/sim/scenario.h"
#include "platform/threads.h"

namespace platform::sim {

using nlohmann::json;

namespace {

// Longest request line accepted; a longer one is answered with an error and skipped.
constexpr std::size_t kMaxLineBytes = 8u << 20;

struct RequestError {
    std::string message;
};

[[noreturn]] void reject(std::string message) { throw RequestError{std::move(message)}; }

const json* param(const json& request, const char* key) {
    auto it = request.find(key);
    return it == request.end() ? nullptr : &*it;
}

const json& required(const json& request, const char* key) {
    const json* v = param(request, key);
    if (v == nullptr) reject(std::string(key) + ": missing");
    return *v;
}

int64_t intParam(const json& v, const char* key, int64_t lo, int64_t hi) {
    if (!v.is_number_integer() && !v.is_number_unsigned())
        reject(std::string(key) + ": expected an integer");
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi))
        reject(std::string(key) + ": out of range");
    const int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) reject(std::string(key) + ": out of range " + std::to_string(lo) + ".." + std::to_string(hi));
    return i;
}

int32_t pidParam(const json& request) {
    return static_cast<int32_t>(intParam(required(request, "pid"), "pid", 1, std::numeric_limits<int32_t>::max()));
}

void allowOnly(const json& request, std::initializer_list<const char*> keys) {
    for (auto it = request.begin(); it != request.end(); ++it) {
        if (it.key() == "op" || it.key() == "id") continue;
        bool known = false;
        for (const char* k : keys) known = known || it.key() == k;
        if (!known) reject(it.key() + ": unknown key for this request");
    }
}

void check(const std::optional<std::string>& error) {
    if (error) reject(*error);
}

json tapsJson(const SimulatedDesktop& desktop) {
    json out = json::array();
    for (const auto& t : desktop.taps()) {
        out.push_back({{"tap", t.id},
                       {"valid", t.valid},
                       {"enabled", t.enabled},
                       {"attached", t.attached},
                       {"released", t.released},
                       {"eventsOfInterest", t.eventsOfInterest}});
    }
    return out;
}

json actionsJson(const std::vector<Action>& actions) {
    json out = json::array();
    for (const auto& a : actions) out.push_back(a.toJson());
    return out;
}

int64_t uptimeMs(const SimulatedDesktop& desktop) { return desktop.uptimeNanoseconds() / 1'000'000; }

void serve(SimulatedDesktop& desktop, const std::string& op, const json& request, json& reply) {
    if (op == "ping") {
        allowOnly(request, {});
    } else if (op == "set") {
        allowOnly(request, {"desktop"});
        check(applyDesktopDescription(desktop, required(request, "desktop")));
    } else if (op == "get_state") {
        allowOnly(request, {});
        reply["desktop"] = desktop.snapshot();
        reply["taps"] = tapsJson(desktop);
        reply["uptimeMs"] = uptimeMs(desktop);
    } else if (op == "put_application") {
        allowOnly(request, {"application"});
        ApplicationSpec app;
        check(readApplication(required(request, "application"), "application", app));
        desktop.putApplication(app);
    } else if (op == "remove_application") {
        allowOnly(request, {"pid"});
        desktop.removeApplication(pidParam(request));
    } else if (op == "put_process") {
        allowOnly(request, {"process"});
        ProcessSpec p;
        check(readProcess(required(request, "process"), "process", p));
        desktop.putProcess(p);
    } else if (op == "remove_process") {
        allowOnly(request, {"pid"});
        desktop.removeProcess(pidParam(request));
    } else if (op == "put_code_signing") {
        allowOnly(request, {"guest"});
        CodeSigningSpec g;
        check(readCodeSigning(required(request, "guest"), "guest", g));
        desktop.putCodeSigning(g);
    } else if (op == "launch_application") {
        allowOnly(request, {"application"});
        LaunchSpec launch;
        check(readLaunch(required(request, "application"), "application", launch));
        check(desktop.launchApplication(launch));
    } else if (op == "set_pasteboard") {
        allowOnly(request, {"text"});
        const json& text = required(request, "text");
        if (!text.is_null() && !text.is_string()) reject("text: expected a string or null");
        desktop.setPasteboardText(text.is_null() ? std::nullopt : std::optional<std::string>(text.get<std::string>()));
    } else if (op == "remove_code_signing") {
        allowOnly(request, {"pid"});
        desktop.removeCodeSigning(pidParam(request));
    } else if (op == "end_process") {
        allowOnly(request, {"pid"});
        desktop.removeProcessEverywhere(pidParam(request));
    } else if (op == "add_window") {
        allowOnly(request, {"window", "index"});
        std::size_t index = 0;
        if (const json* i = param(request, "index"))
            index = static_cast<std::size_t>(intParam(*i, "index", 0, std::numeric_limits<int32_t>::max()));
        if (!desktop.insertWindow(required(request, "window"), index))
            reject("the current window list is not a list; replace it with set first");
    } else if (op == "remove_windows") {
        allowOnly(request, {"pid"});
        desktop.removeWindowsOf(pidParam(request));
    } else if (op == "key") {
        SimulatedEvent e;
        check(readEvent(request, "", e, {"op", "id"}));
        reply["result"] = deliveryName(desktop.deliverKeyEvent(e));
    } else if (op == "press") {
        SimulatedEvent e;
        check(readEvent(request, "", e, {"op", "id"}));
        if (param(request, "type") != nullptr) reject("type: press sends a key down and a key up itself");
        const Delivery down = desktop.deliverKeyEvent(cg::kEventKeyDown, e);
        const Delivery up = desktop.deliverKeyEvent(cg::kEventKeyUp, e);
        reply["result"] = deliveryName(down);
        reply["down"] = deliveryName(down);
        reply["up"] = deliveryName(up);
    } else if (op == "tap_disabled") {
        allowOnly(request, {"reason"});
        uint32_t type = cg::kEventTapDisabledByTimeout;
        if (const json* r = param(request, "reason")) {
            if (*r == "timeout") type = cg::kEventTapDisabledByTimeout;
            else if (*r == "user_input") type = cg::kEventTapDisabledByUserInput;
            else if (*r == "silent") type = 0;
            else reject("reason: expected timeout, user_input or silent");
        }
        if (type == 0) {
            reply["switchedOff"] = desktop.switchTapsOff();
        } else {
            reply["result"] = deliveryName(desktop.deliverTapDisabled(type));
        }
    } else if (op == "advance_clock") {
        allowOnly(request, {"ms"});
        const int64_t ms = intParam(required(request, "ms"), "ms", 0, 1'000'000'000'000);
        desktop.advanceClock(ms);
        reply["uptimeMs"] = uptimeMs(desktop);
    } else if (op == "set_clock") {
        allowOnly(request, {"uptimeMs", "wallClock"});
        if (const json* u = param(request, "uptimeMs")) {
            const int64_t ms = intParam(*u, "uptimeMs", 0, 9'000'000'000'000);
            if (!desktop.setUptime(ms * 1'000'000))
                reject("uptimeMs: the uptime cannot go back (now " + std::to_string(uptimeMs(desktop)) + " ms)");
        }
        if (const json* w = param(request, "wallClock")) {
            if (!w->is_number() || w->get<double>() < 0) reject("wallClock: expected seconds since 1970");
            desktop.setWallClock(w->get<double>());
        }
        reply["uptimeMs"] = uptimeMs(desktop);
    } else if (op == "actions") {
        allowOnly(request, {"clear"});
        bool clear = false;
        if (const json* c = param(request, "clear")) {
            if (!c->is_boolean()) reject("clear: expected true or false");
            clear = c->get<bool>();
        }
        reply["actions"] = actionsJson(clear ? desktop.takeActions() : desktop.actions());
    } else if (op == "clear_actions") {
        allowOnly(request, {});
        desktop.clearActions();
    } else if (op == "counts") {
        allowOnly(request, {});
        reply["counts"] = desktop.queryCounts();
    } else if (op == "wait_idle") {
        allowOnly(request, {});
        dispatch::waitUntilIdle();
    } else {
        reject("unknown op '" + op + "'");
    }
}

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;  // a client gone mid-reply is no reason to die
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on each client socket instead
#endif

bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, kSendFlags);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// A stream socket that is not inherited by programs the process starts.
int openSocket() {
#if defined(SOCK_CLOEXEC)
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#endif
}

// The effective user id of the process at the other end of a connected Unix socket.
std::optional<uid_t> peerUserId(int fd) {
#if defined(__APPLE__)
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
    return uid;
#else
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials.uid;
#endif
}

void serveClient(SimulatedDesktop& desktop, int fd) {
    std::string pending;
    bool skipping = false;  // inside an over-long line, up to its line feed
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::size_t start = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            if (buffer[i] != '\n') continue;
            if (skipping) {
                skipping = false;
            } else {
                pending.append(buffer + start, i - start);
                if (!pending.empty() && pending.back() == '\r') pending.pop_back();
                if (pending.find_first_not_of(" \t") != std::string::npos &&
                    !sendAll(fd, controlReplyLine(handleControlRequest(desktop, pending))))
                    return;
            }
            pending.clear();
            start = i + 1;
        }
        if (!skipping) pending.append(buffer + start, static_cast<std::size_t>(n) - start);
        if (!skipping && pending.size() > kMaxLineBytes) {
            pending.clear();
            skipping = true;
            const json reply{{"ok", false}, {"error", "request longer than 8 MiB; skipped to its end"}};
            if (!sendAll(fd, controlReplyLine(reply))) return;
        }
    }
}

}  // namespace

json handleControlRequest(SimulatedDesktop& desktop, std::string_view line) {
    json reply{{"ok", true}};
    try {
        std::string error;
        auto request = parseJson(line, &error);
        if (!request) return json{{"ok", false}, {"error", error}};
        if (!request->is_object()) return json{{"ok", false}, {"error", "a request is a JSON object"}};
        if (auto id = request->find("id"); id != request->end()) reply["id"] = *id;
        const json* op = param(*request, "op");
        if (op == nullptr || !op->is_string()) reject("op: missing or not a string");
        reply["op"] = *op;
        serve(desktop, op->get<std::string>(), *request, reply);
        return reply;
    } catch (const RequestError& e) {
        reply["error"] = e.message;
    } catch (const std::exception& e) {
        reply["error"] = std::string("invalid request: ") + e.what();
    } catch (...) {
        reply["error"] = "invalid request";
    }
    reply["ok"] = false;
    for (const char* k : {"result", "down", "up", "desktop", "taps", "actions", "counts", "uptimeMs"}) reply.erase(k);
    return reply;
}

std::string controlReplyLine(const json& reply) {
    try {
        return reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    } catch (...) {
        return "{\"error\":\"reply could not be written\",\"ok\":false}\n";
    }
}

std::optional<std::string> startControlChannel(SimulatedDesktop& desktop, const std::string& socketPath) {
    sockaddr_un address{};
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path)
        return "control socket path must be 1 to " + std::to_string(sizeof address.sun_path - 1) + " bytes long";
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());

    struct stat st{};
    if (::lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return "control socket path " + socketPath + " exists and is not a socket";
        // Only a socket nobody answers on is left over from an earlier run; a live one belongs
        // to another sidecar, which would lose its channel if it were replaced.
        const int probe = openSocket();
        if (probe < 0) return std::string("cannot create the control socket: ") + std::strerror(errno);
        const bool answered = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const int why = errno;
        ::close(probe);
        if (answered) return "control socket " + socketPath + " is in use by another process";
        if (why != ECONNREFUSED) return "cannot tell whether control socket " + socketPath + " is in use: " + std::strerror(why);
        ::unlink(socketPath.c_str());
    }
    const int fd = openSocket();
    if (fd < 0) return std::string("cannot create the control socket: ") + std::strerror(errno);
    // The socket is created owner-only: a mode set after bind would leave it open to anyone the
    // umask allows until then. Nothing else in the process sets the umask, and this only narrows
    // what another thread might create meanwhile.
    const mode_t previousMask = ::umask(0177);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int bindError = errno;
    ::umask(previousMask);
    if (!bound || ::listen(fd, 4) != 0) {
        const std::string why = std::strerror(bound ? errno : bindError);
        ::close(fd);
        return "cannot listen on " + socketPath + ": " + why;
    }
    std::thread([&desktop, fd] {
        platform::nameCurrentThread("KorvenSimControl");
        for (;;) {
            const int client = ::accept(fd, nullptr, nullptr);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            ::fcntl(client, F_SETFD, FD_CLOEXEC);
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
            const int on = 1;
            ::setsockopt(client, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
            // The socket's mode keeps other users out; the peer's credentials make sure.
            if (peerUserId(client) == ::geteuid()) {
                serveClient(desktop, client);
            } else {
                const json refusal{{"ok", false}, {"error", "the control channel serves its own user only"}};
                sendAll(client, controlReplyLine(refusal));
            }
            ::close(client);
        }
    }).detach();
    return std::nullopt;
}

}  // namespace platform::sim

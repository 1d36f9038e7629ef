#include "lockdown/session_evidence.h"

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

#include "common/text.h"
#include "ipc/ipc_output.h"
#include "platform/services.h"

namespace session {
namespace {

constexpr std::string_view kEvidenceEvents[] = {
    "key_blocked",       "overlay_blocked", "overlay_blocked_failed", "overlay_persistent",
    "elevated_overlay_detected", "display_violation", "prohibited_app", "lockdown_health",
    "lockdown_failed",   "hook_paused",     "hook_resumed",           "lockdown_started",
    "lockdown_stopped",
};

using Digest = std::array<unsigned char, 32>;

struct Recorder {
    std::mutex lock;
    Snapshot state;  // chainHex unused here; `chain` holds the value
    Digest chain{};
};

Recorder& recorder() {
    static auto* r = new Recorder();  // written from any thread until the process ends
    return *r;
}

int64_t nowSeconds() {
    const double seconds = platform::clock().secondsSince1970();
    return std::isfinite(seconds) ? static_cast<int64_t>(seconds) : 0;
}

// A failed library leaves the chain where it was; the verifier then sees a mismatch rather
// than a report that only looks complete.
void extend(Digest& chain, const std::string& line) {
    auto sha = platform::crypto().sha256();
    if (!sha) return;
    sha->update(chain.data(), chain.size());
    sha->update(line.data(), line.size());
    if (auto next = sha->finish()) chain = *next;
}

}  // namespace

bool isEvidenceEvent(std::string_view event) {
    for (std::string_view name : kEvidenceEvents) {
        if (name == event) return true;
    }
    return false;
}

void observeLine(const json::Value& object, const std::string& line) {
    const std::optional<std::string> event = json::stringMember(object, "event");
    if (!event || !isEvidenceEvent(*event)) return;
    Recorder& r = recorder();
    std::lock_guard<std::mutex> guard(r.lock);
    Snapshot& s = r.state;
    if (s.active) {
        extend(r.chain, line);
        ++s.counts[*event];
        ++s.events;
        if (*event == "hook_paused") s.paused = true;
        if (*event == "hook_resumed") s.paused = false;
    }
    const auto close = [&] {
        if (!s.active) return;
        s.active = false;
        s.endedAt = nowSeconds();
    };
    if (*event == "lockdown_stopped") {
        close();
    } else if (*event == "lockdown_started") {
        const std::optional<std::string> id = json::stringMember(object, "sessionId");
        if (json::boolMember(object, "success") == true && id && !(s.active && *id == s.sessionId)) {
            const uint64_t number = s.number + 1;
            s = Snapshot{};
            s.exists = true;
            s.active = true;
            s.sessionId = *id;
            s.number = number;
            s.startedAt = nowSeconds();
            s.policySha256 = json::stringMember(object, "policySha256").value_or("");
            r.chain = Digest{};
        } else if (json::boolMember(object, "hookActive") != true) {
            close();
        }
    }
}

void install() { IpcOutput::setLineObserver(&observeLine); }

Snapshot snapshot() {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> guard(r.lock);
    Snapshot copy = r.state;
    copy.chainHex = text::lowercaseHex(r.chain.data(), r.chain.size());
    return copy;
}

std::string newSessionId() {
    std::array<unsigned char, 16> bytes{};
    if (!platform::crypto().randomBytes(bytes.data(), bytes.size())) {
        // Never the same id twice in one process, even without a generator: the number and
        // the uptime tell sessions apart (they are not secrets).
        static std::atomic<uint64_t> fallback{0};
        const uint64_t a = ++fallback;
        const uint64_t b = static_cast<uint64_t>(platform::clock().uptimeNanoseconds());
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<unsigned char>(a >> (8 * i));
            bytes[8 + i] = static_cast<unsigned char>(b >> (8 * i));
        }
    }
    return text::lowercaseHex(bytes.data(), bytes.size());
}

void resetForTesting() {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> guard(r.lock);
    r.state = Snapshot{};
    r.chain = Digest{};
}

}  // namespace session

// Any text as a host's exam policy: the checker never crashes; a refusal names a field of the
// policy; an accepted policy's canonical form is itself accepted, unchanged, with the same hash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json.h"
#include "lockdown/exam_policy.h"
#include "platform/services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        platform::setProcessArguments({"KorvenLockdownMac"});
        platform::install(platform::nativeServices());
        return true;
    }();
    (void)ready;
    const auto value = json::parse(std::string(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    const lockdown::PolicyParse parsed = lockdown::parseExamPolicy(&*value);
    if (!parsed.policy) {
        if (parsed.field.rfind("policy", 0) != 0 || parsed.problem.empty()) std::abort();
        return 0;
    }
    const lockdown::PolicyParse again = lockdown::parseExamPolicy(&parsed.policy->canonical);
    if (!again.policy || again.policy->sha256 != parsed.policy->sha256 || again.policy->canonical != parsed.policy->canonical)
        std::abort();
    return 0;
}

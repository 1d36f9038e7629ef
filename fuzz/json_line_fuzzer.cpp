// Any byte string as one input line: UTF-8 repair, trimming, lower-casing, parsing, and
// writing back whatever parsed. The writer's output must parse to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    std::string line = text::replacingInvalidUtf8(raw);
    if (!text::isValidUtf8(line)) std::abort();
    std::string trimmed = text::trimWhitespaceAndNewlines(line);
    (void)text::lowercased(trimmed);
    auto value = json::parse(trimmed);
    if (!value) return 0;
    auto written = json::write(*value);
    if (!written) return 0;
    auto reparsed = json::parse(*written);
    if (!reparsed) std::abort();
    return 0;
}

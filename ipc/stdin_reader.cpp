#include "ipc/stdin_reader.h"

#include <string>
#include <thread>

#include "ipc/command_dispatcher.h"
#include "ipc/ipc_output.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/stdio.h"
#include "platform/threads.h"

namespace ipc {
namespace {

constexpr const char* kReaderThreadName = "KorvenLockdownMac-StdinReader";

// Reads standard input to its end, one line at a time, with no limit on a line's length.
// A last line without a line feed is still a line.
void readLoop() {
    platform::nameCurrentThread(kReaderThreadName);
    platform::setCurrentThreadQualityOfService(platform::dispatch::QualityOfService::userInteractive);
    std::string pending;
    char chunk[64 * 1024];
    for (;;) {
        const long n = platform::readStandardInput(chunk, sizeof chunk);
        if (n <= 0) break;  // end of input, or an input that can no longer be read (not "not yet")
        // Only the new bytes can hold a line feed: a long line costs one scan, not one per chunk.
        std::size_t searchFrom = pending.size();
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t lineStart = 0;
        for (std::size_t lf = pending.find('\n', searchFrom); lf != std::string::npos;
             lf = pending.find('\n', lineStart)) {
            handleInputLine(std::string_view(pending).substr(lineStart, lf - lineStart));
            lineStart = lf + 1;
        }
        pending.erase(0, lineStart);
    }
    if (!pending.empty()) handleInputLine(pending);
    shutdownProcess(0);
}

// Nobody hears the sidecar any more: end the session as the end of input does.
void endSessionWithoutOutput() { shutdownProcess(0); }

}  // namespace

void handleInputLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string trimmed = text::trimWhitespaceAndNewlines(text::replacingInvalidUtf8(line));
    if (trimmed.empty()) return;
    const std::optional<json::Value> value = json::parse(trimmed);
    if (!value || !value->is_object()) return;
    handleIpcCommand(*value);
}

void startStdinCommandLoop() {
    IpcOutput::setOutputLostHandler(endSessionWithoutOutput);
    std::thread reader(readLoop);
    reader.detach();
}

}  // namespace ipc

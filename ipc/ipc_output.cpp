#include "ipc/ipc_output.h"

#include <cstdio>
#include <mutex>

#include "platform/stdio.h"

namespace IpcOutput {
namespace {

struct Writer {
    std::mutex writeLock;
    std::function<void(const std::string&)> testSink;  // guarded by writeLock
    bool outputClosed = false;                         // the host closed its end; guarded by writeLock
};

Writer& writer() {
    static Writer* w = new Writer();  // used by threads until the process ends
    return *w;
}

}  // namespace

void send(const json::Value& object) {
    auto& w = writer();
    std::lock_guard<std::mutex> lock(w.writeLock);
    std::optional<std::string> text = json::write(object);
    if (!text) return;
    if (w.testSink) {
        w.testSink(*text);
        return;
    }
    if (w.outputClosed) return;
    text->push_back('\n');
    // A closed pipe (SIGPIPE is ignored at start-up) marks the output closed: later lines are
    // dropped instead of failing one by one; the reader sees the end of input and shuts down.
    if (!platform::writeStandardOutput(*text)) w.outputClosed = true;
    std::fflush(stdout);
}

void setLineSinkForTesting(std::function<void(const std::string& line)> sink) {
    auto& w = writer();
    std::lock_guard<std::mutex> lock(w.writeLock);
    w.testSink = std::move(sink);
}

}  // namespace IpcOutput

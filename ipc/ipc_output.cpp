#include "ipc/ipc_output.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/stdio.h"

namespace IpcOutput {
namespace {

struct Writer {
    std::atomic<bool> closed{false};  // closeForGood: read before and after taking writeLock
    std::mutex writeLock;
    // The rest is guarded by writeLock.
    std::function<void(const std::string&)> testSink;
    bool outputLost = false;            // standard output is gone for good
    void (*outputLostHandler)() = nullptr;
    bool outputLostHandled = false;     // the handler ran (or is running)
    void (*lineObserver)(const json::Value&, const std::string&) = nullptr;

    // The handler to run now, when the loss has not been handled yet.
    void (*handlerToRun())() {
        if (!outputLost || outputLostHandled || outputLostHandler == nullptr) return nullptr;
        outputLostHandled = true;
        return outputLostHandler;
    }
};

Writer& writer() {
    static Writer* w = new Writer();  // used by threads until the process ends
    return *w;
}

}  // namespace

void send(const json::Value& object) {
    auto& w = writer();
    void (*lost)() = nullptr;
    if (w.closed.load()) return;
    {
        std::lock_guard<std::mutex> lock(w.writeLock);
        if (w.closed.load()) return;  // closed while this line waited for the lock
        std::optional<std::string> text = json::write(object);
        if (!text) return;
        if (!w.testSink && w.outputLost) return;
        if (w.lineObserver) w.lineObserver(object, *text);
        if (w.testSink) {
            w.testSink(*text);
            return;
        }
        text->push_back('\n');
        // SIGPIPE is ignored at start-up, so a closed pipe is an error here, not a kill.
        if (!platform::writeStandardOutput(*text)) {
            w.outputLost = true;
            lost = w.handlerToRun();
        }
        std::fflush(stdout);
    }
    // Outside the lock: the handler ends the process, and other writers must not wait on it.
    if (lost) lost();
}

void setOutputLostHandler(void (*handler)()) {
    auto& w = writer();
    void (*lost)() = nullptr;
    {
        std::lock_guard<std::mutex> lock(w.writeLock);
        w.outputLostHandler = handler;
        lost = w.handlerToRun();
    }
    if (lost) lost();
}

void setLineObserver(void (*observer)(const json::Value& object, const std::string& line)) {
    auto& w = writer();
    std::lock_guard<std::mutex> lock(w.writeLock);
    w.lineObserver = observer;
}

void closeForGood() { writer().closed.store(true); }

void setLineSinkForTesting(std::function<void(const std::string& line)> sink) {
    auto& w = writer();
    std::lock_guard<std::mutex> lock(w.writeLock);
    w.testSink = std::move(sink);
}

}  // namespace IpcOutput

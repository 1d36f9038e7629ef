#include "platform/dispatch.h"

#include "platform/services.h"

// The calls above platform/ go to whichever dispatch the installed backend brings.
namespace platform::dispatch {
namespace {
Dispatch& installed() { return *services().dispatch; }
}  // namespace

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label, QualityOfService qos) {
    return installed().createSerialQueue(std::move(label), qos);
}

std::shared_ptr<TimerSource> TimerSource::create(std::shared_ptr<SerialQueue> queue) {
    SerialQueue& target = *queue;
    return target.createTimer(std::move(queue));
}

void asyncUtility(Task task) { installed().asyncUtility(std::move(task)); }
void asyncMain(Task task) { installed().asyncMain(std::move(task)); }
void syncMain(Task task) { installed().syncMain(std::move(task)); }
bool isMainThread() { return installed().isMainThread(); }
void runMainRunLoop() { installed().runMainRunLoop(); }
void stopMainRunLoop() { installed().stopMainRunLoop(); }
bool isMainRunLoopRunning() { return installed().isMainRunLoopRunning(); }

}  // namespace platform::dispatch

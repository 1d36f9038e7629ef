// macOS only: Grand Central Dispatch queues, dispatch timer sources and the main run loop;
// no policy.
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/mac/mac_dispatch.h"
#include "platform/services.h"

namespace platform::macos::gcd {
namespace {

// The key under which each serial queue carries its own State, so isCurrent can ask GCD.
char kQueueIdentityKey;

void runDrained(const Task& task) {
    @autoreleasepool {
        if (task) task();
    }
}

std::atomic<bool> g_mainRunLoopRunning{false};

}  // namespace

// ---------------------------------------------------------------- serial queues

struct SerialQueue::State {
    std::string label;
    dispatch_queue_t queue = nil;  // strong (ARC)
};

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
    std::shared_ptr<SerialQueue> q(new SerialQueue());
    q->state_ = std::make_shared<State>();
    q->state_->label = std::move(label);
    dispatch_queue_attr_t attributes =
        dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INITIATED, 0);
    q->state_->queue = dispatch_queue_create(q->state_->label.c_str(), attributes);
    dispatch_queue_set_specific(q->state_->queue, &kQueueIdentityKey, q->state_.get(), nullptr);
    return q;
}

// Tasks already queued still run: each holds the GCD queue until it has.
SerialQueue::~SerialQueue() = default;

void SerialQueue::async(Task task) {
    dispatch_async(state_->queue, ^{
      runDrained(task);
    });
}

void SerialQueue::sync(Task task) {
    if (isCurrent()) {
        runDrained(task);
        return;
    }
    dispatch_sync(state_->queue, ^{
      runDrained(task);
    });
}

bool SerialQueue::isCurrent() const { return dispatch_get_specific(&kQueueIdentityKey) == state_.get(); }

const std::string& SerialQueue::label() const { return state_->label; }

// ---------------------------------------------------------------- global and main queues

void asyncUtility(Task task) {
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_UTILITY, 0), ^{
      runDrained(task);
    });
}

void asyncMain(Task task) {
    dispatch_async(dispatch_get_main_queue(), ^{
      runDrained(task);
    });
}

void syncMain(Task task) {
    if (isMainThread()) {
        runDrained(task);
        return;
    }
    dispatch_sync(dispatch_get_main_queue(), ^{
      runDrained(task);
    });
}

bool isMainThread() { return pthread_main_np() != 0; }

void runMainRunLoop() {
    if (!isMainThread()) return;
    g_mainRunLoopRunning.store(true);
    CFRunLoopRun();
    g_mainRunLoopRunning.store(false);
}

void stopMainRunLoop() { CFRunLoopStop(CFRunLoopGetMain()); }

bool isMainRunLoopRunning() { return g_mainRunLoopRunning.load(); }

// ---------------------------------------------------------------- timers

struct TimerSource::State {
    std::mutex mutex;
    dispatch_source_t source = nil;  // strong (ARC)
    std::shared_ptr<SerialQueue> queue;
    Task handler;
    bool activated = false;
    bool cancelled = false;
};

std::shared_ptr<TimerSource> TimerSource::create(std::shared_ptr<SerialQueue> queue) {
    std::shared_ptr<TimerSource> timer(new TimerSource());
    timer->state_ = std::make_shared<State>();
    timer->state_->queue = std::move(queue);
    timer->state_->source = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, timer->state_->queue->state_->queue);
    // The handler is read at each firing, so a later setHandler replaces it; a firing after
    // the timer is gone finds no state and does nothing.
    std::weak_ptr<State> weak = timer->state_;
    dispatch_source_set_event_handler(timer->state_->source, ^{
      const std::shared_ptr<State> state = weak.lock();
      if (!state) return;
      Task handler;
      {
          std::lock_guard<std::mutex> lock(state->mutex);
          if (state->cancelled) return;
          handler = state->handler;
      }
      runDrained(handler);
    });
    return timer;
}

TimerSource::~TimerSource() { cancel(); }

void TimerSource::schedule(int64_t firstDeadlineNanos, int64_t intervalNanos, int64_t leewayNanos) {
    const int64_t delay = std::max<int64_t>(0, firstDeadlineNanos - platform::clock().uptimeNanoseconds());
    const uint64_t interval = intervalNanos > 0 ? static_cast<uint64_t>(intervalNanos) : DISPATCH_TIME_FOREVER;
    dispatch_source_set_timer(state_->source, dispatch_time(DISPATCH_TIME_NOW, delay), interval,
                              static_cast<uint64_t>(std::max<int64_t>(0, leewayNanos)));
}

void TimerSource::setHandler(Task handler) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->handler = std::move(handler);
}

void TimerSource::resume() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->activated || state_->cancelled) return;
    state_->activated = true;
    dispatch_activate(state_->source);
}

// A source must be active when its last reference goes, so a cancelled one that never ran is
// activated after the cancel (it then never fires).
void TimerSource::cancel() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->handler = nullptr;
    dispatch_source_cancel(state_->source);
    if (!state_->activated) {
        state_->activated = true;
        dispatch_activate(state_->source);
    }
}

bool TimerSource::isCancelled() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->cancelled;
}

}  // namespace platform::macos::gcd

// macOS only: Grand Central Dispatch queues, dispatch timer sources and the main run loop;
// no policy.
//
// Serial queues are GCD queues of the asked quality of service, the utility queue is GCD's
// global one, the main queue is GCD's, served by CFRunLoopRun on the process's main thread
// (the same run loop serves the event tap's source), and timers are dispatch timer sources
// whose deadlines are uptime nanoseconds of platform::clock() (CLOCK_UPTIME_RAW, the dispatch
// clock's own domain). Every task and timer handler runs in its own autorelease pool. The
// simulated desktop and the tests install the portable dispatch instead (its virtual clock
// and idle wait have no counterpart here).
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/mac/mac_backends.h"
#include "platform/mac/mac_quality_of_service.h"

namespace platform::macos {
namespace {

using dispatch::Task;

// The key under which each serial queue carries its own identity, so isCurrent can ask GCD.
char kQueueIdentityKey;

void runDrained(const Task& task) {
    @autoreleasepool {
        if (task) task();
    }
}

class GcdSerialQueue;

class GcdTimer final : public dispatch::TimerSource {
public:
    explicit GcdTimer(dispatch_queue_t queue) : state_(std::make_shared<State>()) {
        state_->source = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
        // The handler is read at each firing, so a later setHandler replaces it; a firing
        // after the timer is gone finds no state and does nothing.
        std::weak_ptr<State> weak = state_;
        dispatch_source_set_event_handler(state_->source, ^{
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
    }
    ~GcdTimer() override { cancel(); }

    // GCD coalesces missed deadlines into one firing; an interval of 0 fires once.
    void schedule(int64_t firstDeadlineNanos, int64_t intervalNanos, int64_t leewayNanos) override {
        const int64_t delay = std::max<int64_t>(0, firstDeadlineNanos - platform::clock().uptimeNanoseconds());
        const uint64_t interval = intervalNanos > 0 ? static_cast<uint64_t>(intervalNanos) : DISPATCH_TIME_FOREVER;
        dispatch_source_set_timer(state_->source, dispatch_time(DISPATCH_TIME_NOW, delay), interval,
                                  static_cast<uint64_t>(std::max<int64_t>(0, leewayNanos)));
    }

    void setHandler(Task handler) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->handler = std::move(handler);
    }

    void resume() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->activated || state_->cancelled) return;
        state_->activated = true;
        dispatch_activate(state_->source);
    }

    // A source must be active when its last reference goes, so a cancelled one that never ran
    // is activated after the cancel (it then never fires).
    void cancel() override {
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

    bool isCancelled() const override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->cancelled;
    }

private:
    struct State {
        std::mutex mutex;
        dispatch_source_t source = nil;  // strong (ARC)
        Task handler;
        bool activated = false;
        bool cancelled = false;
    };
    std::shared_ptr<State> state_;
};

class GcdSerialQueue final : public dispatch::SerialQueue {
public:
    GcdSerialQueue(std::string label, dispatch::QualityOfService qos) : label_(std::move(label)) {
        dispatch_queue_attr_t attributes =
            dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, qosClassOf(qos), 0);
        queue_ = dispatch_queue_create(label_.c_str(), attributes);
        dispatch_queue_set_specific(queue_, &kQueueIdentityKey, this, nullptr);
    }

    // Tasks already queued still run: each holds the GCD queue until it has; isCurrent
    // answers false for them from then on.
    ~GcdSerialQueue() override { dispatch_queue_set_specific(queue_, &kQueueIdentityKey, nullptr, nullptr); }

    void async(Task task) override {
        dispatch_async(queue_, ^{
          runDrained(task);
        });
    }

    void sync(Task task) override {
        if (isCurrent()) {
            runDrained(task);
            return;
        }
        dispatch_sync(queue_, ^{
          runDrained(task);
        });
    }

    bool isCurrent() const override { return dispatch_get_specific(&kQueueIdentityKey) == this; }
    const std::string& label() const override { return label_; }

private:
    std::shared_ptr<dispatch::TimerSource> createTimer(std::shared_ptr<SerialQueue>) override {
        return std::make_shared<GcdTimer>(queue_);
    }

    std::string label_;
    dispatch_queue_t queue_ = nil;  // strong (ARC)
};

class MacDispatch final : public Dispatch {
public:
    std::shared_ptr<dispatch::SerialQueue> createSerialQueue(std::string label,
                                                             dispatch::QualityOfService qos) override {
        return std::make_shared<GcdSerialQueue>(std::move(label), qos);
    }

    void asyncUtility(Task task) override {
        dispatch_async(dispatch_get_global_queue(QOS_CLASS_UTILITY, 0), ^{
          runDrained(task);
        });
    }

    // Served once the main thread runs its run loop; queued until then.
    void asyncMain(Task task) override {
        dispatch_async(dispatch_get_main_queue(), ^{
          runDrained(task);
        });
    }

    void syncMain(Task task) override {
        if (isMainThread()) {
            runDrained(task);
            return;
        }
        dispatch_sync(dispatch_get_main_queue(), ^{
          runDrained(task);
        });
    }

    bool isMainThread() override { return pthread_main_np() != 0; }

    // GCD serves its main queue on the process's main thread only: called on any other
    // thread this returns at once. On the main thread it returns after stopMainRunLoop.
    void runMainRunLoop() override {
        if (!isMainThread()) return;
        running_.store(true);
        CFRunLoopRun();
        running_.store(false);
    }

    void stopMainRunLoop() override { CFRunLoopStop(CFRunLoopGetMain()); }
    bool isMainRunLoopRunning() override { return running_.load(); }

private:
    std::atomic<bool> running_{false};
};

}  // namespace

Dispatch& dispatch() {
    static MacDispatch& instance = *new MacDispatch();  // never destroyed: detached threads use it during exit
    return instance;
}

}  // namespace platform::macos

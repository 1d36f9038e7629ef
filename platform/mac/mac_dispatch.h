#pragma once
// macOS only: Grand Central Dispatch and the main run loop in the shape of
// platform/dispatch.h, for the native dispatch slot; no policy.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Serial queues of user-initiated quality of service, the global utility queue, the main queue
// served by CFRunLoopRun on the process's main thread (the same run loop serves the event
// tap's source) and dispatch timer sources, whose deadlines are uptime nanoseconds of the
// platform clock (CLOCK_UPTIME_RAW, the dispatch clock's own domain). Every task and timer
// handler runs in its own autorelease pool. Unlike the portable dispatch, timers always fire
// in real time and there is no idle wait: those serve the simulated desktop, which keeps the
// portable implementation.
namespace platform::macos::gcd {

using Task = std::function<void()>;

class SerialQueue {
public:
    static std::shared_ptr<SerialQueue> create(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Task task);
    // Runs the task on the queue and waits; on the queue itself it runs in place.
    void sync(Task task);
    bool isCurrent() const;
    const std::string& label() const;

    struct State;

private:
    SerialQueue() = default;
    std::shared_ptr<State> state_;
    friend class TimerSource;
};

void asyncUtility(Task task);
void asyncMain(Task task);
void syncMain(Task task);
bool isMainThread();
// Runs the main run loop; called on the process's main thread, it returns only after
// stopMainRunLoop (elsewhere it returns at once: GCD serves its main queue on that thread only).
void runMainRunLoop();
void stopMainRunLoop();
bool isMainRunLoopRunning();

class TimerSource {
public:
    static std::shared_ptr<TimerSource> create(std::shared_ptr<SerialQueue> queue);
    ~TimerSource();
    TimerSource(const TimerSource&) = delete;
    TimerSource& operator=(const TimerSource&) = delete;

    // First deadline in absolute uptime nanoseconds, then every interval (0: once).
    void schedule(int64_t firstDeadlineNanos, int64_t intervalNanos, int64_t leewayNanos);
    void setHandler(Task handler);
    void resume();
    void cancel();
    bool isCancelled() const;

    struct State;

private:
    TimerSource() = default;
    std::shared_ptr<State> state_;
};

}  // namespace platform::macos::gcd

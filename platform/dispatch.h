#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Grand Central Dispatch and the main run loop, as the sidecar uses them: the main queue
// served by the main run loop, serial queues, the global utility queue and repeating timers.
// Timers read platform::clock(); with a virtual clock they fire only when the clock advances.
namespace platform::dispatch {

using Task = std::function<void()>;

// A FIFO queue served by one thread of its own.
class SerialQueue {
public:
    static std::shared_ptr<SerialQueue> create(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Task task);
    // Runs the task on the queue and waits for it. Never call from the queue itself.
    void sync(Task task);
    bool isCurrent() const;
    const std::string& label() const;

    struct State;

private:
    explicit SerialQueue(std::string label);
    std::shared_ptr<State> state_;
};

// The global concurrent queue of utility quality of service: no order among its tasks.
void asyncUtility(Task task);

// The main queue, served by the main run loop.
void asyncMain(Task task);
// Runs the task on the main thread and waits: directly when already there.
void syncMain(Task task);
bool isMainThread();
// Runs the main run loop on the calling thread, which becomes the main thread; returns only
// after stopMainRunLoop (tests). The process's main thread calls it and never returns.
void runMainRunLoop();
void stopMainRunLoop();
bool isMainRunLoopRunning();

// A repeating timer source on a serial queue (dispatch_source_create(TIMER)).
class TimerSource {
public:
    static std::shared_ptr<TimerSource> create(std::shared_ptr<SerialQueue> queue);
    ~TimerSource();
    // First deadline in absolute uptime nanoseconds, then every interval. The leeway is
    // accepted and recorded; timers fire at their deadline.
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

// Timer firing. Automatic (a thread waiting in real time) unless a virtual clock takes over.
void setManualTimerFiring(bool manual);
// The earliest deadline of a resumed, uncancelled timer.
std::optional<int64_t> nextTimerDeadline();
// Enqueues the handler of every timer due at `nowNanos` (one firing each) and reschedules it.
void fireDueTimers(int64_t nowNanos);

// Blocks until no task is pending or running on any queue (main, serial, utility).
// Work that a task enqueues before it returns keeps the system busy, so this waits for
// everything a stimulus caused.
void waitUntilIdle();

}  // namespace platform::dispatch

#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Grand Central Dispatch and the main run loop, as the sidecar uses them: the main queue
// served by the main run loop, serial queues, the global utility queue and repeating timers.
// Timers read platform::clock(); with a virtual clock they fire only when the clock advances.
//
// The free functions and the static create() forward to the installed Dispatch service
// (platform::services().dispatch). Two implementations exist: the native one of the macOS
// backend (GCD, the main thread's CFRunLoop) and the portable one (portable_dispatch.h),
// used on Linux and by the simulated desktop on any OS.
namespace platform::dispatch {

using Task = std::function<void()>;

// GCD's quality-of-service classes. `standard` is QOS_CLASS_DEFAULT.
enum class QualityOfService { userInteractive, userInitiated, standard, utility, background };

class TimerSource;

// A FIFO queue: one task at a time, in submission order.
class SerialQueue {
public:
    static std::shared_ptr<SerialQueue> create(std::string label,
                                               QualityOfService qos = QualityOfService::standard);
    virtual ~SerialQueue() = default;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    virtual void async(Task task) = 0;
    // Runs the task on the queue and waits for it; from the queue itself, runs it in place.
    virtual void sync(Task task) = 0;
    virtual bool isCurrent() const = 0;
    virtual const std::string& label() const = 0;

protected:
    SerialQueue() = default;

private:
    friend class TimerSource;
    // A timer source of this queue's own implementation; `self` is this queue.
    virtual std::shared_ptr<TimerSource> createTimer(std::shared_ptr<SerialQueue> self) = 0;
};

// The global concurrent queue of utility quality of service: no order among its tasks.
void asyncUtility(Task task);

// The main queue, served by the main run loop. Work handed to it before the run loop runs
// waits, and runs once it does.
void asyncMain(Task task);
// Runs the task on the main thread and waits: directly when already there.
void syncMain(Task task);
bool isMainThread();
// Runs the main run loop on the calling thread, which becomes the main thread; returns only
// after stopMainRunLoop (tests). The process's main thread calls it and never returns.
void runMainRunLoop();
void stopMainRunLoop();
// True from the moment runMainRunLoop is entered until it returns.
bool isMainRunLoopRunning();

// A repeating timer source on a serial queue (dispatch_source_create(TIMER)): created
// suspended; a cancelled source never fires again. Dropping the last reference cancels it.
class TimerSource {
public:
    static std::shared_ptr<TimerSource> create(std::shared_ptr<SerialQueue> queue);
    virtual ~TimerSource() = default;
    TimerSource(const TimerSource&) = delete;
    TimerSource& operator=(const TimerSource&) = delete;

    // First deadline in absolute uptime nanoseconds of platform::clock(), then every
    // interval (0: once). Missed deadlines coalesce into one firing.
    virtual void schedule(int64_t firstDeadlineNanos, int64_t intervalNanos, int64_t leewayNanos) = 0;
    virtual void setHandler(Task handler) = 0;
    virtual void resume() = 0;
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;

protected:
    TimerSource() = default;
};

// ---- controls of the portable implementation (simulated desktop, tests, benchmarks) ----
// They act on the portable dispatch's queues and timers only; the native macOS dispatch has
// no counterpart, so code above platform/ never calls them.

// Timer firing. Automatic (a thread waiting in real time) unless a virtual clock takes over.
void setManualTimerFiring(bool manual);
// The earliest deadline of a resumed, uncancelled timer.
std::optional<int64_t> nextTimerDeadline();
// Enqueues the handler of every timer due at `nowNanos` (one firing each, however many of its
// deadlines passed) and reschedules it past `nowNanos`.
void fireDueTimers(int64_t nowNanos);
// Blocks until no task is pending or running on any queue (main, serial, utility).
// Work that a task enqueues before it returns keeps the system busy, so this waits for
// everything a stimulus caused.
void waitUntilIdle();

}  // namespace platform::dispatch

namespace platform {

// The dispatch service of a backend: what the free functions above forward to.
class Dispatch {
public:
    virtual ~Dispatch() = default;
    virtual std::shared_ptr<dispatch::SerialQueue> createSerialQueue(std::string label,
                                                                     dispatch::QualityOfService qos) = 0;
    virtual void asyncUtility(dispatch::Task task) = 0;
    virtual void asyncMain(dispatch::Task task) = 0;
    virtual void syncMain(dispatch::Task task) = 0;
    virtual bool isMainThread() = 0;
    virtual void runMainRunLoop() = 0;
    virtual void stopMainRunLoop() = 0;
    virtual bool isMainRunLoopRunning() = 0;
};

}  // namespace platform

// Portable dispatch: standard C++ threads only, no OS call; built for every OS.
#include "platform/portable_dispatch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/services.h"

namespace platform::dispatch {
namespace {

// Counts tasks queued or running anywhere, so a driver can wait for everything a stimulus caused.
struct IdleTracker {
    std::mutex mutex;
    std::condition_variable idle;
    int64_t outstanding = 0;
};

IdleTracker& idleTracker() {
    static IdleTracker* tracker = new IdleTracker();  // outlives every queue thread
    return *tracker;
}

void taskQueued() {
    auto& t = idleTracker();
    std::lock_guard<std::mutex> lock(t.mutex);
    ++t.outstanding;
}

void taskFinished() {
    auto& t = idleTracker();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (--t.outstanding == 0) t.idle.notify_all();
}

// A FIFO of tasks with the bookkeeping every queue shares.
struct TaskFifo {
    std::mutex mutex;
    std::condition_variable available;
    std::deque<Task> tasks;
    bool stopping = false;

    void push(Task task) {
        taskQueued();
        {
            std::lock_guard<std::mutex> lock(mutex);
            tasks.push_back(std::move(task));
        }
        available.notify_one();
    }

    // Blocks for the next task; false once stopping with nothing left.
    bool pop(Task& out) {
        std::unique_lock<std::mutex> lock(mutex);
        available.wait(lock, [&] { return !tasks.empty() || stopping; });
        if (tasks.empty()) return false;
        out = std::move(tasks.front());
        tasks.pop_front();
        return true;
    }
};

// Hands the task to `submit` and waits until it has run.
void runAndWait(const std::function<void(Task)>& submit, Task& task) {
    std::promise<void> done;
    auto finished = done.get_future();
    submit([&task, &done] {
        task();
        done.set_value();
    });
    finished.wait();
}

void runCounted(Task& task) {
    task();
    task = nullptr;
    taskFinished();
}

// ---------------------------------------------------------------- serial queues

class PortableSerialQueue final : public SerialQueue {
public:
    // The quality of service is not modelled: every queue thread runs at the default priority.
    explicit PortableSerialQueue(std::string label) : label_(std::move(label)) {
        auto state = state_;
        state_->thread = std::thread([state] {
            state->threadId.store(std::this_thread::get_id());
            Task task;
            while (state->fifo.pop(task)) runCounted(task);
        });
    }

    ~PortableSerialQueue() override {
        {
            std::lock_guard<std::mutex> lock(state_->fifo.mutex);
            state_->fifo.stopping = true;
        }
        state_->fifo.available.notify_all();
        // The last reference may be dropped by a task on this very queue.
        if (std::this_thread::get_id() == state_->thread.get_id()) {
            state_->thread.detach();
        } else {
            state_->thread.join();
        }
    }

    void async(Task task) override { state_->fifo.push(std::move(task)); }

    void sync(Task task) override {
        if (isCurrent()) {  // would deadlock; run in place
            task();
            return;
        }
        runAndWait([this](Task t) { async(std::move(t)); }, task);
    }

    bool isCurrent() const override { return state_->threadId.load() == std::this_thread::get_id(); }
    const std::string& label() const override { return label_; }

private:
    // Shared with the queue's thread, which may outlive the queue by a moment (detached).
    struct State {
        TaskFifo fifo;
        std::thread thread;
        std::atomic<std::thread::id> threadId{};
    };

    std::shared_ptr<TimerSource> createTimer(std::shared_ptr<SerialQueue> self) override;

    const std::string label_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// ---------------------------------------------------------------- utility queue

struct UtilityPool {
    TaskFifo fifo;
    std::vector<std::thread> workers;
    UtilityPool() {
        for (int i = 0; i < 2; ++i) {
            workers.emplace_back([this] {
                Task task;
                while (fifo.pop(task)) runCounted(task);
            });
            workers.back().detach();
        }
    }
};
UtilityPool& utilityPool() {
    static UtilityPool* pool = new UtilityPool();  // threads live until the process ends
    return *pool;
}

// ---------------------------------------------------------------- main queue and run loop

struct MainLoop {
    TaskFifo fifo;
    std::atomic<std::thread::id> mainThread{};
    std::atomic<bool> running{false};
    bool stopRequested = false;  // guarded by fifo.mutex
};
MainLoop& mainLoop() {
    static MainLoop* loop = new MainLoop();
    return *loop;
}

// ---------------------------------------------------------------- timers

struct TimerState {
    std::shared_ptr<SerialQueue> queue;
    Task handler;
    int64_t deadline = 0;
    int64_t interval = 0;
    int64_t leeway = 0;
    bool scheduled = false;
    bool resumed = false;
    bool cancelled = false;
    bool firePending = false;  // a firing is queued and has not run yet (firings coalesce)
};

struct TimerRegistry {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::weak_ptr<TimerState>> timers;
    bool manual = false;
    bool threadStarted = false;

    bool armed(const TimerState& s) const { return s.scheduled && s.resumed && !s.cancelled; }

    std::optional<int64_t> nextDeadlineLocked() {
        std::optional<int64_t> next;
        timers.erase(std::remove_if(timers.begin(), timers.end(), [](auto& w) { return w.expired(); }),
                     timers.end());
        for (auto& weak : timers) {
            auto s = weak.lock();
            if (s && armed(*s) && (!next || s->deadline < *next)) next = s->deadline;
        }
        return next;
    }

    void fireDueLocked(int64_t now) {
        for (auto& weak : timers) {
            auto s = weak.lock();
            if (!s || !armed(*s) || s->deadline > now) continue;
            if (!s->firePending) {
                s->firePending = true;
                std::weak_ptr<TimerState> target = s;
                s->queue->async([this, target] {
                    Task handler;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        auto state = target.lock();
                        if (!state) return;
                        state->firePending = false;
                        if (state->cancelled) return;
                        handler = state->handler;
                    }
                    if (handler) handler();
                });
            }
            if (s->interval > 0) {
                // Missed firings coalesce into one, as with dispatch timers.
                int64_t behind = (now - s->deadline) / s->interval + 1;
                s->deadline += behind * s->interval;
            } else {
                s->scheduled = false;
            }
        }
    }

    void startThreadLocked() {
        if (threadStarted) return;
        threadStarted = true;
        std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                if (manual || platform::services().clock == nullptr) {
                    changed.wait_for(lock, std::chrono::milliseconds(50));
                    continue;
                }
                auto next = nextDeadlineLocked();
                int64_t now = platform::clock().uptimeNanoseconds();
                if (next && *next <= now) {
                    fireDueLocked(now);
                    continue;
                }
                // Re-check at least every 50 ms so clock and schedule changes are seen.
                int64_t wait = next ? std::min<int64_t>(*next - now, 50'000'000) : 50'000'000;
                changed.wait_for(lock, std::chrono::nanoseconds(wait));
            }
        }).detach();
    }
};
TimerRegistry& timerRegistry() {
    static TimerRegistry* registry = new TimerRegistry();
    return *registry;
}

class PortableTimer final : public TimerSource {
public:
    explicit PortableTimer(std::shared_ptr<SerialQueue> queue) {
        state_->queue = std::move(queue);
        auto& registry = timerRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.timers.push_back(state_);
    }
    ~PortableTimer() override { cancel(); }

    void schedule(int64_t firstDeadlineNanos, int64_t intervalNanos, int64_t leewayNanos) override {
        auto& registry = timerRegistry();
        {
            std::lock_guard<std::mutex> lock(registry.mutex);
            state_->deadline = firstDeadlineNanos;
            state_->interval = intervalNanos;
            state_->leeway = leewayNanos;  // accepted and recorded; timers fire at their deadline
            state_->scheduled = true;
        }
        registry.changed.notify_all();
    }

    void setHandler(Task handler) override {
        std::lock_guard<std::mutex> lock(timerRegistry().mutex);
        state_->handler = std::move(handler);
    }

    void resume() override {
        auto& registry = timerRegistry();
        {
            std::lock_guard<std::mutex> lock(registry.mutex);
            state_->resumed = true;
            registry.startThreadLocked();
        }
        registry.changed.notify_all();
    }

    void cancel() override {
        auto& registry = timerRegistry();
        {
            std::lock_guard<std::mutex> lock(registry.mutex);
            state_->cancelled = true;
            state_->handler = nullptr;
        }
        registry.changed.notify_all();
    }

    bool isCancelled() const override {
        std::lock_guard<std::mutex> lock(timerRegistry().mutex);
        return state_->cancelled;
    }

private:
    std::shared_ptr<TimerState> state_ = std::make_shared<TimerState>();
};

std::shared_ptr<TimerSource> PortableSerialQueue::createTimer(std::shared_ptr<SerialQueue> self) {
    return std::make_shared<PortableTimer>(std::move(self));
}

// ---------------------------------------------------------------- the service

class PortableDispatch final : public Dispatch {
public:
    std::shared_ptr<SerialQueue> createSerialQueue(std::string label, QualityOfService) override {
        return std::make_shared<PortableSerialQueue>(std::move(label));
    }

    void asyncUtility(Task task) override { utilityPool().fifo.push(std::move(task)); }

    // Tasks queued before the run loop runs wait in the FIFO until it does.
    void asyncMain(Task task) override { mainLoop().fifo.push(std::move(task)); }

    void syncMain(Task task) override {
        if (isMainThread()) {
            task();
            return;
        }
        runAndWait([this](Task t) { asyncMain(std::move(t)); }, task);
    }

    bool isMainThread() override { return mainLoop().mainThread.load() == std::this_thread::get_id(); }

    bool isMainRunLoopRunning() override { return mainLoop().running.load(); }

    void runMainRunLoop() override {
        auto& loop = mainLoop();
        loop.mainThread.store(std::this_thread::get_id());
        loop.running.store(true);
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> lock(loop.fifo.mutex);
                loop.fifo.available.wait(lock, [&] { return !loop.fifo.tasks.empty() || loop.stopRequested; });
                if (loop.stopRequested) {
                    loop.stopRequested = false;
                    break;
                }
                task = std::move(loop.fifo.tasks.front());
                loop.fifo.tasks.pop_front();
            }
            runCounted(task);
        }
        loop.running.store(false);
        loop.mainThread.store(std::thread::id{});
    }

    void stopMainRunLoop() override {
        auto& loop = mainLoop();
        {
            std::lock_guard<std::mutex> lock(loop.fifo.mutex);
            loop.stopRequested = true;
        }
        loop.fifo.available.notify_all();
    }
};

}  // namespace

Dispatch& portableDispatch() {
    static PortableDispatch* service = new PortableDispatch();  // used by threads until exit
    return *service;
}

// ---------------------------------------------------------------- controls

void setManualTimerFiring(bool manual) {
    auto& registry = timerRegistry();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.manual = manual;
    }
    registry.changed.notify_all();
}

std::optional<int64_t> nextTimerDeadline() {
    auto& registry = timerRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.nextDeadlineLocked();
}

void fireDueTimers(int64_t nowNanos) {
    auto& registry = timerRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.fireDueLocked(nowNanos);
}

void waitUntilIdle() {
    auto& t = idleTracker();
    std::unique_lock<std::mutex> lock(t.mutex);
    t.idle.wait(lock, [&] { return t.outstanding == 0; });
}

}  // namespace platform::dispatch

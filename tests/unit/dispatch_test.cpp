#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/portable_dispatch.h"

namespace dispatch = platform::dispatch;

// The portable dispatch itself, whichever backend is installed.
namespace {

platform::Dispatch& portable() { return dispatch::portableDispatch(); }

std::shared_ptr<dispatch::SerialQueue> serialQueue(const char* label) {
    return portable().createSerialQueue(label, dispatch::QualityOfService::standard);
}

// Runs the main run loop on a thread of its own for the duration of a test.
class MainLoopThread {
public:
    MainLoopThread() : thread_([] { portable().runMainRunLoop(); }) {
        while (!portable().isMainRunLoopRunning()) std::this_thread::yield();
    }
    ~MainLoopThread() {
        portable().stopMainRunLoop();
        thread_.join();
    }

private:
    std::thread thread_;
};

TEST(SerialQueue, RunsTasksInOrderOnOneThread) {
    auto queue = serialQueue("test.serial");
    std::vector<int> order;
    std::thread::id first;
    for (int i = 0; i < 100; ++i) {
        queue->async([&, i] {
            if (i == 0) first = std::this_thread::get_id();
            EXPECT_EQ(std::this_thread::get_id(), first);
            EXPECT_TRUE(queue->isCurrent());
            order.push_back(i);
        });
    }
    queue->sync([] {});
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(queue->isCurrent());
}

TEST(SerialQueue, SyncFromTheQueueItselfRunsInPlace) {
    auto queue = serialQueue("test.reentrant");
    bool inner = false;
    queue->sync([&] { queue->sync([&] { inner = true; }); });
    EXPECT_TRUE(inner);
}

TEST(MainQueue, ServesAsyncAndSyncSubmitsInFifoOrderOnTheMainThread) {
    MainLoopThread loop;
    std::vector<int> order;
    std::atomic<bool> allOnMain{true};
    for (int i = 0; i < 10; ++i)
        portable().asyncMain([&, i] {
            allOnMain = allOnMain && portable().isMainThread();
            order.push_back(i);
        });
    portable().syncMain([&] { order.push_back(10); });
    EXPECT_TRUE(allOnMain);
    EXPECT_FALSE(portable().isMainThread());
    ASSERT_EQ(order.size(), 11u);
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(order[i], i);
}

TEST(MainQueue, WorkHandedOverBeforeTheRunLoopRunsWaitsAndRunsOnceItDoes) {
    std::atomic<int> ranOnMain{-1};
    portable().asyncMain([&] { ranOnMain = portable().isMainThread() ? 1 : 0; });
    EXPECT_FALSE(portable().isMainRunLoopRunning());
    EXPECT_EQ(ranOnMain.load(), -1);
    {
        MainLoopThread loop;
        portable().syncMain([] {});
    }
    EXPECT_EQ(ranOnMain.load(), 1);
}

TEST(Quiescence, WaitsForWorkThatTasksEnqueueOnOtherQueues) {
    MainLoopThread loop;
    auto queue = serialQueue("test.chain");
    std::atomic<int> steps{0};
    queue->async([&] {
        ++steps;
        portable().asyncMain([&] {
            ++steps;
            portable().asyncUtility([&] {
                ++steps;
                queue->async([&] { ++steps; });
            });
        });
    });
    dispatch::waitUntilIdle();
    EXPECT_EQ(steps.load(), 4);
}

class ManualTimers : public ::testing::Test {
protected:
    void SetUp() override { dispatch::setManualTimerFiring(true); }
    void TearDown() override { dispatch::setManualTimerFiring(false); }
};

TEST_F(ManualTimers, FireAtFirstDeadlineThenEveryInterval) {
    auto queue = serialQueue("test.timer");
    auto timer = dispatch::TimerSource::create(queue);
    std::atomic<int> fired{0};
    timer->schedule(200, 200, 20);
    timer->setHandler([&] { ++fired; });
    EXPECT_FALSE(dispatch::nextTimerDeadline().has_value()) << "not resumed yet";
    timer->resume();
    EXPECT_EQ(dispatch::nextTimerDeadline(), 200);

    dispatch::fireDueTimers(199);
    dispatch::waitUntilIdle();
    EXPECT_EQ(fired.load(), 0);
    for (int64_t t = 200; t <= 1000; t += 200) {
        dispatch::fireDueTimers(t);
        dispatch::waitUntilIdle();
    }
    EXPECT_EQ(fired.load(), 5);
    EXPECT_EQ(dispatch::nextTimerDeadline(), 1200);
    timer->cancel();
}

TEST_F(ManualTimers, MissedFiringsCoalesceAndCancelledTimersStaySilent) {
    auto queue = serialQueue("test.timer2");
    auto timer = dispatch::TimerSource::create(queue);
    std::atomic<int> fired{0};
    timer->schedule(100, 100, 10);
    timer->setHandler([&] { ++fired; });
    timer->resume();
    dispatch::fireDueTimers(1050);  // ten periods late: one firing
    dispatch::waitUntilIdle();
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(dispatch::nextTimerDeadline(), 1100);

    timer->cancel();
    dispatch::fireDueTimers(5000);
    dispatch::waitUntilIdle();
    EXPECT_EQ(fired.load(), 1);
    EXPECT_FALSE(dispatch::nextTimerDeadline().has_value());
}

TEST_F(ManualTimers, ReplacingATimerLeavesOnlyTheNewOneFiring) {
    auto queue = serialQueue("test.timer3");
    std::atomic<int> oldFired{0}, newFired{0};
    auto oldTimer = dispatch::TimerSource::create(queue);
    oldTimer->schedule(100, 100, 10);
    oldTimer->setHandler([&] { ++oldFired; });
    oldTimer->resume();
    oldTimer->cancel();
    oldTimer.reset();
    auto newTimer = dispatch::TimerSource::create(queue);
    newTimer->schedule(150, 100, 10);
    newTimer->setHandler([&] { ++newFired; });
    newTimer->resume();
    dispatch::fireDueTimers(150);
    dispatch::waitUntilIdle();
    EXPECT_EQ(oldFired.load(), 0);
    EXPECT_EQ(newFired.load(), 1);
    newTimer->cancel();
}

}  // namespace

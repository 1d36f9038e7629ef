/*
 * Runs the periodic anti-overlay check of the lockdown manager. Start and stop each queue a block
 * on watchdogQueue and return without waiting for it; the timer is created on that same queue.
 * Each tick calls runAntiOverlayWatchdogTick for as long as the manager lives.
 */
#include "watchdog/watchdog_timer.h"

#include "ipc/environment_classification.h"
#include "lockdown/mac_lockdown_manager.h"
#include "platform/services.h"
#include "watchdog/overlay_rules.h"

bool AsarAttestation::isTestNoOverlayKill() {
    // The variable first: it is the cheap test, and absent in every real exam.
    std::optional<std::string> variable = platform::environment().get("KORVEN_TEST_NO_OVERLAY_KILL");
    if (!variable) return false;
    return overlayrules::testNoOverlayKillFrom(isExplicitDevMode(), variable);
}

void MacLockdownManager::startWatchdogTimer() {
    std::weak_ptr<MacLockdownManager> weak = weak_from_this();
    watchdogQueue->async([weak] {
        std::shared_ptr<MacLockdownManager> self = weak.lock();
        if (!self) return;
        // A repeated start replaces the running timer, so two never tick side by side. Strike
        // counts survive such a restart; only a stop clears them.
        if (self->watchdogTimer) {
            self->watchdogTimer->cancel();
            self->watchdogTimer.reset();
        }
        auto timer = platform::dispatch::TimerSource::create(self->watchdogQueue);
        int64_t now = platform::clock().uptimeNanoseconds();
        // The first tick comes one full interval after this block runs, not at once.
        timer->schedule(now + overlayrules::kTickIntervalNanos, overlayrules::kTickIntervalNanos,
                        overlayrules::kTickLeewayNanos);
        // The manager owns the timer, so a strong capture here would form a cycle and keep both
        // alive.
        timer->setHandler([weak] {
            if (std::shared_ptr<MacLockdownManager> manager = weak.lock()) manager->runAntiOverlayWatchdogTick();
        });
        self->watchdogTimer = timer;
        timer->resume();
    });
}

void MacLockdownManager::stopWatchdogTimer() {
    std::weak_ptr<MacLockdownManager> weak = weak_from_this();
    watchdogQueue->async([weak] {
        std::shared_ptr<MacLockdownManager> self = weak.lock();
        if (!self) return;
        if (self->watchdogTimer) {
            self->watchdogTimer->cancel();
            self->watchdogTimer.reset();
        }
        // Forget per-process state, so a later start counts strikes from zero.
        self->overlayStrikeCountByPid.clear();
        self->lastOverlayReportByPid.clear();
        self->displayCheckTickCounter = 0;
        self->lastDisplayViolationSentMs = 0;
    });
}

/*
 * Plays physical and posted key events to a running lockdown and checks which posted keys get
 * through. A physical key down opens a short burst in which plain posted typing is let by; the
 * guard keeps the time of that key and a count of posted key downs since, and the tests read both
 * through LockdownTestAccess. Time is moved by hand with desktop.advanceClock, so the limits can
 * be tested to the millisecond. What the guard lets by still goes on to the ordinary lockdown
 * rules.
 */
#ifdef KORVEN_WITH_SIMULATOR
#include <gtest/gtest.h>

#include <string>

#include "lockdown/mac_lockdown_manager.h"
#include "support/lockdown_test_access.h"

namespace {

using platform::cg::kEventKeyDown;
using platform::cg::kEventKeyUp;
using platform::sim::Delivery;
using platform::sim::SimulatedEvent;

constexpr uint64_t Cmd = 0x100000, Shift = 0x20000, Ctrl = 0x40000, Opt = 0x80000;
constexpr int64_t kPoster = 4242;  // another program posting keys
// Key code 0 is a real key, the letter A, so a zero here never means "no key".
constexpr int64_t kA = 0, kV = 9, kReturn = 36, kBackspace = 51;

// Lockdown is already running when a test body starts, but no physical key has been seen yet. A
// test that needs an open burst has to call typePhysicalA() itself.
class SyntheticKeys : public lockdown_test::LockdownFixture {
protected:
    void SetUp() override {
        LockdownFixture::SetUp();
        startLockdown();
    }
    // Opens a fresh burst: the guard notes the present time and sets its count back to 0. An
    // ASSERT here leaves this helper only, not the test that called it.
    void typePhysicalA() {
        ASSERT_EQ(deliver(SimulatedEvent::physicalKey(kEventKeyDown, kA, 0, u"a")).delivery, Delivery::passed);
    }
    // The defaults make a plain printable "a" without modifiers, so a test that changes one
    // argument is refused for that argument alone.
    static SimulatedEvent posted(uint32_t type, int64_t keyCode = kA, uint64_t flags = 0, std::u16string text = u"a") {
        return SimulatedEvent::postedKey(type, keyCode, flags, kPoster, std::move(text));
    }
    // The expected report holds the key code in its text; for kV it ends in "(keyCode: 9)". A
    // change of the wording in the guard has to be made here too.
    static json::Value injected(int64_t keyCode) {
        return keyBlocked("Injected_Key",
                          "Chặn phím giả lập/Auto-Typer trên macOS (keyCode: " + std::to_string(keyCode) + ")");
    }
    // Refused: a key down is dropped with a report, a key up dropped silently.
    void expectRefused(const SimulatedEvent& down) {
        Outcome d = deliver(down);
        EXPECT_EQ(d.delivery, Delivery::dropped);
        ASSERT_EQ(d.reports.size(), 1u);
        EXPECT_EQ(d.reports[0], injected(down.keyCode));
        // The copy keeps source, flags and text, so the key up differs from the refused key down
        // in its type alone.
        SimulatedEvent up = down;
        up.type = kEventKeyUp;
        Outcome u = deliver(up);
        EXPECT_EQ(u.delivery, Delivery::dropped);
        EXPECT_TRUE(u.reports.empty());
    }
};

// Checks the limit by count. The clock moves seven times by 10 ms, so the burst is still inside
// its 80 ms when the ninth key comes.
TEST_F(SyntheticKeys, EightKeyDownsPassInTheBurstAfterAPhysicalKeyAndTheNinthIsRefused) {
    typePhysicalA();
    const auto before = LockdownTestAccess::guardState(manager());
    EXPECT_EQ(before.lastPhysicalKeyTimeMs, nowMs());
    EXPECT_EQ(before.injectedKeyDownsSincePhysical, 0);

    for (int i = 1; i <= 8; ++i) {
        desktop.advanceClock(i == 1 ? 0 : 10);  // the eighth lands 70 ms after the physical key
        Outcome o = deliver(posted(kEventKeyDown));
        EXPECT_EQ(o.delivery, Delivery::passed) << i;
        EXPECT_TRUE(o.reports.empty());
        EXPECT_EQ(deliver(posted(kEventKeyUp)).delivery, Delivery::passed) << i;  // key ups are not counted
    }
    EXPECT_EQ(LockdownTestAccess::guardState(manager()).injectedKeyDownsSincePhysical, 8);

    // Sent at the same 70 ms as the eighth, so the count refuses it and not the time.
    Outcome ninth = deliver(posted(kEventKeyDown));
    EXPECT_EQ(ninth.delivery, Delivery::dropped);
    ASSERT_EQ(ninth.reports.size(), 1u);
    EXPECT_EQ(ninth.reports[0], injected(kA));
    // A refused key down is not counted: the count stays at 8.
    EXPECT_EQ(LockdownTestAccess::guardState(manager()).injectedKeyDownsSincePhysical, 8);

    typePhysicalA();  // a new physical key down opens a new burst
    EXPECT_EQ(LockdownTestAccess::guardState(manager()).injectedKeyDownsSincePhysical, 0);
    EXPECT_EQ(deliver(posted(kEventKeyDown)).delivery, Delivery::passed);
}

// Both limits are inclusive: a key down passes at 80 ms and fails at 81, a key up passes at 120
// and fails at 121. The late key up is dropped without a report.
TEST_F(SyntheticKeys, BurstWindowIs80MsForKeyDownsAnd120MsForKeyUps) {
    struct Case { uint32_t type; int64_t afterMs; Delivery delivery; bool reported; };
    const Case cases[] = {
        {kEventKeyDown, 80, Delivery::passed, false},
        {kEventKeyDown, 81, Delivery::dropped, true},
        {kEventKeyUp, 120, Delivery::passed, false},
        {kEventKeyUp, 121, Delivery::dropped, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " after " << c.afterMs << " ms");
        typePhysicalA();
        desktop.advanceClock(c.afterMs);
        Outcome o = deliver(posted(c.type));
        EXPECT_EQ(o.delivery, c.delivery);
        EXPECT_EQ(o.reports.size(), c.reported ? 1u : 0u);
        desktop.advanceClock(1000);
    }
}

// The posted key is a plain "a" that would pass inside a burst; here no physical key has opened
// one.
TEST_F(SyntheticKeys, BeforeAnyPhysicalKeySyntheticKeysAreRefused) {
    expectRefused(posted(kEventKeyDown));
}

// Every case comes 0 ms after a physical key with the count at 0, so neither limit can be the
// cause of a refusal: the flags, the key or the text must be.
TEST_F(SyntheticKeys, ShortcutsControlKeysAndEmptyTextAreRefusedEvenInsideTheBurst) {
    struct Case { const char* what; int64_t keyCode; uint64_t flags; std::u16string text; };
    const Case cases[] = {
        {"Cmd+V", kV, Cmd, u"v"},
        {"Ctrl+A", kA, Ctrl, u"\u0001"},
        {"Ctrl+A with printable text", kA, Ctrl, u"a"},
        {"Cmd+Tab", 48, Cmd, u"\t"},
        {"Option+Space", 49, Opt, u" "},
        {"Option+A", kA, Opt, u"å"},
        {"Option+backspace", kBackspace, Opt, u""},
        {"Return", kReturn, 0, u"\r"},
        {"Escape", 53, 0, u"\u001b"},
        {"forward delete text", 117, 0, u"\u007f"},
        {"empty text", kA, 0, u""},
        {"control unit after printable ones", kA, 0, u"ab\u0008"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        typePhysicalA();
        SimulatedEvent down = posted(kEventKeyDown, c.keyCode, c.flags, c.text);
        // This also sends the matching key up at 0 ms, well inside its 120 ms, and expects it
        // dropped: key ups are not let by on time alone.
        expectRefused(down);
        desktop.advanceClock(1000);
    }
}

// The counterpart of the refused shortcuts. Backspace passes without text although a letter key
// without text does not, and Shift is the one modifier here that does no harm.
TEST_F(SyntheticKeys, PlainTypingInsideTheBurstPassesAndStillMeetsTheRules) {
    struct Case { const char* what; int64_t keyCode; uint64_t flags; std::u16string text; Delivery delivery; };
    const Case cases[] = {
        {"letter", kA, 0, u"a", Delivery::passed},
        {"Shift+letter", kA, Shift, u"A", Delivery::passed},
        {"backspace without text", kBackspace, 0, u"", Delivery::passed},
        {"eight printable units", kA, 0, u"abcdefgh", Delivery::passed},
        {"a control unit beyond the eighth is never read", kA, 0, u"abcdefgh\r", Delivery::passed},
        {"non-ASCII text", kA, 0, u"ệ", Delivery::passed},
        {"F11 with printable text meets rule 23", 103, 0, u"x", Delivery::dropped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        typePhysicalA();
        Outcome o = deliver(posted(kEventKeyDown, c.keyCode, c.flags, c.text));
        EXPECT_EQ(o.delivery, c.delivery);
        if (c.delivery == Delivery::dropped) {
            ASSERT_EQ(o.reports.size(), 1u);
            // The F11 name shows that the guard let the key by and a lockdown rule dropped it; a
            // refusal by the guard would carry the Injected_Key report.
            EXPECT_EQ(o.reports[0].value("key", ""), "F11");
        }
        desktop.advanceClock(1000);
    }
}

TEST_F(SyntheticKeys, CombinedSessionStateCountsAsPhysicalOnlyOutsideIpcMode) {
    SimulatedEvent combined = SimulatedEvent::physicalKey(kEventKeyDown, kA, 0, u"a");
    // State 0 is Quartz's combined session state. Nothing else differs from a physical key, so the
    // outcome hangs on this field and the mode.
    combined.sourceStateId = 0;

    setIpcMode(true);
    expectRefused(combined);
    // A refused event must not open a burst, or a poster could admit its own next keys.
    EXPECT_EQ(LockdownTestAccess::guardState(manager()).lastPhysicalKeyTimeMs, 0);

    setIpcMode(false);
    EXPECT_EQ(deliver(combined).delivery, Delivery::passed);
    EXPECT_EQ(LockdownTestAccess::guardState(manager()).lastPhysicalKeyTimeMs, nowMs());

    SimulatedEvent privateState = combined;  // pid 0, user data 0, a private source state
    privateState.sourceStateId = -1;
    // Moves past the burst that the combined event has just opened; inside it this plain "a" would
    // pass as burst typing and the check would prove nothing.
    desktop.advanceClock(1000);
    expectRefused(privateState);

    SimulatedEvent tagged = SimulatedEvent::physicalKey(kEventKeyDown, kA, 0, u"a");
    // A user data value other than 0 is enough to make an otherwise physical event count as
    // synthetic.
    tagged.sourceUserData = 99;
    expectRefused(tagged);
}

// Cmd+V from another program is refused even inside a burst. From the process's own pid it passes
// with no burst open, while Cmd+Tab still meets the rule against it.
TEST_F(SyntheticKeys, OwnKeysGoToTheRulesOutsideIpcModeOnly) {
    const auto ownPid = platform::process().currentPid();
    const auto ownCmdV = SimulatedEvent::postedKey(kEventKeyDown, kV, Cmd, ownPid, u"v");
    const auto ownCmdTab = SimulatedEvent::postedKey(kEventKeyDown, 48, Cmd, ownPid, u"\t");

    setIpcMode(false);
    EXPECT_EQ(deliver(ownCmdV).delivery, Delivery::passed);
    Outcome tab = deliver(ownCmdTab);
    EXPECT_EQ(tab.delivery, Delivery::dropped);
    ASSERT_EQ(tab.reports.size(), 1u);
    EXPECT_EQ(tab.reports[0].value("key", ""), "Cmd+Tab");
    EXPECT_EQ(LockdownTestAccess::guardState(manager()).lastPhysicalKeyTimeMs, 0);  // no bookkeeping

    setIpcMode(true);
    // In IPC mode the own pid gives no exemption, so the same event that passed above is refused
    // and reported.
    expectRefused(ownCmdV);
}

TEST_F(SyntheticKeys, StopAndStartResetTheCounterButKeepThePhysicalKeyTime) {
    typePhysicalA();
    const int64_t physicalAt = nowMs();
    // Uses up the whole count at 0 ms, so a later pass can only come from a reset.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(deliver(posted(kEventKeyDown)).delivery, Delivery::passed);
    EXPECT_EQ(deliver(posted(kEventKeyDown)).delivery, Delivery::dropped);

    manager().stopLockdown();
    EXPECT_EQ(LockdownTestAccess::guardState(manager()).injectedKeyDownsSincePhysical, 0);
    startLockdown();

    desktop.advanceClock(80);  // still measured against the key typed before the stop
    EXPECT_EQ(deliver(posted(kEventKeyDown)).delivery, Delivery::passed);
    auto state = LockdownTestAccess::guardState(manager());
    EXPECT_EQ(state.lastPhysicalKeyTimeMs, physicalAt);
    EXPECT_EQ(state.injectedKeyDownsSincePhysical, 1);

    // A start alone (no stop before it) resets the counter as well.
    for (int i = 0; i < 7; ++i) ASSERT_EQ(deliver(posted(kEventKeyDown)).delivery, Delivery::passed);
    EXPECT_EQ(LockdownTestAccess::guardState(manager()).injectedKeyDownsSincePhysical, 8);
    startLockdown();
    EXPECT_EQ(LockdownTestAccess::guardState(manager()).injectedKeyDownsSincePhysical, 0);
    EXPECT_EQ(deliver(posted(kEventKeyDown)).delivery, Delivery::passed);
    // The count is at 1 after the reset, far from 8, so the drop that follows is due to the time.
    desktop.advanceClock(1);
    EXPECT_EQ(deliver(posted(kEventKeyDown)).delivery, Delivery::dropped);  // 81 ms
}

}  // namespace
#endif

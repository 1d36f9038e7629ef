// An exam under a policy on the simulated desktop, end to end: a prohibited application ended
// at the start and again when it comes back, an assistive tool left over the exam, a shortcut
// let through and one added; then the session report checked against the evidence the host
// forwarded, as an exam server would.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";

import { ExamPolicy, ProhibitedAppEvent, SessionReportReply, SidecarError, verifySessionReport } from "../src/index";
import { buildDomainTag, buildReportDomainTag, startSimulated, testSecret } from "./helpers";

const domainTag = buildDomainTag();

const remoteDesk = (pid: number) => ({
  application: {
    pid,
    localizedName: "Remote Desk",
    executablePath: "/Applications/Remote Desk.app/Contents/MacOS/remote",
    bundlePath: "/Applications/Remote Desk.app",
    bundleIdentifier: "com.example.Remote",
    activationPolicy: 0,
    acceptsTerminate: true,
  },
  process: { pid, executablePath: "/Applications/Remote Desk.app/Contents/MacOS/remote" },
});
// Apple's on-screen keyboard: a floating window over the exam, not one of the system components spared by default.
const keyboardApp = "/System/Library/CoreServices/AssistiveControl.app";
const keyboard = {
  application: {
    pid: 950,
    localizedName: "Accessibility Keyboard",
    executablePath: `${keyboardApp}/Contents/MacOS/AssistiveControl`,
    bundlePath: keyboardApp,
    bundleIdentifier: "com.apple.AssistiveControl",
    activationPolicy: 2,
    acceptsHide: true,
    acceptsTerminate: true,
  },
  process: { pid: 950, executablePath: `${keyboardApp}/Contents/MacOS/AssistiveControl` },
  guest: { pid: 950, signingIdentifier: "com.apple.AssistiveControl", anchorApple: true },
  window: {
    kCGWindowOwnerPID: 950,
    kCGWindowOwnerName: "Accessibility Keyboard",
    kCGWindowNumber: 5150,
    kCGWindowLayer: 3,
    kCGWindowAlpha: 1,
    kCGWindowSharingState: 1,
    kCGWindowBounds: { X: 200, Y: 600, Width: 1100, Height: 360 },
  },
};
const notesWindow = {
  kCGWindowOwnerPID: 777,
  kCGWindowOwnerName: "Quick Notes",
  kCGWindowNumber: 4242,
  kCGWindowLayer: 3,
  kCGWindowAlpha: 1,
  kCGWindowSharingState: 1,
  kCGWindowBounds: { X: 300, Y: 200, Width: 420, Height: 320 },
};

const policy: ExamPolicy = {
  prohibitedApps: [{ bundleId: "com.example.remote" }],
  onRunning: "terminate",
  permittedApps: [{ assistiveTool: "accessibility_keyboard" }],
  keys: { allow: ["Cmd+H"], block: ["Cmd+C"] },
};

// The sidecar's canonical text: compact JSON, keys sorted at every level.
const sortedJson = (value: unknown): string =>
  Array.isArray(value)
    ? `[${value.map(sortedJson).join(",")}]`
    : typeof value === "object" && value !== null
      ? `{${Object.keys(value)
          .sort()
          .map((k) => `${JSON.stringify(k)}:${sortedJson((value as Record<string, unknown>)[k])}`)
          .join(",")}}`
      : JSON.stringify(value);

test(
  "an exam under a policy, and its session report verified against the forwarded evidence",
  { skip: domainTag ? false : "no CMakeCache.txt next to the sidecar: the build's domain tag is unknown" },
  async (t) => {
    const { sidecar, control } = await startSimulated(t);
    let refused: SessionReportReply;
    try {
      refused = await sidecar.sessionReport("before any session");
    } catch (e) {
      if (e instanceof SidecarError && e.code === "UNKNOWN_COMMAND") return t.skip("this sidecar has no session_report");
      throw e;
    }
    assert.deepEqual([refused.success, refused.message, refused.token], [false, "Session report refused: no lockdown session has started.", undefined]);

    // What the host forwards to the exam server, line by line as it comes.
    const forwarded: string[] = [];
    sidecar.on("evidence", (e) => forwarded.push(e.line));
    const put = async (app: { application: object; process: object; guest?: object }) => {
      await control.request("put_application", { application: app.application });
      await control.request("put_process", { process: app.process });
      if (app.guest) await control.request("put_code_signing", { guest: app.guest });
    };

    // Running before the exam: ended at the start, the start goes ahead.
    await put(remoteDesk(901));
    const started = await sidecar.startLockdown({ electronPid: 500, policy });
    assert.equal(started.success, true, started.message);
    assert.match(started.sessionId ?? "", /^[0-9a-f]{32}$/);
    assert.deepEqual(started.terminatedApps, [{ pid: 901, name: "Remote Desk", bundleId: "com.example.Remote", executable: "remote", matchedBy: "bundleId" }]);
    assert.deepEqual(started.policy, { ...policy, clipboard: { clearOnStart: false, clearOnStop: false } });
    assert.equal(started.policySha256, createHash("sha256").update(sortedJson(started.policy)).digest("hex"));
    assert.deepEqual(await control.actions(true), [
      { action: "tap_created", eventsOfInterest: 23552, location: 1, options: 0, placement: 0, tap: 1 },
      { action: "source_added", tap: 1 },
      { action: "tap_enabled", tap: 1 },
      { action: "terminate", pid: 901, accepted: true },
    ]);

    // Cmd+H is let through; Cmd+C is blocked as the policy added it.
    assert.equal((await control.press({ keyCode: 4, flags: ["cmd"], text: "h" })).result, "passed");
    const copy = await sidecar.expect("key_blocked", () => control.press({ keyCode: 8, flags: ["cmd"], text: "c" }));
    assert.equal(copy.key, "Cmd+C");

    // During the exam: the prohibited application comes back, the on-screen keyboard and a
    // note window float over the exam. One watchdog tick later the application is ended and
    // reported, the notes hidden, the keyboard left alone.
    await control.waitIdle();
    await put(remoteDesk(902));
    await put(keyboard);
    await control.addWindow(keyboard.window);
    await control.addWindow(notesWindow);
    const reported: ProhibitedAppEvent[] = [];
    sidecar.on("prohibited_app", (e) => reported.push(e));
    await sidecar.expect("overlay_blocked", () => control.advanceClock(200), { filter: (e) => e.pid === 777 });
    assert.deepEqual(reported, [
      {
        event: "prohibited_app",
        type: "prohibited_app",
        pid: 902,
        name: "Remote Desk",
        bundleId: "com.example.Remote",
        executable: "remote",
        matchedBy: "bundleId",
        action: "terminate",
        message: "Đã đóng ứng dụng bị cấm trong kỳ thi: Remote Desk",
      },
    ]);
    // The notes gone, five more ticks: still nothing done to the keyboard, its window still up.
    await control.request("remove_windows", { pid: 777 });
    await control.advanceClock(1000);
    assert.deepEqual(
      (await control.actions(true)).filter((a) => a.action !== "activate"),
      [
        { action: "terminate", pid: 902, accepted: true },
        { action: "hide", pid: 777, accepted: true },
      ],
    );
    const { desktop } = (await control.request("get_state")) as unknown as { desktop: { windows: Array<{ kCGWindowNumber: number }> } };
    assert.ok(desktop.windows.some((w) => w.kCGWindowNumber === keyboard.window.kCGWindowNumber));

    // The report while the exam runs: it verifies against exactly the lines forwarded so far.
    const key = { secret: testSecret, domainTag: domainTag!, reportDomainTag: buildReportDomainTag() };
    const expectations = { expectedSessionId: started.sessionId, expectedPolicySha256: started.policySha256 };
    const during = await sidecar.sessionReport("exam-server-nonce-1");
    assert.equal(during.success, true, during.message);
    assert.deepEqual(sidecar.sessionEvidence(), { sessionId: started.sessionId, active: true, lines: forwarded });
    const checked = verifySessionReport(during.token!, { ...key, ...expectations, expectedNonce: "exam-server-nonce-1", events: forwarded });
    if (!checked.valid) return assert.fail(`${checked.reason}: ${checked.message}`);
    const { token: _during, ...duringData } = during.data!;
    assert.deepEqual(checked.claims, duringData);
    assert.deepEqual(checked.claims.counts, { key_blocked: 1, overlay_blocked: 1, prohibited_app: 1 });
    assert.equal(checked.claims.active, true);

    // One line held back by the host: the server sees the gap.
    const dropped = verifySessionReport(during.token!, { ...key, expectedNonce: "exam-server-nonce-1", events: forwarded.filter((l) => !l.includes('"key_blocked"')) });
    assert.deepEqual(dropped, { valid: false, reason: "count_mismatch", message: "the report counts 1 key_blocked event, the forwarded lines hold 0" });

    // The report at the end covers the whole session, its last line included.
    assert.equal((await sidecar.stopLockdown()).success, true);
    const final = await sidecar.sessionReport("exam-server-nonce-2");
    const closed = verifySessionReport(final.token!, { ...key, ...expectations, expectedNonce: "exam-server-nonce-2", events: forwarded });
    if (!closed.valid) return assert.fail(`${closed.reason}: ${closed.message}`);
    const { token: _final, ...finalData } = final.data!;
    assert.deepEqual(closed.claims, finalData);
    assert.equal(closed.claims.active, false);
    assert.equal(typeof closed.claims.sessionEnded, "number");
    assert.deepEqual(closed.claims.counts, { key_blocked: 1, lockdown_stopped: 1, overlay_blocked: 1, prohibited_app: 1 });
    assert.deepEqual(
      forwarded.map((l) => (JSON.parse(l) as { event: string }).event),
      ["key_blocked", "prohibited_app", "overlay_blocked", "lockdown_stopped"],
    );
    // The earlier report does not pass for the later one's nonce, nor with lines it never covered.
    const stale = verifySessionReport(during.token!, { ...key, expectedNonce: "exam-server-nonce-1", events: forwarded });
    assert.ok(!stale.valid && stale.reason === "count_mismatch", JSON.stringify(stale));
  },
);

test("a policy the sidecar refuses names its field and locks nothing", async (t) => {
  const { sidecar, control } = await startSimulated(t);
  const bad = await sidecar.startLockdown({ electronPid: 500, policy: { keys: { allow: ["Cmd+H", "Cmd+Nothing"] } } });
  if (bad.policySha256 === undefined && bad.reason === undefined) return t.skip("this sidecar knows no exam policy");
  assert.deepEqual([bad.success, bad.hookActive, bad.reason, bad.field, bad.sessionId], [false, false, "invalid_policy", "policy.keys.allow[1]", undefined]);
  assert.deepEqual(await control.actions(), []);
  assert.equal(sidecar.sessionEvidence(), undefined);

  // Running prohibited applications refuse the start by default, and say which.
  await control.request("put_application", { application: remoteDesk(901).application });
  const refused = await sidecar.startLockdown({ electronPid: 500, policy: { prohibitedApps: [{ executable: "remote" }] } });
  assert.deepEqual([refused.success, refused.reason, refused.runningProhibitedApps], [
    false,
    "prohibited_apps_running",
    [{ pid: 901, name: "Remote Desk", bundleId: "com.example.Remote", executable: "remote", matchedBy: "executable" }],
  ]);
  assert.deepEqual(await control.actions(), []);
});

// What a Sidecar collects as a session's evidence: exactly the lines the sidecar chains, as it
// wrote them, by the rules that open, continue and close a session. A stand-in sidecar plays the
// lines, each cut inside a multi-byte character.
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";

import { chainOf, EvidenceEvent, Sidecar } from "../src/index";
import { isSidecarError } from "./helpers";

const A = "a".repeat(32);
const B = "b".repeat(32);
const C = "c".repeat(32);
const started = (fields: string) => `{"event":"lockdown_started","type":"result","key":"start_lockdown","success":${fields},"message":"Khóa"}`;
const keyBlocked = (key: string) => `{"event":"key_blocked","type":"key_blocked","key":"${key}","description":"Chặn ${key}","desc":"Chặn ${key}"}`;
const pong = `{"event":"pong","type":"result","key":"ping","success":true,"message":"pong"}`;

// Written as a JSON writer never would (blanks, an escape, key order): kept as it came.
const oddKey = `{ "type":"key_blocked" ,"event" : "key_blocked","key":"Cmd+Tab","description":"Ch\\u1eb7n ✓","desc":"Chặn ✓" }`;
const overlay = `{"event":"overlay_blocked","type":"overlay_blocked","owner":"Ghi chú 📝","pid":777,"layer":3,"reason":"floating_overlay","sharingState":1,"signingId":"x","escalated":false,"terminated":false}`;
const sameSession = started(`true,"hookActive":true,"sessionId":"${A}"`);
const refusedRunning = started(`false,"hookActive":true,"reason":"invalid_policy","field":"policy.keys.allow[0]"`);
const nextSession = started(`true,"hookActive":true,"sessionId":"${B}"`);
const paused = `{"event":"hook_paused","type":"result","key":"pause_hook","success":true,"message":"Tạm dừng"}`;
const stopped = `{"event":"lockdown_stopped","type":"result","key":"stop_lockdown","success":true,"message":"Đã tắt"}`;
const refusedNoHook = started(`false,"hookActive":false,"message2":"không"`);

// The n-th command gets the n-th step; `then` is what the evidence looks like afterwards.
const steps: Array<{ command: string; lines: string[]; then: { sessionId: string; active: boolean; lines: string[] } | undefined }> = [
  // Before any session nothing is evidence; the opening line itself belongs to no session.
  { command: "start_lockdown", lines: [keyBlocked("Cmd+Q"), started(`true,"hookActive":true,"sessionId":"${A}"`)], then: { sessionId: A, active: true, lines: [] } },
  { command: "ping", lines: [oddKey, overlay, pong], then: { sessionId: A, active: true, lines: [oddKey, overlay] } },
  // The same session id continues the session; a refused start with the hook still on does not end it.
  { command: "start_lockdown", lines: [sameSession], then: { sessionId: A, active: true, lines: [oddKey, overlay, sameSession] } },
  { command: "start_lockdown", lines: [refusedRunning], then: { sessionId: A, active: true, lines: [oddKey, overlay, sameSession, refusedRunning] } },
  // A new session id: the line closes the old session's evidence and opens the new one.
  { command: "start_lockdown", lines: [nextSession], then: { sessionId: B, active: true, lines: [] } },
  { command: "pause_hook", lines: [paused], then: { sessionId: B, active: true, lines: [paused] } },
  { command: "stop_lockdown", lines: [stopped], then: { sessionId: B, active: false, lines: [paused, stopped] } },
  // Closed: the last session stays readable and collects nothing more.
  { command: "ping", lines: [keyBlocked("Cmd+W"), pong], then: { sessionId: B, active: false, lines: [paused, stopped] } },
  { command: "start_lockdown", lines: [started(`true,"hookActive":true,"sessionId":"${C}"`)], then: { sessionId: C, active: true, lines: [] } },
  // A start that leaves no hook running ends the session, after chaining its line.
  { command: "start_lockdown", lines: [refusedNoHook], then: { sessionId: C, active: false, lines: [refusedNoHook] } },
];

test("a session's evidence is every chained line as written, by the session rules", async (t) => {
  const sidecar = new Sidecar({
    path: process.execPath,
    args: [join(__dirname, "fake-sidecar.js"), "script"],
    env: { ...process.env, FAKE_SCRIPT: JSON.stringify(steps.map((s) => s.lines)) },
  });
  t.after(() => sidecar.shutdown({ graceMs: 200 }).catch(() => undefined));
  await sidecar.start();
  assert.equal(sidecar.sessionEvidence(), undefined);

  const forwarded: EvidenceEvent[] = [];
  sidecar.on("evidence", (e) => forwarded.push(e));
  for (const [i, step] of steps.entries()) {
    await sidecar.request(step.command);
    assert.deepEqual(sidecar.sessionEvidence(), step.then, `after step ${i}`);
  }
  assert.deepEqual(forwarded, [
    { sessionId: A, line: oddKey, event: "key_blocked" },
    { sessionId: A, line: overlay, event: "overlay_blocked" },
    { sessionId: A, line: sameSession, event: "lockdown_started" },
    { sessionId: A, line: refusedRunning, event: "lockdown_started" },
    { sessionId: A, line: nextSession, event: "lockdown_started" },
    { sessionId: B, line: paused, event: "hook_paused" },
    { sessionId: B, line: stopped, event: "lockdown_stopped" },
    { sessionId: C, line: refusedNoHook, event: "lockdown_started" },
  ]);
  // The copy handed out does not change with the session.
  const copy = sidecar.sessionEvidence()!;
  copy.lines.push("x");
  assert.deepEqual(sidecar.sessionEvidence()!.lines, [refusedNoHook]);
  assert.equal(chainOf(forwarded.filter((e) => e.sessionId === B).map((e) => e.line)), chainOf([paused, stopped]));
});

test("startLockdown sends a policy object as it is; sessionReport needs a nonce", async (t) => {
  const sidecar = new Sidecar({ path: process.execPath, args: [join(__dirname, "fake-sidecar.js"), "echo"] });
  t.after(() => sidecar.shutdown({ graceMs: 200 }).catch(() => undefined));
  await sidecar.start();
  const calls: Array<[string, () => Promise<unknown>]> = [
    ["policy", () => sidecar.startLockdown({ policy: "strict" as never })],
    ["policy", () => sidecar.startLockdown({ policy: [] as never })],
    ["policy", () => sidecar.startLockdown({ policy: null as never })],
    ["nonce", () => sidecar.sessionReport(undefined as never)],
    ["nonce", () => sidecar.sessionReport(" \n")],
    ["nonce", () => sidecar.sessionReport("é".repeat(129))],
  ];
  for (const [argument, call] of calls) {
    await assert.rejects(call(), isSidecarError("INVALID_ARGUMENT", (e) => assert.equal(e.argument, argument)), argument);
  }
  // On the wire: the policy at the top level, untouched (the sidecar checks its content).
  type Echo = { received: unknown };
  const policy = { keys: { allow: ["Cmd+H", 7] }, unknownField: true };
  const echoed = (reply: unknown) => (reply as Echo).received;
  assert.deepEqual(echoed(await sidecar.startLockdown({ electronPid: 500, policy: policy as never })), { electronPid: 500, policy, action: "start_lockdown" });
  assert.deepEqual(echoed(await sidecar.startLockdown()), { action: "start_lockdown" });
  assert.deepEqual(echoed(await sidecar.sessionReport("n-1")), { nonce: "n-1", action: "session_report" });
});

// The real sidecar on the simulated desktop, driven through the SDK.
import assert from "node:assert/strict";
import { test } from "node:test";

import { SidecarEventMap, WireMessage } from "../src/index";
import { startSimulated } from "./helpers";

const cmdTab = { keyCode: 48, flags: ["cmd" as const], text: "\t" };
const noteWindow = {
  kCGWindowOwnerPID: 777,
  kCGWindowOwnerName: "Quick Notes",
  kCGWindowNumber: 4242,
  kCGWindowLayer: 3,
  kCGWindowAlpha: 1,
  kCGWindowSharingState: 1,
  kCGWindowBounds: { X: 300, Y: 200, Width: 420, Height: 320 },
};

test("an exam session: lockdown, a blocked shortcut, an overlay hidden and reported, the end", async (t) => {
  const { sidecar, control } = await startSimulated(t);
  const spontaneous: string[] = [];
  for (const name of ["hook_installed", "key_blocked", "overlay_blocked", "error", "lockdown_failed"] as const) {
    sidecar.on(name, (e) => spontaneous.push(e.event));
  }
  assert.equal(sidecar.ready?.trusted, true);
  assert.equal(sidecar.attestation?.pid, sidecar.pid);
  assert.equal((await sidecar.checkAccessibility()).trusted, true);

  const started = await sidecar.startLockdown({ electronPid: 500 });
  assert.deepEqual([started.success, started.trusted, started.hookActive, started.watchdogActive], [true, true, true, true]);

  const blocked = sidecar.next("key_blocked");
  assert.equal((await control.press(cmdTab)).result, "dropped");
  assert.deepEqual(await blocked, {
    event: "key_blocked",
    type: "key_blocked",
    key: "Cmd+Tab",
    description: "Chặn chuyển ứng dụng (Cmd+Tab)",
    desc: "Chặn chuyển ứng dụng (Cmd+Tab)",
  });

  // Paused, the shortcut passes; resumed, it is dropped again.
  assert.equal((await sidecar.pauseHook()).success, true);
  assert.equal((await control.press(cmdTab)).result, "passed");
  assert.equal((await sidecar.resumeHook()).success, true);
  const blockedAgain = sidecar.next("key_blocked");
  assert.equal((await control.press(cmdTab)).result, "dropped");
  await blockedAgain;

  const overlay = sidecar.next("overlay_blocked");
  await control.waitIdle();
  await control.addWindow(noteWindow);
  await control.advanceClock(200);
  assert.deepEqual(await overlay, {
    event: "overlay_blocked",
    type: "overlay_blocked",
    owner: "Quick Notes",
    pid: 777,
    layer: 3,
    sharingState: 1,
    signingId: "com.example.quicknotes",
    escalated: false,
    terminated: false,
    reason: "floating_overlay",
  });

  assert.equal((await sidecar.stopLockdown()).success, true);
  assert.equal((await sidecar.stop()).message, "Đang tắt KorvenLockdownMac...");
  assert.deepEqual(await sidecar.waitForExit(), { code: 0, signal: null, stderr: "" });
  assert.deepEqual(spontaneous, ["hook_installed", "key_blocked", "key_blocked", "overlay_blocked"]);
});

test("every command is answered by its own reply, also a thousand at once", async (t) => {
  const { sidecar, control } = await startSimulated(t);
  const replies = {
    ping: await sidecar.ping(),
    accessibility: await sidecar.checkAccessibility({ prompt: true }),
    asar: await sidecar.refreshAsar(),
    vm: await sidecar.checkVm(),
    displays: await sidecar.checkDisplays(),
  };
  assert.deepEqual(
    Object.values(replies).map((r) => [r.event, r.key, r.success]),
    [
      ["pong", "ping", true],
      ["accessibility_status", "check_accessibility", true],
      ["asar_refreshed", "refresh_asar", true],
      ["vm_status", "check_vm", true],
      ["display_status", "check_displays", true],
    ],
  );
  assert.equal(replies.vm.isVm, false);
  assert.deepEqual(replies.displays.labels, ["Built-in Display (1512x982)"]);
  assert.deepEqual(await control.actions(true), [{ action: "prompt_requested", trusted: true }]);

  const calls = [() => sidecar.ping(), () => sidecar.checkDisplays(), () => sidecar.pauseHook(), () => sidecar.resumeHook()];
  const burst = await Promise.all(Array.from({ length: 1000 }, (_, i) => calls[i % calls.length]!()));
  assert.deepEqual(
    burst.map((r) => r.event),
    Array.from({ length: 1000 }, (_, i) => ["pong", "display_status", "hook_paused", "hook_resumed"][i % 4]),
  );
});

test("the desktop's bad news arrives as typed events; the sidecar's own error event needs no listener", async (t) => {
  const { sidecar, control } = await startSimulated(t);
  const seen: WireMessage[] = [];
  sidecar.on("message", (m) => seen.push(m));

  // A virtual machine: vm_detected comes before the reply.
  await control.request("set", { desktop: { sysctl: { "hw.model": "VMware7,1", "kern.hv_vmm_present": 1 } } });
  const vm = sidecar.next("vm_detected");
  const vmReply = await sidecar.checkVm();
  assert.equal(vmReply.isVm, true);
  assert.equal((await vm).key, vmReply.vmType);

  // No event tap can be made: the sidecar's error event, then lockdown_failed, then the reply.
  await control.request("set", { desktop: { eventTaps: { refuseCreation: true } } });
  const failed = sidecar.next("lockdown_failed");
  const refused = await sidecar.startLockdown({ electronPid: 500 });
  assert.deepEqual([refused.success, refused.trusted, refused.hookActive], [false, true, false]);
  assert.equal((await failed).reason, "cgeventtap_create_failed");
  assert.deepEqual(
    seen.slice(-3).map((m) => m.event),
    ["error", "lockdown_failed", "lockdown_started"],
  );

  // A second display during a lockdown: display_violation on the next watchdog tick.
  await control.request("set", {
    desktop: { eventTaps: { refuseCreation: false }, displays: [{ id: 1, builtin: true, bounds: { X: 0, Y: 0, Width: 1512, Height: 982 } }, { id: 5 }] },
  });
  assert.equal((await sidecar.startLockdown({ electronPid: 500 })).success, true);
  const violation: Promise<SidecarEventMap["display_violation"]> = sidecar.next("display_violation");
  await control.waitIdle();
  await control.advanceClock(200);
  assert.deepEqual((await violation).labels, ["Built-in Display (1512x982)", "External/Virtual Display #5 (1920x1080)"]);
});

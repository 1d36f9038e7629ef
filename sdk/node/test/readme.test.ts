// Every code block of the README runs, as the README has it: the blocks are read from the
// README at test time, written to files and run by node against this package, with Electron
// played by test/electron-stub.ts and the sidecar on the simulated desktop.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { buildDomainTag, buildReportDomainTag, demoScenario, packageRoot, run, sidecarBinary, tempDir, testSecret } from "./helpers";

const readme = readFileSync(join(packageRoot, "README.md"), "utf8");
const fences = [...readme.matchAll(/^```(\w*)\n([\s\S]*?)^```$/gm)].map((m) => ({ language: m[1]!, code: m[2]! }));

type Kind = "host" | "policy" | "server" | "standalone";
// Which runner a block needs; one that fits none fails the test below.
const kindOf = (code: string): Kind =>
  code.includes('require("electron")')
    ? "host"
    : code.includes("module.exports = { checkToken, checkReport }")
      ? "server"
      : code.includes("prohibitedApps:")
        ? "policy"
        : "standalone";

const node = (args: string[], env: NodeJS.ProcessEnv) => run(process.execPath, ["-r", join(__dirname, "readme-preload.js"), ...args], "", env);

test("the README's code blocks are all JavaScript, one of each kind", () => {
  assert.deepEqual(
    fences.map((f) => f.language),
    fences.map(() => "js"),
  );
  assert.deepEqual(fences.map((f) => kindOf(f.code)).sort(), ["host", "policy", "server", "standalone"]);
});

test("every README block runs as written", async (t) => {
  const dir = tempDir(t);
  const simulated = {
    ...process.env,
    KORVEN_SIDECAR: sidecarBinary,
    KORVEN_SIM_SCENARIO: demoScenario,
    KORVEN_SIM_CONTROL: join(dir, "control.sock"),
    KORVEN_BROWSER_HMAC_SECRET: testSecret,
  };
  const blocks = new Map<Kind, string>();
  for (const [i, fence] of fences.entries()) {
    const file = join(dir, `block-${i}.js`);
    writeFileSync(file, fence.code);
    blocks.set(kindOf(fence.code), file);
  }

  await t.test("waiting for events on the simulated desktop", async () => {
    const { code, stdout, stderr } = await node([blocks.get("standalone")!], simulated);
    assert.equal(code, 0, stderr);
    assert.equal(stdout, "Cmd+Tab\nABORTED\n");
  });

  await t.test("exam policies", async () => {
    const { code, stdout, stderr } = await node([blocks.get("policy")!], simulated);
    assert.equal(code, 0, stderr);
    assert.equal(stdout, "false invalid_policy policy.keys.allow[0]\ntrue [ 'Cmd+C', 'Cmd+Shift+V' ]\n32 64\n");
  });

  // The host block serves a token and a session report to the stand-in exam page and forwards
  // the evidence of the shortcuts the page tried; the server block checks all of it.
  const nonce = `readme-nonce-${process.pid}`;
  const host = await node([blocks.get("host")!], { ...simulated, README_NONCE: nonce });
  const shown = host.stdout.split("\n").filter((l) => l !== "");
  const sent = (channel: string) => shown.filter((l) => l.startsWith(`electron: ${channel} `)).map((l) => JSON.parse(l.slice(`electron: ${channel} `.length)) as string[]);
  const [sessionId] = sent("exam:session")[0] ?? [];
  const beforeReport = shown.slice(0, shown.findIndex((l) => l.startsWith("electron: report ")));
  const evidence = beforeReport.filter((l) => l.startsWith("electron: exam:evidence ")).map((l) => JSON.parse(l.slice("electron: exam:evidence ".length)) as [string, string]);
  await t.test("the Electron main process", () => {
    assert.equal(host.code, 0, host.stderr);
    assert.deepEqual(
      shown.map((l) => /^electron: (\S+)/.exec(l)?.[1]),
      ["exam:session", "token", "exam:evidence", "exam:key-blocked", "exam:evidence", "exam:key-blocked", "report", "exit"],
    );
    assert.match(sessionId ?? "", /^[0-9a-f]{32}$/);
    for (const what of ["token", "report"]) assert.match(host.stdout, new RegExp(`^electron: ${what} [\\w-]+\\.[0-9a-f]{64}$`, "m"));
    assert.deepEqual(sent("exam:key-blocked"), [["Cmd+Tab"], ["Cmd+C"]]);
    assert.deepEqual(
      evidence.map(([id, line]) => [id, (JSON.parse(line) as { key: string }).key]),
      [
        [sessionId, "Cmd+Tab"],
        [sessionId, "Cmd+C"],
      ],
    );
    assert.equal(shown[shown.length - 1], "electron: exit 0");
  });
  const token = /^electron: token (\S+)$/m.exec(host.stdout)?.[1] ?? "";
  const report = /^electron: report (\S+)$/m.exec(host.stdout)?.[1] ?? "";

  await t.test("the exam server", async (st) => {
    const domainTag = buildDomainTag();
    const call = (fn: string, args: unknown[], env: NodeJS.ProcessEnv) =>
      node(["-e", `const [file, fn, args] = process.argv.slice(1); console.log(JSON.stringify(require(file)[fn](...JSON.parse(args))))`, blocks.get("server")!, fn, JSON.stringify(args)], env);
    const forged = (text: string) => text.replace(/\.(.)/, (_, c: string) => "." + (c === "0" ? "1" : "0"));
    const lines = evidence.map(([, line]) => line);
    const cases: Array<{ name: string; fn: string; args: unknown[]; valid: boolean; refusal?: RegExp }> = [
      { name: "the host's token", fn: "checkToken", args: [token, nonce], valid: true },
      { name: "its signature changed", fn: "checkToken", args: [forged(token), nonce], valid: false, refusal: /^token refused: signature: / },
      { name: "the host's report", fn: "checkReport", args: [report, nonce, sessionId, lines], valid: true },
      { name: "its signature changed", fn: "checkReport", args: [forged(report), nonce, sessionId, lines], valid: false, refusal: /^report refused: signature: / },
      { name: "one line held back", fn: "checkReport", args: [report, nonce, sessionId, lines.slice(1)], valid: false, refusal: /^report refused: count_mismatch: the report counts 2 key_blocked events, the forwarded lines hold 1\n/ },
      { name: "another session", fn: "checkReport", args: [report, nonce, "0".repeat(32), lines], valid: false, refusal: /^report refused: session_mismatch: / },
    ];
    if (!domainTag) return st.skip("the build's domain tag is unknown (no CMakeCache.txt next to the sidecar, no KORVEN_DOMAIN_TAG)");
    const env = { ...process.env, SIDECAR_SECRET: testSecret, SIDECAR_DOMAIN_TAG: domainTag, SIDECAR_REPORT_DOMAIN_TAG: buildReportDomainTag() };
    for (const c of cases) {
      const { code, stdout, stderr } = await call(c.fn, c.args, env);
      assert.equal(code, 0, stderr);
      const claims = JSON.parse(stdout) as { nonce: string } | null;
      assert.equal(claims?.nonce, c.valid ? nonce : undefined, `${c.fn}: ${c.name}: ${stderr}`);
      if (c.refusal) assert.match(stderr, c.refusal, c.name);
    }
  });
});

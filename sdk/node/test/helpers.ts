// What the tests share: where the sidecar binary and the repository are, and a sidecar on a
// simulated desktop with its control channel.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import type { TestContext } from "node:test";

import { DEFAULT_REPORT_DOMAIN_TAG, Sidecar, SidecarError, SidecarOptions } from "../src/index";
import { DesktopControl } from "../src/simulator";

/** This package: the repository's sdk/node, or an unpacked `npm pack` (this file is dist/test/). */
export const packageRoot = resolve(__dirname, "../..");

/** The repository checkout around the package, when there is one. */
export const repoRoot: string | undefined = (() => {
  const root = resolve(packageRoot, "../..");
  return existsSync(join(root, "CMakeLists.txt")) && existsSync(join(root, "sdk/node/package.json")) ? root : undefined;
})();

/** Files the build copies from the repository (tools/copy-fixtures.js). */
export const fixture = (name: "token_vectors.json" | "demo.json") => join(__dirname, "fixtures", name);

/** The sidecar under test: KORVEN_SIDECAR, else the repository's build/KorvenLockdownMac. */
export const sidecarBinary = resolve(process.env.KORVEN_SIDECAR ?? join(repoRoot ?? packageRoot, "build/KorvenLockdownMac"));

export const demoScenario = fixture("demo.json");

/** The secret the sidecar signs with in these runs (a development-mode override). */
export const testSecret = "sdk test secret ✓";

/** The build's domain tag: KORVEN_DOMAIN_TAG, else the CMake cache of the sidecar's build tree. */
export function buildDomainTag(): string | undefined {
  if (process.env.KORVEN_DOMAIN_TAG) return process.env.KORVEN_DOMAIN_TAG;
  const cache = join(dirname(sidecarBinary), "CMakeCache.txt");
  if (!existsSync(cache)) return undefined;
  return /^KORVEN_DOMAIN_TAG:STRING=(.*)$/m.exec(readFileSync(cache, "utf8"))?.[1];
}

/**
 * The build's report domain tag: KORVEN_REPORT_DOMAIN_TAG, else the CMake cache of the sidecar's
 * build tree, else (a cache without the setting, or none) the sidecar's default.
 */
export function buildReportDomainTag(): string {
  if (process.env.KORVEN_REPORT_DOMAIN_TAG) return process.env.KORVEN_REPORT_DOMAIN_TAG;
  const cache = join(dirname(sidecarBinary), "CMakeCache.txt");
  const cached = existsSync(cache) ? /^KORVEN_REPORT_DOMAIN_TAG:STRING=(.*)$/m.exec(readFileSync(cache, "utf8"))?.[1] : undefined;
  return cached || DEFAULT_REPORT_DOMAIN_TAG;
}

/** A fresh directory, removed when the test ends. */
export function tempDir(t: TestContext): string {
  const dir = mkdtempSync(join(tmpdir(), "korven-sdk-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export interface Simulated {
  sidecar: Sidecar;
  control: DesktopControl;
  dir: string;
}

/**
 * A sidecar in development mode on the simulated desktop of `scenario` (default the demo's),
 * started, with its control channel connected; both end with the test.
 */
export async function startSimulated(
  t: TestContext,
  options: { scenario?: string; env?: Record<string, string>; sidecar?: Partial<SidecarOptions> } = {},
): Promise<Simulated> {
  const dir = tempDir(t);
  const socket = join(dir, "control.sock");
  const sidecar = new Sidecar({
    path: sidecarBinary,
    devMode: true,
    env: {
      ...process.env,
      KORVEN_SIM_SCENARIO: options.scenario ?? demoScenario,
      KORVEN_SIM_CONTROL: socket,
      KORVEN_BROWSER_HMAC_SECRET: testSecret,
      ...options.env,
    },
    ...options.sidecar,
  });
  t.after(() => sidecar.shutdown({ graceMs: 1000 }).catch(() => undefined));
  await sidecar.start();
  const control = await DesktopControl.connect(socket);
  t.after(() => control.close());
  return { sidecar, control, dir };
}

/** Runs a program to its end with `input` on standard input. */
export function run(
  program: string,
  args: string[],
  input = "",
  env: NodeJS.ProcessEnv = process.env,
): Promise<{ code: number | null; stdout: string; stderr: string }> {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(program, args, { env });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (c: Buffer) => (stdout += c.toString()));
    child.stderr.on("data", (c: Buffer) => (stderr += c.toString()));
    child.on("error", reject);
    child.on("close", (code) => resolvePromise({ code, stdout, stderr }));
    child.stdin.end(input);
  });
}

/** Resolves with the promise's value, or rejects after `ms`. */
export function within<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
  return Promise.race([
    promise,
    new Promise<T>((_, reject) => setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms).unref()),
  ]);
}

/** An assert.rejects/throws check: a SidecarError with this code (and whatever `check` adds). */
export function isSidecarError(code: SidecarError["code"], check: (e: SidecarError) => void = () => undefined) {
  return (e: unknown) => {
    assert.ok(e instanceof SidecarError, String(e));
    assert.equal(e.code, code, e.message);
    check(e);
    return true;
  };
}

// The host side of the sidecar: start it as a child with pipes, wait for `ready`, send one
// command per line and settle each request with its reply, and pass on what it reports by
// itself. Commands carry no identifier; the sidecar handles them one at a time in the order of
// their lines, so the n-th reply answers the n-th command.
import { ChildProcessWithoutNullStreams, spawn } from "node:child_process";
import { EventEmitter } from "node:events";
import { StringDecoder } from "node:string_decoder";

import { invalidArgument, SidecarError } from "./errors";
import {
  AccessibilityStatusReply,
  AsarRefreshedReply,
  AttestationData,
  AttestationReply,
  DisplayStatusReply,
  DisplayViolationEvent,
  ElevatedOverlayDetectedEvent,
  ErrorEvent,
  EvidenceEvent,
  ExamPolicy,
  HookInstalledEvent,
  HookPausedReply,
  HookResumedReply,
  KeyBlockedEvent,
  LockdownFailedEvent,
  LockdownHealthEvent,
  LockdownStartedReply,
  LockdownStoppedReply,
  OverlayBlockedEvent,
  OverlayBlockedFailedEvent,
  OverlayPersistentEvent,
  PongReply,
  ProhibitedAppEvent,
  ReadyEvent,
  SessionEvidence,
  SessionReportReply,
  ShutdownReply,
  SPONTANEOUS_EVENTS,
  UNKNOWN_COMMAND_PREFIX,
  VmDetectedEvent,
  VmStatusReply,
  WireMessage,
  isEvidenceKind,
} from "./protocol";

export interface SidecarOptions {
  /**
   * The sidecar executable. In a packaged app: the bundle's Contents/Helpers/KorvenLockdownMac,
   * path.join(process.resourcesPath, "..", "Helpers", "KorvenLockdownMac") (Contents/Resources/bin/
   * is admitted too). It serves only a host executable of its own bundle.
   */
  path: string;
  /** Arguments; default ["--electron-ipc"]. */
  args?: readonly string[];
  /** Appends "--dev-mode": development runs outside an application bundle. */
  devMode?: boolean;
  /** The child's whole environment; default this process's. */
  env?: NodeJS.ProcessEnv;
  cwd?: string;
  /** How long to wait for `ready`; default 10 s. */
  readyTimeoutMs?: number;
  /** How long a command may wait for its reply; default 15 s (each call can say otherwise). */
  requestTimeoutMs?: number;
  /** Each step of `shutdown` waits this long before the next; default 2 s. */
  shutdownGraceMs?: number;
}

export interface RequestOptions {
  /** How long to wait for the reply; default the sidecar's `requestTimeoutMs`. */
  timeoutMs?: number;
  /**
   * Gives the wait up (ABORTED). A command already written is still carried out by the
   * sidecar; its late reply is dropped.
   */
  signal?: AbortSignal;
}

/** How `next` and `expect` wait for an event. */
export interface WaitOptions<T = unknown> {
  /** Only an event for which this returns true counts. */
  filter?: (event: T) => boolean;
  /** TIMEOUT after this long; `next` waits without a limit by default, `expect` for `requestTimeoutMs`. */
  timeoutMs?: number;
  /** ABORTED when it fires. */
  signal?: AbortSignal;
}

export interface AttestOptions extends RequestOptions {
  /** The verifier's nonce; without one the sidecar makes a random one. */
  nonce?: string;
  /** Honoured by the sidecar in development runs only. */
  deviceId?: string;
  /** Honoured by the sidecar in development runs only. */
  asarPath?: string;
}

export interface SidecarExit {
  /** Exit status, or null when a signal ended the sidecar. */
  code: number | null;
  signal: NodeJS.Signals | null;
  /** Everything the sidecar wrote on standard error (normally nothing). */
  stderr: string;
}

/**
 * The events of a Sidecar and their payloads. The sidecar's own wire event "error" (the event
 * tap could not be created) arrives as `sidecar_error`: a Sidecar never emits Node's "error"
 * event, so a host needs no listener for it.
 */
export interface SidecarEventMap {
  hook_installed: HookInstalledEvent;
  sidecar_error: ErrorEvent;
  lockdown_failed: LockdownFailedEvent;
  lockdown_health: LockdownHealthEvent;
  key_blocked: KeyBlockedEvent;
  display_violation: DisplayViolationEvent;
  overlay_blocked: OverlayBlockedEvent;
  overlay_blocked_failed: OverlayBlockedFailedEvent;
  overlay_persistent: OverlayPersistentEvent;
  elevated_overlay_detected: ElevatedOverlayDetectedEvent;
  vm_detected: VmDetectedEvent;
  prohibited_app: ProhibitedAppEvent;
  /**
   * A line of the open session's evidence, exactly as the sidecar wrote it; forward each to the
   * exam server as it comes, in order: its session report is checked against them.
   */
  evidence: EvidenceEvent;
  /** The sidecar process ended; every request still waiting has been rejected. */
  exit: SidecarExit;
  /** A line of output that is not a sidecar message, or a reply nothing asked for. */
  protocol_error: SidecarError;
  /** Every message, replies included, in the order they arrived. */
  message: WireMessage;
}

/** SidecarEventMap as Node's EventEmitter types its events: each one carries one argument. */
export type SidecarEvents = { [K in keyof SidecarEventMap]: [SidecarEventMap[K]] };
export type SidecarEventName = keyof SidecarEventMap;

type State = "idle" | "starting" | "running" | "exited";

interface Pending {
  command: string;
  resolve: (reply: WireMessage) => void;
  reject: (error: SidecarError) => void;
  timer: NodeJS.Timeout;
  /** Timed out or aborted: its reply is still due and is dropped when it comes. */
  abandoned: boolean;
  /** Removes the abort listener. */
  release: () => void;
}

/** Someone inside `next` or `expect`; not a listener, so it never counts toward maxListeners. */
interface Waiter {
  name: SidecarEventName;
  accepts: (event: unknown) => boolean;
  settle: (error: SidecarError | undefined, event?: unknown) => void;
}

/** The session whose evidence is being collected, or the last one that closed. */
interface Session {
  id: string;
  active: boolean;
  lines: string[];
}

const STDERR_LIMIT = 64 * 1024;
// The longest delay setTimeout takes.
const MAX_TIMEOUT_MS = 2 ** 31 - 1;

/** The sidecar's wire event names, as they are emitted here. */
const eventNameOf = (wire: string): SidecarEventName => (wire === "error" ? "sidecar_error" : (wire as SidecarEventName));

function checkObject(value: unknown, name: string): Record<string, unknown> {
  if (value === undefined) return {};
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw invalidArgument(name, "must be an object");
  return value as Record<string, unknown>;
}

function checkDuration(value: unknown, name: string, allowZero = false): number | undefined {
  if (value === undefined) return undefined;
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0 || (!allowZero && value === 0) || value > MAX_TIMEOUT_MS) {
    throw invalidArgument(name, `must be a number of milliseconds, ${allowZero ? "0" : "above 0"} to ${MAX_TIMEOUT_MS}`);
  }
  return value;
}

function checkSignal(value: unknown): AbortSignal | undefined {
  if (value === undefined) return undefined;
  if (!(value instanceof AbortSignal)) throw invalidArgument("signal", "must be an AbortSignal");
  return value;
}

function checkText(value: unknown, name: string): string | undefined {
  if (value === undefined) return undefined;
  if (typeof value !== "string") throw invalidArgument(name, "must be text");
  return value;
}

function aborted(signal: AbortSignal, what: string, command: string): SidecarError {
  return new SidecarError("ABORTED", `${what} was aborted`, { command, cause: signal.reason });
}

/** Runs `body`, turning what it throws into a rejected promise (argument errors included). */
function settled<T>(body: () => Promise<T>): Promise<T> {
  try {
    return body();
  } catch (error) {
    return Promise.reject(error);
  }
}

/**
 * A sidecar process and its channel. A Node EventEmitter: `on`, `once`, `events.once`,
 * `events.on` (async iteration) and AbortSignal work as usual; see SidecarEventMap.
 */
export class Sidecar extends EventEmitter<SidecarEvents> {
  private readonly options: SidecarOptions;
  private state: State = "idle";
  private child?: ChildProcessWithoutNullStreams;
  private readyEvent?: ReadyEvent;
  private readonly pending: Pending[] = [];
  private stderrText = "";
  private exitInfo?: SidecarExit;
  private readonly exitWaiters: Array<(exit: SidecarExit) => void> = [];
  private readonly waiters = new Set<Waiter>();
  private session?: Session;

  // Lines waiting for the pipe to drain (back-pressure).
  private writeQueue: string[] = [];
  private writeHead = 0;
  private queuedBytes = 0;
  private waitingForDrain = false;

  /** Throws a SidecarError INVALID_ARGUMENT when an option is unusable. */
  constructor(options: SidecarOptions) {
    super();
    if (options === undefined) throw invalidArgument("options", "give at least the path of the sidecar");
    const o = checkObject(options, "options");
    if (typeof o.path !== "string" || o.path === "") throw invalidArgument("path", "must be the path of the sidecar executable");
    if (o.args !== undefined && (!Array.isArray(o.args) || o.args.some((a) => typeof a !== "string"))) throw invalidArgument("args", "must be a list of texts");
    if (o.devMode !== undefined && typeof o.devMode !== "boolean") throw invalidArgument("devMode", "must be true or false");
    checkObject(o.env, "env");
    checkText(o.cwd, "cwd");
    for (const name of ["readyTimeoutMs", "requestTimeoutMs", "shutdownGraceMs"]) checkDuration(o[name], name);
    this.options = options;
  }

  /** Starts a sidecar and waits for its `ready` event. */
  static async start(options: SidecarOptions): Promise<Sidecar> {
    const sidecar = new Sidecar(options);
    await sidecar.start();
    return sidecar;
  }

  /** The `ready` event (trusted flag and start-up attestation); set once started. */
  get ready(): ReadyEvent | undefined {
    return this.readyEvent;
  }
  /** The start-up attestation of the `ready` event. */
  get attestation(): AttestationData | undefined {
    return this.readyEvent?.data;
  }
  get pid(): number | undefined {
    return this.child?.pid;
  }
  get running(): boolean {
    return this.state === "running";
  }
  /** How the sidecar ended, once it has. */
  get exit(): SidecarExit | undefined {
    return this.exitInfo;
  }
  /**
   * The evidence lines of the open session, or of the last one that closed (until another
   * opens); undefined before the first session. A copy: it does not grow afterwards.
   */
  sessionEvidence(): SessionEvidence | undefined {
    const s = this.session;
    return s && { sessionId: s.id, active: s.active, lines: [...s.lines] };
  }

  /** Bytes of commands held back until the sidecar's input pipe drains. */
  get queuedWriteBytes(): number {
    return this.queuedBytes;
  }

  /** Spawns the sidecar and resolves with its `ready` event. A second call: ALREADY_STARTED. */
  start(): Promise<ReadyEvent> {
    if (this.state !== "idle") return Promise.reject(new SidecarError("ALREADY_STARTED", "start() was already called on this Sidecar; make a new one to start another"));
    this.state = "starting";
    const o = this.options;
    const args = [...(o.args ?? ["--electron-ipc"]), ...(o.devMode ? ["--dev-mode"] : [])];

    return new Promise<ReadyEvent>((resolve, reject) => {
      const readyTimeoutMs = o.readyTimeoutMs ?? 10_000;
      let settled = false;
      const timer = setTimeout(
        () => settle(new SidecarError("TIMEOUT", `the sidecar did not report ready within ${readyTimeoutMs} ms`)),
        readyTimeoutMs,
      );
      const settle = (error?: SidecarError, ready?: ReadyEvent) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        if (!error) return resolve(ready!);
        reject(error);
        // A sidecar that did not become ready is of no use; do not leave it running.
        if (this.state !== "exited") this.child?.kill("SIGKILL");
      };
      this.onStartFailure = settle;
      this.onReady = (ready) => settle(undefined, ready);

      let child: ChildProcessWithoutNullStreams;
      try {
        child = spawn(o.path, args, { env: o.env ?? process.env, cwd: o.cwd, stdio: ["pipe", "pipe", "pipe"] });
      } catch (cause) {
        this.state = "exited";
        this.exitInfo = { code: null, signal: null, stderr: "" };
        settle(new SidecarError("SPAWN_FAILED", `cannot start the sidecar ${o.path}: ${String(cause)}`, { cause }));
        return;
      }
      this.child = child;
      child.on("error", (error: NodeJS.ErrnoException) => this.handleSpawnError(error));
      child.stdin.on("error", () => {
        // EPIPE when the sidecar has gone; its end is reported through "close".
      });
      child.stdin.on("drain", () => {
        this.waitingForDrain = false;
        this.flushWrites();
      });
      // The decoder keeps a character split across two reads until its last byte comes: a line's
      // text is exactly what the sidecar wrote, which the evidence of a session relies on.
      const decoder = new StringDecoder("utf8");
      let buffered = "";
      child.stdout.on("data", (chunk: Buffer) => {
        buffered += decoder.write(chunk);
        let from = 0;
        let newline: number;
        while ((newline = buffered.indexOf("\n", from)) >= 0) {
          this.handleLine(buffered.slice(from, newline));
          from = newline + 1;
        }
        buffered = buffered.slice(from);
      });
      child.stdout.on("end", () => {
        buffered += decoder.end();
        if (buffered !== "") this.handleLine(buffered);
        buffered = "";
      });
      child.stderr.on("data", (chunk: Buffer) => {
        if (this.stderrText.length < STDERR_LIMIT) this.stderrText += chunk.toString("utf8");
      });
      // "close" comes after the output has been read to its end.
      child.on("close", (code, signal) => this.handleClose(code, signal));
    });
  }

  private onStartFailure?: (error: SidecarError) => void;
  private onReady?: (ready: ReadyEvent) => void;

  private handleSpawnError(error: NodeJS.ErrnoException): void {
    if (this.state !== "starting") return;
    const path = this.options.path;
    const failure =
      error.code === "ENOENT"
        ? new SidecarError("BINARY_NOT_FOUND", `sidecar binary not found: ${path}`, { cause: error })
        : new SidecarError("SPAWN_FAILED", `cannot start the sidecar ${path}: ${error.message}`, { cause: error });
    this.onStartFailure?.(failure);
  }

  private handleLine(line: string): void {
    let message: unknown;
    try {
      message = JSON.parse(line);
    } catch {
      message = undefined;
    }
    if (typeof message !== "object" || message === null || Array.isArray(message) || typeof (message as WireMessage).event !== "string") {
      const error = new SidecarError("PROTOCOL", `the sidecar wrote a line that is not one of its messages: ${preview(line)}`, { line });
      if (this.state === "starting") this.onStartFailure?.(error);
      else this.dispatch("protocol_error", error);
      return;
    }
    const m = message as WireMessage;
    if (this.state === "starting") {
      if (m.event !== "ready") {
        this.onStartFailure?.(new SidecarError("PROTOCOL", `the sidecar's first message is not ready: ${preview(line)}`, { line }));
        return;
      }
      this.state = "running";
      this.readyEvent = m as unknown as ReadyEvent;
      this.dispatch("message", m);
      this.onReady?.(this.readyEvent);
      return;
    }
    if (this.state !== "running") return;
    if (isEvidenceKind(m.event)) this.collectEvidence(m, line);
    this.dispatch("message", m);

    const isUnknownCommand = m.event === "error" && m.type === "error" && typeof m.message === "string" && m.message.startsWith(UNKNOWN_COMMAND_PREFIX);
    if (m.type === "result" || isUnknownCommand) {
      this.settleHead(m, isUnknownCommand, line);
      return;
    }
    if (SPONTANEOUS_EVENTS.has(m.event)) this.dispatch(eventNameOf(m.event), m as never);
  }

  // A session opens after a successful lockdown_started with a new session id (that line still
  // belongs to the session before, if one was open) and closes after lockdown_stopped or any
  // other lockdown_started without an active hook. The sidecar chains exactly these lines.
  private collectEvidence(m: WireMessage, line: string): void {
    const open = this.session?.active ? this.session : undefined;
    open?.lines.push(line);
    if (m.event === "lockdown_started") {
      if (m.success === true && typeof m.sessionId === "string" && m.sessionId !== open?.id) {
        this.session = { id: m.sessionId, active: true, lines: [] };
      } else if (m.hookActive !== true && open) {
        open.active = false;
      }
    } else if (m.event === "lockdown_stopped" && open) {
      open.active = false;
    }
    if (open) this.dispatch("evidence", { sessionId: open.id, line, event: m.event as EvidenceEvent["event"] });
  }

  // Hands an event to the waiters of next/expect, then to the listeners. A listener that
  // throws must not break the reading of the sidecar's output: its error is thrown again
  // outside, as an uncaught exception of the host's own code.
  private dispatch<K extends SidecarEventName>(name: K, payload: SidecarEventMap[K]): void {
    for (const waiter of [...this.waiters]) {
      if (waiter.name !== name) continue;
      let accepted: boolean;
      try {
        accepted = waiter.accepts(payload);
      } catch (cause) {
        waiter.settle(new SidecarError("INVALID_ARGUMENT", `filter: threw on a ${name} event`, { argument: "filter", cause }));
        continue;
      }
      if (accepted) waiter.settle(undefined, payload);
    }
    try {
      (this.emit as (event: string, payload: unknown) => boolean)(name, payload);
    } catch (error) {
      process.nextTick(() => {
        throw error;
      });
    }
  }

  private settleHead(reply: WireMessage, unknownCommand: boolean, line: string): void {
    const head = this.pending.shift();
    if (!head) {
      this.dispatch("protocol_error", new SidecarError("PROTOCOL", `a reply that answers no request: ${preview(line)}`, { line }));
      return;
    }
    clearTimeout(head.timer);
    head.release();
    if (head.abandoned) return;
    if (unknownCommand) {
      head.reject(new SidecarError("UNKNOWN_COMMAND", `the sidecar does not know ${head.command}: ${reply.message}`, { command: head.command, reply }));
    } else if (reply.key !== head.command) {
      head.reject(new SidecarError("PROTOCOL", `the reply to ${head.command} names ${String(reply.key)}`, { command: head.command, reply, line }));
    } else {
      head.resolve(reply);
    }
  }

  private handleClose(code: number | null, signal: NodeJS.Signals | null): void {
    if (this.state === "exited" && this.exitInfo) return;
    const wasStarting = this.state === "starting";
    this.state = "exited";
    const exit: SidecarExit = { code, signal, stderr: this.stderrText };
    this.exitInfo = exit;
    const stderr = this.stderrText.trim();
    const how = signal ? `was ended by ${signal}` : `exited with status ${code}`;

    if (wasStarting) {
      const failure =
        code !== null && code !== 0
          ? new SidecarError("LAUNCH_REFUSED", stderr ? `the sidecar refused to start: ${stderr}` : `the sidecar ${how} before it was ready`, {
              exitCode: code,
              signal,
              stderr,
            })
          : new SidecarError("SIDECAR_EXITED", `the sidecar ${how} before it was ready${stderr ? `: ${stderr}` : ""}`, { exitCode: code, signal, stderr });
      this.onStartFailure?.(failure);
    }
    const waiting = this.pending.splice(0);
    for (const p of waiting) {
      clearTimeout(p.timer);
      p.release();
      if (p.abandoned) continue;
      p.reject(new SidecarError("SIDECAR_EXITED", `the sidecar ${how} while ${p.command} waited for its reply`, { command: p.command, exitCode: code, signal, stderr }));
    }
    this.writeQueue = [];
    this.writeHead = 0;
    this.queuedBytes = 0;
    this.dispatch("exit", exit);
    for (const w of this.exitWaiters.splice(0)) w(exit);
    // Nothing else will come: every other wait ends here.
    for (const waiter of [...this.waiters]) {
      waiter.settle(new SidecarError("SIDECAR_EXITED", `the sidecar ${how} while something waited for ${waiter.name}`, { command: waiter.name, exitCode: code, signal, stderr }));
    }
  }

  // ---------------------------------------------------------------- writing

  private write(line: string): void {
    this.writeQueue.push(line);
    this.queuedBytes += Buffer.byteLength(line);
    this.flushWrites();
  }

  private flushWrites(): void {
    const stdin = this.child?.stdin;
    if (!stdin) return;
    while (!this.waitingForDrain && this.writeHead < this.writeQueue.length) {
      if (stdin.destroyed || stdin.writableEnded) return;
      const line = this.writeQueue[this.writeHead++]!;
      this.queuedBytes -= Buffer.byteLength(line);
      // Stop handing lines to the stream once it says its buffer is full; "drain" resumes.
      if (!stdin.write(line)) this.waitingForDrain = true;
    }
    if (this.writeHead === this.writeQueue.length) {
      this.writeQueue = [];
      this.writeHead = 0;
    }
  }

  /**
   * Sends one command object and resolves with its reply. Exposed for commands this SDK has no
   * method for. The name is normalised as the sidecar does (lower-cased, blanks trimmed), so
   * " PING " is ping.
   */
  request<R extends object = WireMessage>(action: string, params: Record<string, unknown> = {}, options: RequestOptions = {}): Promise<R> {
    return settled(() => {
      if (typeof action !== "string" || action.trim() === "") throw invalidArgument("action", "must be a command name");
      const command = action.toLowerCase().trim();
      checkObject(params, "params");
      const o = checkObject(options, "options");
      const timeoutMs = checkDuration(o.timeoutMs, "timeoutMs") ?? this.options.requestTimeoutMs ?? 15_000;
      const signal = checkSignal(o.signal);
      if (this.state !== "running") {
        const why = { idle: "the sidecar has not been started", starting: "the sidecar is not ready yet", exited: "the sidecar has ended" }[this.state];
        throw new SidecarError("NOT_RUNNING", `cannot send ${command}: ${why}`, { command, ...this.exitDetails() });
      }
      if (signal?.aborted) throw aborted(signal, command, command);
      return new Promise<R>((resolve, reject) => {
        const giveUp = (error: SidecarError) => {
          entry.abandoned = true;
          clearTimeout(entry.timer);
          entry.release();
          reject(error);
        };
        const onAbort = () => giveUp(aborted(signal!, command, command));
        const entry: Pending = {
          command,
          resolve: resolve as (reply: WireMessage) => void,
          reject,
          abandoned: false,
          timer: setTimeout(() => giveUp(new SidecarError("TIMEOUT", `no reply to ${command} within ${timeoutMs} ms`, { command })), timeoutMs),
          release: () => signal?.removeEventListener("abort", onAbort),
        };
        signal?.addEventListener("abort", onAbort, { once: true });
        this.pending.push(entry);
        this.write(JSON.stringify({ ...params, action: command }) + "\n");
      });
    });
  }

  /**
   * Resolves with the next `name` event (that passes the filter). Rejects with SIDECAR_EXITED
   * when the sidecar ends first (at once when it has ended; `next("exit")` then resolves with
   * how it ended), TIMEOUT after `timeoutMs`, ABORTED when `signal` fires. An event that came
   * before the call is not seen: to catch what an action causes, use `expect`.
   */
  next<K extends SidecarEventName>(
    name: K,
    filterOrOptions?: ((event: SidecarEventMap[K]) => boolean) | WaitOptions<SidecarEventMap[K]>,
    options?: WaitOptions<SidecarEventMap[K]>,
  ): Promise<SidecarEventMap[K]> {
    return settled(() => {
      const o = typeof filterOrOptions === "function" ? { ...checkObject(options, "options"), filter: filterOrOptions } : checkObject(filterOrOptions, "options");
      return this.wait(name, o as WaitOptions<SidecarEventMap[K]>, undefined).promise;
    });
  }

  /**
   * Subscribes to `name`, then runs `action` (a key press, a command) and resolves with the
   * first matching event it caused, so that an event written before the action's own reply
   * is not missed. Waits `requestTimeoutMs` by default; rejects as `next` does, and with the
   * action's own error when it fails.
   *
   *   const blocked = await sidecar.expect("key_blocked", () => control.press(cmdTab));
   */
  expect<K extends SidecarEventName>(name: K, action: () => unknown, options: WaitOptions<SidecarEventMap[K]> = {}): Promise<SidecarEventMap[K]> {
    return settled(async () => {
      if (typeof action !== "function") throw invalidArgument("action", "must be a function that causes the event");
      const o = checkObject(options, "options") as WaitOptions<SidecarEventMap[K]>;
      const waiting = this.wait(name, { ...o, timeoutMs: o.timeoutMs ?? this.options.requestTimeoutMs ?? 15_000 }, action);
      // The wait may fail while the action still runs; its rejection is handled below.
      waiting.promise.catch(() => undefined);
      if (waiting.done()) return waiting.promise;
      try {
        await action();
      } catch (error) {
        waiting.cancel();
        throw error;
      }
      return waiting.promise;
    });
  }

  private wait<K extends SidecarEventName>(
    name: K,
    options: WaitOptions<SidecarEventMap[K]>,
    forAction: unknown,
  ): { promise: Promise<SidecarEventMap[K]>; cancel: () => void; done: () => boolean } {
    if (typeof name !== "string") throw invalidArgument("name", "must be an event name");
    if (options.filter !== undefined && typeof options.filter !== "function") throw invalidArgument("filter", "must be a function");
    const timeoutMs = checkDuration(options.timeoutMs, "timeoutMs");
    const signal = checkSignal(options.signal);
    const filter = options.filter ?? (() => true);
    let finished = false;
    let cancel = () => undefined as void;
    const promise = new Promise<SidecarEventMap[K]>((resolve, reject) => {
      const waiter: Waiter = {
        name,
        accepts: filter as (event: unknown) => boolean,
        settle: (error, event) => {
          if (finished) return;
          finished = true;
          this.waiters.delete(waiter);
          clearTimeout(timer);
          signal?.removeEventListener("abort", onAbort);
          if (error) reject(error);
          else resolve(event as SidecarEventMap[K]);
        },
      };
      const onAbort = () => waiter.settle(aborted(signal!, `the wait for ${name}`, name));
      cancel = () => waiter.settle(undefined);
      let timer: NodeJS.Timeout | undefined;
      if (signal?.aborted) return onAbort();
      if (this.state === "exited") {
        if (name === "exit" && filter(this.exitInfo as SidecarEventMap[K])) return waiter.settle(undefined, this.exitInfo);
        return waiter.settle(new SidecarError("SIDECAR_EXITED", `the sidecar has ended; no ${name} event will come`, { command: name, ...this.exitDetails() }));
      }
      this.waiters.add(waiter);
      signal?.addEventListener("abort", onAbort, { once: true });
      if (timeoutMs !== undefined) {
        const what = forAction === undefined ? "" : " after the action";
        timer = setTimeout(() => waiter.settle(new SidecarError("TIMEOUT", `no ${name} event${what} within ${timeoutMs} ms`, { command: name })), timeoutMs);
      }
    });
    return { promise, cancel: () => cancel(), done: () => finished };
  }

  private exitDetails(): { exitCode?: number | null; signal?: NodeJS.Signals | null; stderr?: string } {
    return this.exitInfo ? { exitCode: this.exitInfo.code, signal: this.exitInfo.signal, stderr: this.exitInfo.stderr } : {};
  }

  // ---------------------------------------------------------------- commands

  ping(options?: RequestOptions): Promise<PongReply> {
    return this.request("ping", {}, options);
  }

  /** With `prompt` the system shows its Accessibility permission prompt when it is missing. */
  checkAccessibility(options: RequestOptions & { prompt?: boolean } = {}): Promise<AccessibilityStatusReply> {
    return settled(() => {
      const { prompt } = checkObject(options, "options");
      if (prompt !== undefined && typeof prompt !== "boolean") throw invalidArgument("prompt", "must be true or false");
      return this.request("check_accessibility", prompt === undefined ? {} : { prompt }, options);
    });
  }

  /**
   * Starts the lockdown for the windows of `electronPid` (default: the sidecar's parent), under
   * the exam `policy` when one is given (the sidecar checks its content and names the field at
   * fault). Resolves also when the lockdown could not start: look at `success`, `reason` and
   * `trusted`. On success `sessionId` names the session its report will be about.
   */
  startLockdown(options: RequestOptions & { electronPid?: number; policy?: ExamPolicy } = {}): Promise<LockdownStartedReply> {
    return settled(() => {
      const { electronPid, policy } = checkObject(options, "options");
      if (electronPid !== undefined && (!Number.isSafeInteger(electronPid) || (electronPid as number) <= 0)) {
        throw invalidArgument("electronPid", "must be a process id, a whole number above 0");
      }
      if (policy !== undefined && (typeof policy !== "object" || policy === null || Array.isArray(policy))) {
        throw invalidArgument("policy", "must be an exam policy object");
      }
      const params: Record<string, unknown> = {};
      if (electronPid !== undefined) params.electronPid = electronPid;
      if (policy !== undefined) params.policy = policy;
      return this.request("start_lockdown", params, options);
    });
  }

  stopLockdown(options?: RequestOptions): Promise<LockdownStoppedReply> {
    return this.request("stop_lockdown", {}, options);
  }

  /** Lets every key through while the lockdown (and its watchdog) stays in place. */
  pauseHook(options?: RequestOptions): Promise<HookPausedReply> {
    return this.request("pause_hook", {}, options);
  }

  resumeHook(options?: RequestOptions): Promise<HookResumedReply> {
    return this.request("resume_hook", {}, options);
  }

  /** Hashes the app.asar again (after an update). */
  refreshAsar(options?: RequestOptions): Promise<AsarRefreshedReply> {
    return this.request("refresh_asar", {}, options);
  }

  /**
   * A fresh attestation token for the verifier's nonce. Rejects with COMMAND_FAILED when the
   * sidecar gives no token.
   */
  async attest(options: AttestOptions = {}): Promise<AttestationReply> {
    const o = checkObject(options, "options");
    const params: Record<string, string> = {};
    for (const name of ["nonce", "deviceId", "asarPath"] as const) {
      const value = checkText(o[name], name);
      if (value !== undefined) params[name] = value;
    }
    // The signed text joins its fields with "|"; a field holding one would be ambiguous.
    for (const name of ["nonce", "deviceId"] as const) {
      if (params[name]?.includes("|")) throw invalidArgument(name, `must not contain "|", the separator of the signed text`);
    }
    const reply = await this.request<AttestationReply>("attest", params, options);
    if (!reply.success || typeof reply.token !== "string" || reply.token === "") {
      throw new SidecarError("COMMAND_FAILED", `the sidecar gave no token: ${reply.message ?? ""}`, { command: "attest", reply });
    }
    return reply;
  }

  /**
   * A signed report on the current (or last) session, answering the exam server's `nonce`
   * (`deviceId`: the device id to name, as for `attest`).
   * Resolves also when the sidecar refuses (no session yet): look at `success`. The server
   * checks `token` with verifySessionReport against the evidence lines the host forwarded.
   */
  sessionReport(nonce: string, options: RequestOptions & { deviceId?: string } = {}): Promise<SessionReportReply> {
    return settled(() => {
      if (typeof nonce !== "string" || nonce.trim() === "") throw invalidArgument("nonce", "must be the exam server's nonce, non-empty text");
      if (Buffer.byteLength(nonce.trim()) > 256) throw invalidArgument("nonce", "must be at most 256 bytes of UTF-8");
      const deviceId = checkText(checkObject(options, "options").deviceId, "deviceId");
      return this.request("session_report", deviceId === undefined ? { nonce } : { nonce, deviceId }, options);
    });
  }

  /** A `vm_detected` event comes first when a virtual machine is found. */
  checkVm(options?: RequestOptions): Promise<VmStatusReply> {
    return this.request("check_vm", {}, options);
  }

  checkDisplays(options?: RequestOptions): Promise<DisplayStatusReply> {
    return this.request("check_displays", {}, options);
  }

  /** Asks the sidecar to lift any lockdown and exit; resolves with its `shutdown` reply. */
  stop(options?: RequestOptions): Promise<ShutdownReply> {
    return this.request("stop", {}, options);
  }

  // ---------------------------------------------------------------- ending

  /** Resolves when the sidecar has ended (at once when it already has). */
  waitForExit(): Promise<SidecarExit> {
    if (this.exitInfo) return Promise.resolve(this.exitInfo);
    if (this.state === "idle") return Promise.reject(new SidecarError("NOT_RUNNING", "the sidecar has not been started"));
    return new Promise((resolve) => this.exitWaiters.push(resolve));
  }

  /**
   * Ends the sidecar in order: `stop` (the lockdown is lifted), then the end of its input, then
   * SIGTERM and finally SIGKILL, each after `graceMs` without an exit.
   */
  async shutdown(options: { graceMs?: number } = {}): Promise<SidecarExit> {
    const grace = checkDuration(checkObject(options, "options").graceMs, "graceMs") ?? this.options.shutdownGraceMs ?? 2_000;
    if (this.exitInfo) return this.exitInfo;
    if (this.state === "idle" || !this.child) throw new SidecarError("NOT_RUNNING", "the sidecar has not been started");
    const exited = this.waitForExit();
    const within = (ms: number) =>
      Promise.race([exited.then(() => true), new Promise<boolean>((r) => setTimeout(r, ms, false).unref())]);

    if (this.state === "running") {
      this.stop({ timeoutMs: grace }).catch(() => undefined);
      if (await within(grace)) return exited;
    }
    this.child.stdin.end();
    if (await within(grace)) return exited;
    this.child.kill("SIGTERM");
    if (await within(grace)) return exited;
    this.child.kill("SIGKILL");
    return exited;
  }
}

function preview(line: string): string {
  return JSON.stringify(line.length > 200 ? line.slice(0, 200) + "…" : line);
}

// Development and tests only: a client of the simulated desktop's control socket. A sidecar
// started with --dev-mode and KORVEN_SIM_CONTROL=<socket> runs on a simulated Mac and answers
// requests on that socket (press keys, add windows, move the clock, read what it did). Every
// event a request caused is on the sidecar's standard output before the reply arrives.
import { connect, Socket } from "node:net";
import { StringDecoder } from "node:string_decoder";

export interface ControlReply {
  ok: boolean;
  op: string;
  error?: string;
  [field: string]: unknown;
}

/** Modifier names the simulated keyboard understands. */
export type Modifier = "shift" | "control" | "ctrl" | "option" | "alt" | "command" | "cmd" | "fn";

export interface KeyPress {
  keyCode: number;
  flags?: Modifier[] | number;
  text?: string;
  /** A posted key carries the poster's pid and, usually, source state -1. */
  sourcePid?: number;
  sourceStateId?: number;
}

export class DesktopControl {
  private buffer = "";
  private readonly decoder = new StringDecoder("utf8");
  private readonly waiting: Array<{ resolve: (r: ControlReply) => void; reject: (e: Error) => void }> = [];
  private closedError?: Error;

  private constructor(private readonly socket: Socket) {
    socket.on("data", (chunk: Buffer) => {
      this.buffer += this.decoder.write(chunk);
      let newline: number;
      while ((newline = this.buffer.indexOf("\n")) >= 0) {
        const line = this.buffer.slice(0, newline);
        this.buffer = this.buffer.slice(newline + 1);
        const w = this.waiting.shift();
        if (!w) continue;
        try {
          w.resolve(JSON.parse(line) as ControlReply);
        } catch {
          w.reject(new Error(`the control channel answered with a line that is not JSON: ${line}`));
        }
      }
    });
    const fail = (error: Error) => {
      this.closedError = error;
      for (const w of this.waiting.splice(0)) w.reject(error);
    };
    socket.on("error", fail);
    socket.on("close", () => fail(this.closedError ?? new Error("the control channel closed")));
  }

  /** Connects, retrying while the sidecar has not yet created its socket. */
  static async connect(path: string, patienceMs = 5_000): Promise<DesktopControl> {
    const until = Date.now() + patienceMs;
    for (;;) {
      try {
        const socket = await new Promise<Socket>((resolve, reject) => {
          const s = connect(path);
          s.once("connect", () => {
            s.off("error", reject);
            resolve(s);
          });
          s.once("error", reject);
        });
        return new DesktopControl(socket);
      } catch (error) {
        if (Date.now() >= until) throw new Error(`the control channel at ${path} does not answer: ${String(error)}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    }
  }

  /** One request; resolves with its reply, rejects when the reply says ok: false. */
  async request(op: string, params: Record<string, unknown> = {}): Promise<ControlReply> {
    if (this.closedError) throw this.closedError;
    const reply = await new Promise<ControlReply>((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.socket.write(JSON.stringify({ ...params, op }) + "\n");
    });
    if (!reply.ok) throw new Error(`control request ${op} failed: ${reply.error ?? "no reason given"}`);
    return reply;
  }

  /** A key down and up on the simulated keyboard; `result` is passed, dropped or no_tap. */
  press(key: KeyPress): Promise<ControlReply> {
    return this.request("press", { ...key });
  }

  /** Puts a window description on the window list (frontmost by default). */
  addWindow(window: Record<string, unknown>, index = 0): Promise<ControlReply> {
    return this.request("add_window", { window, index });
  }

  /** Moves the virtual clock on; every timer due meanwhile fires and its work finishes. */
  advanceClock(ms: number): Promise<ControlReply> {
    return this.request("advance_clock", { ms });
  }

  /**
   * Waits until every dispatch queue of the sidecar is idle. A reply to start_lockdown comes
   * before the watchdog's timer is set up on its own queue; wait for that before moving the clock.
   */
  waitIdle(): Promise<ControlReply> {
    return this.request("wait_idle");
  }

  /** What the sidecar did to the desktop, in order. */
  async actions(clear = false): Promise<Array<Record<string, unknown>>> {
    const reply = await this.request("actions", { clear });
    return reply.actions as Array<Record<string, unknown>>;
  }

  close(): void {
    this.socket.end();
  }
}

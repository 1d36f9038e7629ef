// The parts of Electron the README's host example uses, standing in for a browser. When the
// main process tells the exam page that the exam started, the page asks for a token for the
// nonce in README_NONCE, lets the student try two shortcuts on the simulated desktop (at
// KORVEN_SIM_CONTROL), asks for the session report for the same nonce and quits the app.
// Everything the app shows is printed as a line starting with "electron:".
import { EventEmitter } from "node:events";

import { DesktopControl } from "../src/simulator";

type Handler = (event: unknown, ...args: unknown[]) => unknown;
const handlers = new Map<string, Handler>();
const say = (line: string): void => void process.stdout.write(`electron: ${line}\n`);

class App extends EventEmitter {
  readonly isPackaged = false;
  whenReady(): Promise<void> {
    return Promise.resolve();
  }
  quit(): void {
    let prevented = false;
    this.emit("before-quit", { preventDefault: () => (prevented = true) });
    if (!prevented) this.exit(0);
  }
  exit(code = 0): void {
    say(`exit ${code}`);
    process.exit(code);
  }
}
export const app = new App();

export const dialog = {
  showErrorBox: (title: string, content: string) => say(`error box ${title}: ${content}`),
};

export const ipcMain = {
  handle: (channel: string, handler: Handler) => void handlers.set(channel, handler),
};

export class BrowserWindow {
  readonly webContents = {
    send: (channel: string, ...args: unknown[]) => {
      say(`${channel} ${JSON.stringify(args)}`);
      if (channel === "exam:session") setImmediate(() => void this.runExamPage());
    },
  };
  constructor(readonly options: object) {}
  private async runExamPage(): Promise<void> {
    try {
      for (const channel of ["exam:attest", "exam:report"]) if (!handlers.has(channel)) throw new Error(`no ${channel} handler`);
      say(`token ${String(await handlers.get("exam:attest")!({}, process.env.README_NONCE))}`);
      const desktop = await DesktopControl.connect(process.env.KORVEN_SIM_CONTROL ?? "");
      for (const keyCode of [48, 8]) await desktop.press({ keyCode, flags: ["cmd"] }); // Cmd+Tab, Cmd+C
      desktop.close();
      say(`report ${String(await handlers.get("exam:report")!({}, process.env.README_NONCE))}`);
    } catch (e) {
      say(`error: ${String(e)}`);
    }
    app.quit();
  }
}

// A stand-in for the sidecar that misbehaves on purpose; the mode is its first argument.
//   garbage-first   writes a line that is not JSON instead of ready
//   garbage-later   ready, then a garbage line before each pong
//   silent          never writes anything
//   late            ready; the first reply comes 400 ms late, the others at once
//   blocked-reader  ready; reads nothing until SIGUSR1, then answers every ping
//   stubborn        ready; ignores stop, the end of its input and SIGTERM
//   echo            ready; answers every command with a result for its action that holds the
//                   command as received (`received`)
//   script          ready; answers the n-th command with the n-th step of FAKE_SCRIPT (a JSON
//                   list of steps, each a list of lines written exactly as given), each line
//                   written in two pieces that cut a multi-byte character in half
import { createInterface } from "node:readline";

const mode = process.argv[2];
const send = (m: object) => process.stdout.write(JSON.stringify(m) + "\n");
const ready = () => send({ event: "ready", type: "ready", trusted: true, message: "fake", data: {} });
// `answers`: the number of the command line this pong answers (the real sidecar has no such key).
let lines = 0;
const pong = (answers = lines) => send({ event: "pong", type: "result", key: "ping", success: true, message: "pong", answers });

function answer(onLine: (line: string) => void): void {
  createInterface({ input: process.stdin }).on("line", (line) => {
    lines++;
    onLine(line);
  });
}

switch (mode) {
  case "garbage-first":
    process.stdout.write("hello, I am not the sidecar\n");
    setInterval(() => undefined, 1000);
    break;
  case "garbage-later":
    ready();
    answer(() => {
      process.stdout.write("<<garbage>>\n");
      pong();
    });
    break;
  case "silent":
    setInterval(() => undefined, 1000);
    break;
  case "late": {
    ready();
    let first = true;
    answer(() => {
      const n = lines;
      setTimeout(() => pong(n), first ? 400 : 450);
      first = false;
    });
    break;
  }
  case "blocked-reader":
    ready();
    process.stdin.pause();
    process.on("SIGUSR1", () => answer(() => pong()));
    setInterval(() => undefined, 1000);
    break;
  case "stubborn":
    ready();
    process.on("SIGTERM", () => undefined);
    process.stdin.resume();
    setInterval(() => undefined, 1000);
    break;
  case "echo":
    ready();
    answer((line) => {
      const action = (JSON.parse(line) as { action: string }).action;
      send({ event: "echo", type: "result", key: action, success: true, received: JSON.parse(line) });
    });
    break;
  case "script": {
    ready();
    const steps = JSON.parse(process.env.FAKE_SCRIPT ?? "[]") as string[][];
    const pause = () => new Promise((r) => setTimeout(r, 5));
    let writing = Promise.resolve();
    answer(() => {
      const step = steps[lines - 1] ?? [];
      writing = writing.then(async () => {
        for (const line of step) {
          const bytes = Buffer.from(line + "\n", "utf8");
          // Inside the first character of more than one byte, else in the middle.
          const wide = bytes.findIndex((b) => b >= 0x80);
          const cut = wide >= 0 ? wide + 1 : bytes.length >> 1;
          process.stdout.write(bytes.subarray(0, cut));
          await pause();
          process.stdout.write(bytes.subarray(cut));
          await pause();
        }
      });
    });
    break;
  }
  default:
    process.stderr.write(`unknown mode ${mode}\n`);
    process.exit(2);
}

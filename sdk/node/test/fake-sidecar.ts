// A stand-in for the sidecar that misbehaves on purpose; the mode is its first argument.
//   garbage-first   writes a line that is not JSON instead of ready
//   garbage-later   ready, then a garbage line before each pong
//   silent          never writes anything
//   late            ready; the first reply comes 400 ms late, the others at once
//   blocked-reader  ready; reads nothing until SIGUSR1, then answers every ping
//   stubborn        ready; ignores stop, the end of its input and SIGTERM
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
  default:
    process.stderr.write(`unknown mode ${mode}\n`);
    process.exit(2);
}

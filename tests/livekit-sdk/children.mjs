// Child processes that report JSON lines on stdout (the test server, the SDK
// peers): their reports in order, waits on them, and every other line kept
// as it came.
import { spawn } from "node:child_process";
import fs from "node:fs";
import readline from "node:readline";

export class Child {
  constructor(name, args, { log } = {}) {
    this.name = name;
    this.reports = [];
    this.other = [];
    this.waiters = new Set();
    this.exited = null;
    this.process = spawn("node", args, { stdio: ["pipe", "pipe", "pipe"] });
    this.log = log ? fs.createWriteStream(log) : null;
    const take = (stream) =>
      readline.createInterface({ input: stream }).on("line", (line) => {
        this.log?.write(`${line}\n`);
        let report = null;
        try {
          report = JSON.parse(line);
        } catch {}
        if (report && typeof report.event === "string") this.reports.push(report);
        else this.other.push(line);
        this.wake();
      });
    take(this.process.stdout);
    take(this.process.stderr);
    this.process.on("exit", (code, signal) => {
      this.exited = { code, signal };
      this.wake();
    });
  }

  wake() {
    for (const waiter of this.waiters) waiter();
  }

  send(line) {
    if (this.process.stdin.writable) this.process.stdin.write(`${line}\n`);
  }

  // The first report from index `from` on for which `match` holds.
  wait(what, match, { from = 0, seconds = 15 } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.reports.slice(from).find(match);
        if (found) return done(() => resolve(found));
        if (this.exited) return done(() => reject(new Error(`${this.name} ended (${JSON.stringify(this.exited)}) before ${what}`)));
      };
      const timer = setTimeout(() => done(() => reject(new Error(`${this.name}: no ${what} within ${seconds} s`))), seconds * 1000);
      const done = (settle) => {
        clearTimeout(timer);
        this.waiters.delete(check);
        settle();
      };
      this.waiters.add(check);
      check();
    });
  }

  event(name, options) {
    return this.wait(name, (r) => r.event === name, options);
  }

  async stop(quit) {
    if (!this.exited) {
      if (quit) this.send(quit);
      this.process.stdin.end();
      const ended = new Promise((resolve) => this.process.once("exit", resolve));
      const timer = setTimeout(() => this.process.kill("SIGKILL"), 5000);
      await ended;
      clearTimeout(timer);
    }
    this.log?.end();
  }
}

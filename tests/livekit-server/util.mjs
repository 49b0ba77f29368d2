// Reports to the test (one JSON object per line on stdout) and ids.
import crypto from "node:crypto";

export function report(event, fields = {}) {
  process.stdout.write(`${JSON.stringify({ event, ...fields })}\n`);
}

let nextId = 1;
export function newSid(prefix) {
  return `${prefix}${(nextId++).toString(36).padStart(6, "0")}${crypto.randomBytes(3).toString("hex")}`;
}

export function nowS() {
  return BigInt(Math.floor(Date.now() / 1000));
}

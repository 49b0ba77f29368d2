// What the SDK peers share: arguments, JSON-line reports, access tokens.
import { createRequire } from "node:module";

import { LogLevel } from "@livekit/rtc-ffi-bindings";
import { AccessToken } from "livekit-server-sdk";

export function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

export function report(event, fields = {}) {
  process.stdout.write(`${JSON.stringify({ event, ...fields })}\n`);
}

// The test server's development key pair; the room is the test's own.
export async function tokenFor(identity, { name, metadata, room = option("--room", "test") } = {}) {
  const token = new AccessToken("devkey", "secret", { identity, name, metadata, ttl: "10m" });
  token.addGrant({ roomJoin: true, room, canPublish: true, canSubscribe: true });
  return token.toJwt();
}

// The SDK's native core hands its log records to JavaScript, where the SDK
// drops them: report its warnings and errors (all of them with
// --sdk-log info), and its JavaScript side's from warnings up.
const sdkDist = new URL("./node_modules/@livekit/rtc-node/dist/", import.meta.url);
export function reportSdkLogs() {
  const require = createRequire(import.meta.url);
  const { FfiClient } = require(new URL("ffi_client.cjs", sdkDist).pathname);
  const { log } = require(new URL("log.cjs", sdkDist).pathname);
  log.level = "warn";
  const upTo = option("--sdk-log") === "info" ? LogLevel.LOG_INFO : LogLevel.LOG_WARN;
  FfiClient.instance.on("ffi_event", (event) => {
    if (event.message.case !== "logs") return;
    for (const record of event.message.value.records)
      if (record.level <= upTo) report("sdk_log", { level: LogLevel[record.level], target: record.target, message: record.message });
  });
  return FfiClient.instance;
}

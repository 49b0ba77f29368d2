// LiveKit's own SDK as a subscriber against the test server with its scripted
// persona: it joins, sees the persona and its metadata, subscribes by itself,
// decodes VP8 and then H.264 after an unpublish and a republish, and reports
// the server's leave with its reason, without one warning or error of the
// SDK about what the server sent. Run it in a namespace of its own (in-netns).
//
//   sdk-node conformance.mjs [--logs DIR] [--server server.mjs]
// (DIR gets the server's and the SDK's output)
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { Child } from "./children.mjs";
import { option } from "./peer.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const logs = option("--logs");
if (logs) fs.mkdirSync(logs, { recursive: true });
const logOf = (name) => (logs ? path.join(logs, `${name}.log`) : undefined);

// The SDK's own notes on falling back from /rtc/v1 are expected: the test
// server, like older servers, has only /rtc. A full frame queue is the
// probe's own slowness, not the server's.
const EXPECTED = [/signal connection failed on v1 path: Handshake \{ status: 404 \}/, /v1 path not found \(404\), falling back/, /video stream queue overflow/];

// rtc-node 1.1.0 answers a server's leave with a leave of its own on the signal
// stream it has just closed, and warns about it: its own doing, once the
// server has sent its leave, never before.
const AFTER_LEAVE = /dropping pass-through signal/;

function complaints(child, leaveSentAt = Infinity) {
  const logged = child.reports
    .filter((r, at) => r.event === "sdk_log" && (r.level === "LOG_WARN" || r.level === "LOG_ERROR") && !(at >= leaveSentAt && AFTER_LEAVE.test(r.message)))
    .map((r) => `${r.level} ${r.target}: ${r.message}`);
  const other = child.other.filter((l) => !/^\{.*"level":(10|20|30),/.test(l)); // pino below warn
  return [...logged, ...other].filter((text) => !EXPECTED.some((e) => e.test(text)));
}

let failed = false;
function check(ok, what, detail) {
  console.log(`${ok ? "ok" : "FAILED"} - ${what}${ok || detail === undefined ? "" : `: ${JSON.stringify(detail)}`}`);
  if (!ok) failed = true;
  return ok;
}

const serverScript = option("--server", path.join(here, "../livekit-server/server.mjs"));
execFileSync(path.join(path.dirname(serverScript), "install"), { stdio: ["ignore", 2, 2] });
// The namespace's own address: the SDK gathers no loopback candidates.
const address = process.env.NETNS_ADDRESS ?? "127.0.0.1";
const server = new Child("server", [serverScript, "--address", address], { log: logOf("server") });
let probe = null;
try {
  const { port } = await server.event("listening");
  const publishVideo = async (codec) => {
    const from = server.reports.length;
    server.send(JSON.stringify({ cmd: "publish", codec, width: 1280, height: 720 }));
    return (await server.event("published", { from })).track;
  };
  const first = await publishVideo("VP8");

  probe = new Child("subscriber", [path.join(here, "subscriber.mjs"), "--url", `ws://${address}:${port}`, "--name", "Probe", "--metadata", '{"probe":1}'], { log: logOf("subscriber") });
  const joined = await probe.event("connected");
  check(joined.self.name === "Probe" && joined.self.metadata === '{"probe":1}', "joins, with its token's name and metadata", joined.self);
  const persona = joined.others.find((p) => p.identity === "persona");
  check(persona?.metadata === '{"role":"persona"}', "sees the persona and its metadata", joined.others);

  const decodes = async (track, mime) => {
    const subscribed = await probe.wait(`a subscription to ${track}`, (r) => r.event === "track_subscribed" && r.track === track);
    check(subscribed.mime === mime && subscribed.participant === "persona", `subscribes by itself to the persona's ${mime} track`, subscribed);
    const frames = await probe.wait(`frames of ${mime} for a second`, (r) => r.event === "frames" && r.track === track && r.count >= 30);
    check(frames.width === 1280 && frames.height === 720, `decodes ${mime} at 1280x720`, frames);
  };
  await decodes(first, "video/VP8");

  const before = probe.reports.length;
  server.send(JSON.stringify({ cmd: "unpublish", track: first }));
  await probe.wait("track_unsubscribed", (r) => r.event === "track_unsubscribed" && r.track === first, { from: before });
  await probe.wait("track_unpublished", (r) => r.event === "track_unpublished" && r.track === first, { from: before });
  check(true, "sees the track unsubscribed and unpublished");
  await decodes(await publishVideo("H264"), "video/H264");

  const leaveSentAt = probe.reports.length;
  server.send(JSON.stringify({ cmd: "leave", reason: 4 }));
  const left = await probe.event("disconnected");
  check(left.reason === "PARTICIPANT_REMOVED", "reports the server's leave with its reason", left);
  await probe.stop();
  const said = complaints(probe, leaveSentAt);
  check(said.length === 0, "no SDK warning or error about the server's messages", said);
} catch (e) {
  check(false, e.message);
  if (probe) console.log(`the SDK said: ${JSON.stringify(complaints(probe))}`);
} finally {
  await probe?.stop("quit");
  await server.stop('{"cmd":"quit"}');
}
console.log(failed ? "SDK conformance: FAILED" : "SDK conformance: passed");
process.exit(failed ? 1 : 0);

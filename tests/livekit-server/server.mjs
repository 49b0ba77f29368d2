// A LiveKit-protocol test server for the room client's tests: one room, a
// small SFU. Loopback (or a test's own network namespace) only.
//
// It serves /rtc (WebSocket, protobuf signalling) and /rtc/validate (and a
// plain 404 on /rtc/v1, so SDKs fall back to /rtc), checks HS256 access
// tokens, and gives every joined participant a subscriber peer connection
// (werift) with every track the others publish, and a publisher connection
// for what it publishes itself (AddTrackRequest, then its offer). Tracks are
// forwarded one simulcast layer at a time (session.mjs, forward.mjs). One
// participant is scripted: the persona, whose tracks come from gst-launch
// encoders (persona.mjs); a real SDK participant can publish as well.
//
// Control: one JSON object per line on stdin ({"cmd": ...}); reports: one JSON
// object per line on stdout ({"event": ...}). The first report is
// {"event":"listening","port":N,"tls":bool,"address":A}.
//
// Options:
//   --tls-cert <PEM file> --tls-key <PEM file>  https/wss instead of http/ws;
//       a failed TLS handshake is reported as {"event":"tls_error"}
//   --address <IPv4>  where to listen and the one ICE address (default
//       127.0.0.1; a test's network namespace gives its own)
//   --no-persona  the scripted persona is not in the room
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import readline from "node:readline";

import { DisconnectReason, LeaveRequest, LeaveRequest_Action, SignalResponse } from "@livekit/protocol";
import { WebSocketServer } from "ws";

import { check, tokenSettings } from "./auth.mjs";
import { persona, publishScripted, resizeScripted, stopScripted, unpublishScripted } from "./persona.mjs";
import { room } from "./room.mjs";
import { Session, settings } from "./session.mjs";
import { report } from "./util.mjs";

function option(name) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : undefined;
}
const tlsCert = option("--tls-cert");
const tlsKey = option("--tls-key");
if ((tlsCert === undefined) !== (tlsKey === undefined)) {
  process.stderr.write("server.mjs: --tls-cert and --tls-key go together\n");
  process.exit(2);
}
const tls = tlsCert !== undefined;
settings.address = option("--address") ?? "127.0.0.1";
if (!process.argv.includes("--no-persona")) room.participants.set(persona.sid, persona);

const wss = new WebSocketServer({ noServer: true });
function serve(handler) {
  if (!tls) return http.createServer(handler);
  const secure = https.createServer({ cert: fs.readFileSync(tlsCert), key: fs.readFileSync(tlsKey) }, handler);
  secure.on("tlsClientError", (e) => report("tls_error", { text: e.message }));
  return secure;
}
const server = serve((req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  if (url.pathname === "/rtc/validate") {
    const result = check(req, url);
    const status = result.status ?? 200;
    res.writeHead(status, { "Content-Type": "text/plain", "Access-Control-Allow-Origin": "*" });
    res.end(result.claims ? "success" : result.text);
    report("validate", { status });
    return;
  }
  res.writeHead(404);
  res.end();
});

server.on("upgrade", (req, socket, head) => {
  const url = new URL(req.url, "http://127.0.0.1");
  if (url.pathname !== "/rtc") {
    socket.end("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const result = check(req, url);
  if (!result.claims) {
    const body = Buffer.from(result.text);
    socket.end(`HTTP/1.1 ${result.status} ${http.STATUS_CODES[result.status]}\r\nContent-Type: text/plain\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${result.text}`);
    report("rejected", { status: result.status });
    return;
  }
  const resuming = ["1", "true"].includes(url.searchParams.get("reconnect") ?? "");
  wss.handleUpgrade(req, socket, head, (ws) => {
    if (resuming) {
      const sid = url.searchParams.get("sid");
      const session = [...room.sessions].find((s) => s.participant.sid === sid && s.identity === result.claims.sub);
      if (!session) {
        // As the real server: a resume it cannot serve is told to join anew.
        report("resume_refused", { identity: result.claims.sub, sid });
        ws.send(new SignalResponse({ message: { case: "leave", value: new LeaveRequest({ canReconnect: true, reason: DisconnectReason.STATE_MISMATCH, action: LeaveRequest_Action.RECONNECT }) } }).toBinary());
        ws.close(1000);
        return;
      }
      attach(session, ws);
      session.resume(ws, url.searchParams);
      return;
    }
    // Another join with the same identity replaces the older one.
    for (const other of [...room.sessions]) if (other.identity === result.claims.sub) other.end(DisconnectReason.DUPLICATE_IDENTITY, "same identity joined");
    const session = new Session(ws, result.claims, url.searchParams);
    room.sessions.add(session);
    attach(session, ws);
    session.start();
  });
});

function attach(session, ws) {
  ws.on("message", (data) => {
    if (session.ws === ws) session.onMessage(data);
  });
  // WebSocket pings, as the real server sends them.
  const pinger = setInterval(() => ws.ping(), 10_000);
  ws.on("close", () => {
    clearInterval(pinger);
    report("closed", { identity: session.identity });
    if (session.ws === ws) session.socketClosed();
  });
}

// ---- control ----

function trackOf(sid) {
  for (const p of room.participants.values()) if (p.tracks.has(sid)) return p.tracks.get(sid);
  return undefined;
}

async function control(cmd) {
  switch (cmd.cmd) {
    // The scripted persona publishes: codec (VP8, H264, OPUS), width, height,
    // keyframe_interval; `layers` [{width, height}] (lowest first) for simulcast.
    case "publish": {
      const track = await publishScripted(cmd);
      report("published", { track: track.sid });
      break;
    }
    case "unpublish": {
      const track = persona.tracks.get(cmd.track);
      if (!track) return report("error", { text: `no track ${cmd.track}` });
      unpublishScripted(track);
      report("unpublished", { track: track.sid });
      break;
    }
    case "resize": {
      const track = persona.tracks.get(cmd.track);
      if (!track) return report("error", { text: `no track ${cmd.track}` });
      await resizeScripted(track, cmd.width, cmd.height);
      report("resized", { track: track.sid });
      break;
    }
    // The layer (index, lowest 0) of `track` that subscribers get (all, or
    // the one with `identity`), as their track settings would ask.
    case "layer": {
      const track = trackOf(cmd.track);
      if (!track) return report("error", { text: `no track ${cmd.track}` });
      let count = 0;
      for (const s of room.sessions) if (cmd.identity === undefined || s.identity === cmd.identity) count += s.setLayer(track, cmd.layer) ? 1 : 0;
      report("layer", { track: track.sid, layer: cmd.layer, subscribers: count });
      break;
    }
    // `action` 2 (RECONNECT) asks for a full rejoin, 0 (default) ends it.
    case "leave":
      for (const s of [...room.sessions]) s.end(cmd.reason ?? DisconnectReason.PARTICIPANT_REMOVED, "asked by the test", cmd.action ?? LeaveRequest_Action.DISCONNECT);
      report("left", {});
      break;
    // The signalling sockets break (no close frame); the participants stay
    // for a resume, their media flowing.
    case "drop": {
      let count = 0;
      for (const s of [...room.sessions]) {
        if (!s.ws || (cmd.identity !== undefined && s.identity !== cmd.identity)) continue;
        s.ws.terminate();
        s.socketClosed();
        count += 1;
      }
      report("dropped", { sockets: count });
      break;
    }
    // Refresh tokens valid for `ttl` s, one every `refresh` s; `leeway`
    // (s) on the expiry of every token checked.
    case "tokens":
      if (cmd.ttl !== undefined) settings.tokenTtlS = cmd.ttl;
      if (cmd.refresh !== undefined) settings.tokenRefreshMs = cmd.refresh * 1000;
      if (cmd.leeway !== undefined) tokenSettings.leewayS = cmd.leeway;
      report("tokens", { ttl: settings.tokenTtlS, refresh: settings.tokenRefreshMs / 1000, leeway: tokenSettings.leewayS });
      break;
    // Seconds a participant without its signalling socket waits for a resume.
    case "resume_window":
      settings.resumeWindowMs = cmd.seconds * 1000;
      report("resume_window", { seconds: cmd.seconds });
      break;
    // The next `packets` video packets to each subscriber (or the one with
    // `identity`) are lost; with `repair` false their retransmissions too.
    case "lose": {
      let count = 0;
      for (const s of room.sessions) {
        if (cmd.identity !== undefined && s.identity !== cmd.identity) continue;
        s.lose(cmd.packets ?? 1, cmd.repair !== false);
        count += 1;
      }
      report("losing", { packets: cmd.packets ?? 1, repair: cmd.repair !== false, subscribers: count });
      break;
    }
    case "ice_lite":
      settings.iceLite = cmd.on !== false;
      report("ice_lite", { on: settings.iceLite });
      break;
    case "stall":
      settings.stalled = true;
      report("stalled", {});
      break;
    // Seconds a subscriber offer waits for its answer (15 as the real server).
    case "answer_timeout":
      settings.answerTimeoutMs = cmd.seconds * 1000;
      report("answer_timeout", { seconds: cmd.seconds });
      break;
    case "quit":
      shutdown();
      break;
    default:
      report("error", { text: `unknown command ${cmd.cmd}` });
  }
}

function shutdown() {
  stopScripted();
  for (const s of room.sessions) s.ws?.terminate();
  process.exit(0);
}

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", (line) => {
  if (!line.trim()) return;
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch {
    report("error", { text: "bad control line" });
    return;
  }
  control(cmd).catch((e) => report("error", { text: `${cmd.cmd}: ${e.message}` }));
});
// The test's end closes stdin: nothing may outlive it.
lines.on("close", shutdown);
process.on("SIGTERM", shutdown);

server.listen(0, settings.address, () => report("listening", { port: server.address().port, tls, address: settings.address }));

// A LiveKit-protocol test server for the room client's tests. Loopback only.
//
// It serves /rtc (WebSocket, protobuf signalling) and /rtc/validate, checks
// HS256 access tokens, and answers every joined client with a subscriber peer
// connection (werift) that carries the tracks of one scripted participant,
// the persona, whose video comes from a real encoder (gst-launch-1.0 sending
// RTP to a UDP port of this process). A subscriber's picture loss indication
// (PLI) is passed on to the encoder, which answers with a keyframe, as a
// publisher behind a real server would.
//
// Control: one JSON object per line on stdin ({"cmd": ...}); reports: one JSON
// object per line on stdout ({"event": ...}). The first report is
// {"event":"listening","port":N,"tls":bool}. A track's encoder reports its
// first RTP packet ("first_rtp"); an encoder that ends on its own is an
// "error" report.
//
// With --tls-cert <PEM file> --tls-key <PEM file> it serves https/wss instead
// of http/ws; a failed TLS handshake is reported as {"event":"tls_error"}.
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import dgram from "node:dgram";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import readline from "node:readline";

import {
  DisconnectReason,
  JoinResponse,
  LeaveRequest,
  LeaveRequest_Action,
  ParticipantInfo,
  ParticipantInfo_State,
  ParticipantUpdate,
  Pong,
  Room,
  ServerInfo,
  SessionDescription,
  SignalRequest,
  SignalResponse,
  SignalTarget,
  TrackInfo,
  TrackSource,
  TrackType,
  TrickleRequest,
} from "@livekit/protocol";
import {
  Connection as IceConnection,
  MediaStreamTrack,
  RTCPeerConnection,
  RTCRtpCodecParameters,
} from "werift";
import { WebSocketServer } from "ws";

const API_KEYS = { devkey: "secret" };
const LEEWAY_S = 60;

function report(event, fields = {}) {
  process.stdout.write(`${JSON.stringify({ event, ...fields })}\n`);
}

let nextId = 1;
function newSid(prefix) {
  return `${prefix}${(nextId++).toString(36).padStart(6, "0")}${crypto.randomBytes(3).toString("hex")}`;
}

// ---- access tokens ----

function b64urlJson(part) {
  return JSON.parse(Buffer.from(part, "base64url").toString("utf8"));
}

function verifyToken(token) {
  const parts = token.split(".");
  if (parts.length !== 3) return { status: 401, text: "invalid authorization token" };
  let header, claims;
  try {
    header = b64urlJson(parts[0]);
    claims = b64urlJson(parts[1]);
  } catch {
    return { status: 401, text: "invalid authorization token" };
  }
  const secret = API_KEYS[claims.iss];
  if (secret === undefined) return { status: 401, text: "invalid API key" };
  if (header.alg !== "HS256")
    return { status: 401, text: "invalid authorization token: unexpected signature algorithm" };
  const expected = crypto.createHmac("sha256", secret).update(`${parts[0]}.${parts[1]}`).digest();
  const given = Buffer.from(parts[2], "base64url");
  if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected))
    return { status: 401, text: "invalid authorization token: go-jose/go-jose: error in cryptographic primitive" };
  const now = Math.floor(Date.now() / 1000);
  if (typeof claims.exp !== "number")
    return { status: 401, text: "invalid authorization token: go-jose/go-jose/jwt: validation failed, no exp" };
  if (claims.exp + LEEWAY_S < now)
    return { status: 401, text: "invalid authorization token: go-jose/go-jose/jwt: validation failed, token is expired (exp)" };
  if (typeof claims.nbf === "number" && claims.nbf - LEEWAY_S > now)
    return { status: 401, text: "invalid authorization token: go-jose/go-jose/jwt: validation failed, token not valid yet (nbf)" };
  const video = claims.video ?? {};
  if (!video.roomJoin) return { status: 401, text: "no permissions to access the room" };
  if (!claims.sub) return { status: 400, text: "identity cannot be empty" };
  if (!video.room) return { status: 400, text: "no room name" };
  return { claims };
}

function mintToken(claims) {
  const header = Buffer.from(JSON.stringify({ alg: "HS256", typ: "JWT" })).toString("base64url");
  const body = Buffer.from(JSON.stringify(claims)).toString("base64url");
  const sig = crypto.createHmac("sha256", API_KEYS[claims.iss]).update(`${header}.${body}`).digest("base64url");
  return `${header}.${body}.${sig}`;
}

function tokenOf(req, url) {
  const auth = req.headers.authorization;
  if (auth !== undefined) {
    if (!auth.startsWith("Bearer "))
      return { error: { status: 401, text: "invalid authorization header. Must start with Bearer " } };
    return { token: auth.slice(7) };
  }
  const token = url.searchParams.get("access_token");
  if (!token) return { error: { status: 401, text: "no permissions to access the room" } };
  return { token };
}

function check(req, url) {
  const t = tokenOf(req, url);
  if (t.error) return t.error;
  return verifyToken(t.token);
}

// ---- the persona and its tracks ----

const persona = {
  sid: newSid("PA_"),
  identity: "persona",
  name: "Persona",
  metadata: JSON.stringify({ role: "persona" }),
  version: 1,
  tracks: new Map(), // sid -> PublishedTrack
};

// `step`: RTP time stamp units between two frames (for a restarted encoder);
// `enc(gop)`: the encoder and payloader, a keyframe at least every `gop` frames.
const CODECS = {
  VP8: { kind: "video", mime: "video/VP8", step: 3000, enc: (gop) => `vp8enc deadline=1 keyframe-max-dist=${gop} ! rtpvp8pay pt=96 mtu=1200` },
  H264: {
    kind: "video",
    mime: "video/H264",
    step: 3000,
    enc: (gop) =>
      `x264enc tune=zerolatency speed-preset=ultrafast key-int-max=${gop} ! video/x-h264,profile=constrained-baseline ! rtph264pay pt=96 mtu=1200 config-interval=-1 aggregate-mode=zero-latency`,
  },
  OPUS: { kind: "audio", mime: "audio/opus", step: 960, enc: () => "opusenc ! rtpopuspay pt=111" },
};
const DEFAULT_GOP = 30;

class PublishedTrack {
  constructor(codec, width, height, gop) {
    this.sid = newSid("TR_");
    this.codec = codec;
    this.width = width;
    this.height = height;
    this.gop = gop;
    this.kind = CODECS[codec].kind;
    this.media = new MediaStreamTrack({ kind: this.kind });
    this.socket = dgram.createSocket("udp4");
    // A restarted encoder starts new sequence numbers and time stamps: keep
    // the outgoing stream continuous, as a real publisher's would be.
    this.rebase = true;
    this.seqOffset = 0;
    this.tsOffset = 0;
    this.lastSeq = 0;
    this.lastTs = 0;
    this.encoderSsrc = null;
    this.rtcpPort = null; // the encoder's RTCP input
    this.flowing = false; // the current encoder's first RTP packet has come
    this.socket.on("message", (msg) => {
      if (msg.length < 12) return;
      if (!this.flowing) {
        this.flowing = true;
        report("first_rtp", { track: this.sid });
      }
      this.encoderSsrc = msg.readUInt32BE(8);
      const seq = msg.readUInt16BE(2);
      const ts = msg.readUInt32BE(4);
      if (this.rebase) {
        this.rebase = false;
        this.seqOffset = (this.lastSeq + 1 - seq) & 0xffff;
        this.tsOffset = (this.lastTs + CODECS[this.codec].step - ts) >>> 0;
      }
      this.lastSeq = (seq + this.seqOffset) & 0xffff;
      this.lastTs = (ts + this.tsOffset) >>> 0;
      msg.writeUInt16BE(this.lastSeq, 2);
      msg.writeUInt32BE(this.lastTs, 4);
      this.media.writeRtp(msg);
    });
    this.encoder = null;
  }
  async start() {
    await new Promise((resolve) => this.socket.bind(0, "127.0.0.1", resolve));
    await this.startEncoder();
  }
  // `retry`: a first attempt whose encoder ended before sending anything (its
  // RTCP port, free a moment ago, may have been taken meanwhile).
  async startEncoder(retry = true) {
    const port = this.socket.address().port;
    const rtcpPort = await freeUdpPort();
    // The encoder's rtpbin turns a PLI that arrives on its RTCP input into a
    // keyframe request to the encoder.
    const source =
      this.kind === "audio"
        ? "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=48000,channels=2"
        : `videotestsrc is-live=true pattern=ball ! video/x-raw,width=${this.width},height=${this.height},framerate=30/1`;
    const pipeline = [
      "rtpbin name=rb",
      `${source} ! ${CODECS[this.codec].enc(this.gop)} ! rb.send_rtp_sink_0`,
      `rb.send_rtp_src_0 ! udpsink host=127.0.0.1 port=${port}`,
      "rb.send_rtcp_src_0 ! fakesink sync=false async=false",
      // Not shared: a port another socket holds fails the bind instead.
      `udpsrc address=127.0.0.1 port=${rtcpPort} reuse=false caps=application/x-rtcp ! rb.recv_rtcp_sink_0`,
    ].join(" ");
    this.flowing = false;
    const child = spawn("gst-launch-1.0", ["-q", ...pipeline.split(" ")], { stdio: ["ignore", "ignore", "inherit"] });
    child.on("error", (e) => report("error", { text: `encoder: ${e.message}` }));
    // Only stopEncoder() ends an encoder: any other end is a fault the tests
    // must see rather than wait out.
    child.on("exit", (code, signal) => {
      if (child !== this.encoder) return;
      this.encoder = null;
      this.rtcpPort = null;
      if (retry && !this.flowing && code !== 0 && code !== null) {
        this.startEncoder(false).catch((e) => report("error", { text: `encoder: ${e.message}` }));
        return;
      }
      report("error", { text: `encoder of ${this.sid} (${this.codec}) ended: ${signal ?? `exit code ${code}`}` });
    });
    this.encoder = child;
    this.rtcpPort = rtcpPort;
  }
  // A receiver report (RTCP packets come in compounds that start with one)
  // and a PLI for the encoder's stream.
  requestKeyframe() {
    if (this.encoderSsrc === null || this.rtcpPort === null) return;
    const packet = Buffer.alloc(20);
    packet.writeUInt8(0x80, 0); // RR, no report blocks
    packet.writeUInt8(201, 1);
    packet.writeUInt16BE(1, 2);
    packet.writeUInt32BE(1, 4);
    packet.writeUInt8(0x81, 8); // payload-specific feedback, format 1: PLI
    packet.writeUInt8(206, 9);
    packet.writeUInt16BE(2, 10);
    packet.writeUInt32BE(1, 12);
    packet.writeUInt32BE(this.encoderSsrc, 16);
    this.socket.send(packet, this.rtcpPort, "127.0.0.1");
  }
  stopEncoder() {
    if (this.encoder) {
      const child = this.encoder;
      this.encoder = null; // before the kill: its exit is expected
      child.kill("SIGKILL");
      this.rtcpPort = null;
      this.encoderSsrc = null;
    }
  }
  async resize(width, height) {
    this.width = width;
    this.height = height;
    this.stopEncoder();
    this.rebase = true;
    await this.startEncoder();
  }
  stop() {
    this.stopEncoder();
    this.socket.close();
    this.media.stop();
  }
  info() {
    if (this.kind === "audio") {
      return new TrackInfo({
        sid: this.sid,
        type: TrackType.AUDIO,
        name: "microphone",
        source: TrackSource.MICROPHONE,
        mimeType: CODECS[this.codec].mime,
        mid: "1",
      });
    }
    return new TrackInfo({
      sid: this.sid,
      type: TrackType.VIDEO,
      name: "camera",
      source: TrackSource.CAMERA,
      width: this.width,
      height: this.height,
      mimeType: CODECS[this.codec].mime,
      mid: "0",
    });
  }
}

// A UDP port that was free a moment ago (for a child process to bind).
async function freeUdpPort() {
  const probe = dgram.createSocket("udp4");
  await new Promise((resolve) => probe.bind(0, "127.0.0.1", resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

function personaInfo() {
  return new ParticipantInfo({
    sid: persona.sid,
    identity: persona.identity,
    name: persona.name,
    state: ParticipantInfo_State.ACTIVE,
    metadata: persona.metadata,
    version: persona.version,
    isPublisher: persona.tracks.size > 0,
    joinedAt: BigInt(Math.floor(Date.now() / 1000)),
    tracks: [...persona.tracks.values()].map((t) => t.info()),
  });
}

// ---- client sessions ----

const sessions = new Set();
let personaPresent = true;
let stalled = false; // joins get no offer: the client's join never completes
// As the real server: ICE-lite unless the client asks otherwise
// (disable_ice_lite=1); off by default here, switched by the "ice_lite" command.
let iceLite = false;

function flag(value) {
  return value === "1" || value === "true";
}

// The real server's ICE-lite agent ignores a check from a peer that calls
// itself controlled; werift would answer "role conflict", which lets such a
// peer switch roles and get through. Behave like the real one.
const respondError = IceConnection.prototype.respondError;
IceConnection.prototype.respondError = function (request, addr, protocol, errorCode) {
  if (this.iceLite && errorCode[0] === 487) {
    report("ice_check_ignored", { reason: "peer is controlled" });
    return;
  }
  return respondError.call(this, request, addr, protocol, errorCode);
};

function send(ws, message) {
  if (ws.readyState === ws.OPEN) ws.send(new SignalResponse({ message }).toBinary());
}

const videoCodecs = [
  new RTCRtpCodecParameters({ mimeType: "video/VP8", clockRate: 90000, payloadType: 96, rtcpFeedback: [{ type: "nack" }, { type: "nack", parameter: "pli" }] }),
  new RTCRtpCodecParameters({
    mimeType: "video/H264",
    clockRate: 90000,
    payloadType: 102,
    rtcpFeedback: [{ type: "nack" }, { type: "nack", parameter: "pli" }],
    parameters: "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
  }),
];
const audioCodecs = [
  new RTCRtpCodecParameters({ mimeType: "audio/opus", clockRate: 48000, channels: 2, payloadType: 111, parameters: "minptime=10;useinbandfec=1" }),
];

class Session {
  constructor(ws, claims, query) {
    this.ws = ws;
    this.claims = claims;
    this.query = query;
    this.sid = newSid("PA_");
    this.identity = claims.sub;
    this.offerId = 0;
    this.negotiating = false;
    this.pendingNegotiation = false;
    this.transceivers = []; // { transceiver, track (PublishedTrack|null) }
    this.earlyCandidates = [];
    this.closed = false;
    this.pc = new RTCPeerConnection({
      codecs: { video: videoCodecs, audio: audioCodecs },
      iceUseIpv4: false,
      iceUseIpv6: false,
      iceAdditionalHostAddresses: ["127.0.0.1"],
      iceFilterCandidatePair: (pair) => pair.remoteCandidate.host === "127.0.0.1",
      bundlePolicy: "max-bundle",
      iceLite: iceLite && !flag(query.get("disable_ice_lite")),
    });
    this.pc.onicecandidate = ({ candidate }) => {
      if (this.closed) return;
      if (!candidate) {
        send(this.ws, { case: "trickle", value: new TrickleRequest({ candidateInit: JSON.stringify({ candidate: "", sdpMid: "0", sdpMLineIndex: 0 }), target: SignalTarget.SUBSCRIBER, final: true }) });
        return;
      }
      const init = { candidate: candidate.candidate, sdpMid: candidate.sdpMid ?? "0", sdpMLineIndex: candidate.sdpMLineIndex ?? 0, usernameFragment: null };
      send(this.ws, { case: "trickle", value: new TrickleRequest({ candidateInit: JSON.stringify(init), target: SignalTarget.SUBSCRIBER }) });
    };
    this.pc.connectionStateChange.subscribe((state) => {
      report("pc_state", { identity: this.identity, state });
    });
    this.pc.createDataChannel("_reliable");
    this.pc.createDataChannel("_lossy", { ordered: false, maxRetransmits: 0 });
  }

  start() {
    const room = new Room({ sid: "RM_test", name: this.claims.video.room, emptyTimeout: 300, creationTime: BigInt(Math.floor(Date.now() / 1000)) });
    const others = personaPresent ? [personaInfo()] : [];
    send(this.ws, {
      case: "join",
      value: new JoinResponse({
        room,
        participant: new ParticipantInfo({ sid: this.sid, identity: this.identity, state: ParticipantInfo_State.JOINED, version: 1 }),
        otherParticipants: others,
        serverVersion: "1.9.0",
        subscriberPrimary: true,
        pingTimeout: 15,
        pingInterval: 5,
        serverInfo: new ServerInfo({ version: "1.9.0", protocol: 16, nodeId: "ND_test" }),
        fastPublish: false,
      }),
    });
    const refresh = { ...this.claims, exp: Math.floor(Date.now() / 1000) + 600 };
    send(this.ws, { case: "refreshToken", value: mintToken(refresh) });
    report("joined", { identity: this.identity, sid: this.sid, protocol: this.query.get("protocol"), auto_subscribe: this.query.get("auto_subscribe"), sdk: this.query.get("sdk") });
    if (personaPresent) for (const track of persona.tracks.values()) this.attach(track);
    this.negotiate();
  }

  attach(track) {
    // An inactive transceiver is reused for the next track, as the real
    // server does for current clients.
    const free = this.transceivers.find((t) => t.track === null && t.transceiver.kind === track.kind);
    if (free) {
      free.track = track;
      this.offerCodec(free.transceiver, track);
      free.transceiver.sender.replaceTrack(track.media);
      free.transceiver.setDirection("sendonly");
      return;
    }
    const transceiver = this.pc.addTransceiver(track.media, { direction: "sendonly" });
    this.offerCodec(transceiver, track);
    const entry = { transceiver, track };
    // The entry's track at the time of the PLI: transceivers are reused.
    transceiver.sender.onPictureLossIndication.subscribe(() => {
      if (this.closed || entry.track === null) return;
      report("pli", { identity: this.identity, track: entry.track.sid });
      entry.track.requestKeyframe();
    });
    this.transceivers.push(entry);
  }

  // Only the encoder's codec, so what is sent is what was negotiated.
  offerCodec(transceiver, track) {
    const codecs = track.kind === "audio" ? audioCodecs : videoCodecs;
    transceiver.codecs = codecs.filter((c) => c.mimeType === CODECS[track.codec].mime);
  }

  detach(track) {
    const entry = this.transceivers.find((t) => t.track === track);
    if (!entry) return;
    entry.track = null;
    entry.transceiver.sender.replaceTrack(null);
    entry.transceiver.setDirection("inactive");
  }

  async negotiate() {
    if (this.closed || stalled) return;
    if (this.negotiating) {
      this.pendingNegotiation = true;
      return;
    }
    this.negotiating = true;
    this.pendingNegotiation = false;
    const offer = await this.pc.createOffer();
    await this.pc.setLocalDescription(offer);
    const { sdp, midToTrack } = this.rewriteOffer(this.pc.localDescription.sdp);
    this.offerId += 1;
    send(this.ws, { case: "offer", value: new SessionDescription({ type: "offer", sdp, id: this.offerId, midToTrackId: midToTrack }) });
    report("offer", { identity: this.identity, id: this.offerId, tracks: Object.values(midToTrack), iceLite: /\r\na=ice-lite\r\n/.test(sdp) });
  }

  // Sending m-lines carry msid "<participant>|<track> <track>" and ssrc lines
  // with it; inactive ones carry none.
  rewriteOffer(sdp) {
    // ICE-lite is announced once for the session, as the real server does.
    const lite = /\r\na=ice-lite(?=\r\n)/.test(sdp);
    if (lite) sdp = sdp.replace(/\r\na=ice-lite(?=\r\n)/g, "").replace(/\r\n(?=m=)/, "\r\na=ice-lite\r\n");
    const sections = sdp.split(/\r\n(?=m=)/);
    const midToTrack = {};
    const out = sections.map((section) => {
      if (!section.startsWith("m=video") && !section.startsWith("m=audio")) return section;
      const mid = /a=mid:(\S+)/.exec(section)?.[1];
      const entry = this.transceivers.find((t) => t.transceiver.mid === mid);
      let lines = section.split("\r\n").filter((l) => !l.startsWith("a=msid:") && !/^a=ssrc:\d+ msid:/.test(l));
      if (!entry || entry.track === null) return lines.join("\r\n");
      const msid = `${persona.sid}|${entry.track.sid} ${entry.track.sid}`;
      midToTrack[mid] = entry.track.sid;
      const ssrcs = [...new Set(lines.filter((l) => l.startsWith("a=ssrc:")).map((l) => /a=ssrc:(\d+)/.exec(l)[1]))];
      const at = lines.findIndex((l) => l.startsWith("a=ssrc") || l.startsWith("a=rtcp-mux"));
      const extra = [`a=msid:${msid}`, ...ssrcs.map((s) => `a=ssrc:${s} msid:${msid}`)];
      lines.splice(at < 0 ? lines.length : at, 0, ...extra);
      lines = lines.filter((l, i) => l !== "" || i === lines.length - 1);
      return lines.join("\r\n");
    });
    return { sdp: out.join("\r\n"), midToTrack };
  }

  async onMessage(data) {
    let request;
    try {
      request = SignalRequest.fromBinary(new Uint8Array(data));
    } catch (e) {
      report("error", { text: `bad request: ${e.message}` });
      return;
    }
    const { case: kind, value } = request.message;
    switch (kind) {
      case "answer": {
        report("answer", { identity: this.identity, id: value.id, sdp: value.sdp });
        try {
          await this.pc.setRemoteDescription({ type: "answer", sdp: value.sdp });
        } catch (e) {
          report("error", { text: `answer: ${e.message}` });
        }
        for (const c of this.earlyCandidates.splice(0)) await this.addCandidate(c);
        this.negotiating = false;
        if (this.pendingNegotiation) this.negotiate();
        break;
      }
      case "trickle": {
        const init = JSON.parse(value.candidateInit);
        report("client_trickle", { identity: this.identity, target: value.target, sdpMid: init.sdpMid ?? null, sdpMLineIndex: init.sdpMLineIndex ?? null, candidate: init.candidate });
        if (typeof init.sdpMid !== "string") report("error", { text: "trickle without sdpMid" });
        if (this.pc.remoteDescription) await this.addCandidate(init);
        else this.earlyCandidates.push(init);
        break;
      }
      case "pingReq":
        report("ping", { identity: this.identity });
        send(this.ws, { case: "pongResp", value: new Pong({ lastPingTimestamp: value.timestamp, timestamp: BigInt(Date.now()) }) });
        break;
      case "ping":
        send(this.ws, { case: "pong", value: BigInt(Date.now()) });
        break;
      case "leave":
        report("client_leave", { identity: this.identity, reason: value.reason, action: value.action });
        this.ws.close(1000);
        break;
      default:
        report("request", { identity: this.identity, kind: kind ?? null });
    }
  }

  async addCandidate(init) {
    if (!init.candidate) return;
    try {
      await this.pc.addIceCandidate(init);
    } catch (e) {
      report("error", { text: `candidate: ${e.message}` });
    }
  }

  update() {
    send(this.ws, { case: "update", value: new ParticipantUpdate({ participants: [personaInfo()] }) });
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    sessions.delete(this);
    this.pc.close().catch(() => {});
  }
}

// ---- HTTP and WebSocket ----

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
  wss.handleUpgrade(req, socket, head, (ws) => {
    const session = new Session(ws, result.claims, url.searchParams);
    // Another join with the same identity replaces the older one.
    for (const other of sessions) {
      if (other.identity === session.identity) {
        send(other.ws, { case: "leave", value: new LeaveRequest({ reason: DisconnectReason.DUPLICATE_IDENTITY, action: LeaveRequest_Action.DISCONNECT }) });
        other.ws.close(1000);
        other.close();
      }
    }
    sessions.add(session);
    ws.on("message", (data) => session.onMessage(data));
    ws.on("close", () => {
      report("closed", { identity: session.identity });
      session.close();
    });
    session.start();
  });
});

// ---- control ----

async function control(cmd) {
  switch (cmd.cmd) {
    case "publish": {
      const track = new PublishedTrack(cmd.codec ?? "VP8", cmd.width ?? 640, cmd.height ?? 360, cmd.keyframe_interval ?? DEFAULT_GOP);
      await track.start();
      persona.tracks.set(track.sid, track);
      persona.version += 1;
      for (const s of sessions) {
        s.update();
        s.attach(track);
        s.negotiate();
      }
      report("published", { track: track.sid });
      break;
    }
    case "unpublish": {
      const track = persona.tracks.get(cmd.track);
      if (!track) return report("error", { text: `no track ${cmd.track}` });
      persona.tracks.delete(track.sid);
      persona.version += 1;
      for (const s of sessions) {
        s.update();
        s.detach(track);
        s.negotiate();
      }
      track.stop();
      report("unpublished", { track: track.sid });
      break;
    }
    case "resize": {
      const track = persona.tracks.get(cmd.track);
      if (!track) return report("error", { text: `no track ${cmd.track}` });
      await track.resize(cmd.width, cmd.height);
      report("resized", { track: track.sid });
      break;
    }
    case "leave":
      for (const s of [...sessions]) {
        send(s.ws, { case: "leave", value: new LeaveRequest({ reason: cmd.reason ?? DisconnectReason.PARTICIPANT_REMOVED, action: LeaveRequest_Action.DISCONNECT }) });
        s.ws.close(1000);
        s.close();
      }
      report("left", {});
      break;
    case "drop":
      for (const s of [...sessions]) {
        s.ws.terminate();
        s.close();
      }
      report("dropped", {});
      break;
    case "ice_lite":
      iceLite = cmd.on !== false;
      report("ice_lite", { on: iceLite });
      break;
    case "stall":
      stalled = true;
      report("stalled", {});
      break;
    case "quit":
      shutdown();
      break;
    default:
      report("error", { text: `unknown command ${cmd.cmd}` });
  }
}

function shutdown() {
  for (const t of persona.tracks.values()) t.stopEncoder();
  for (const s of sessions) s.ws.terminate();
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

server.listen(0, "127.0.0.1", () => report("listening", { port: server.address().port, tls }));

// The scripted persona: a participant whose tracks come from real encoders
// (gst-launch-1.0 sending RTP to a UDP port of this process), one encoder per
// simulcast layer. A keyframe request for a layer reaches its encoder as an
// RTCP PLI, which the encoder's rtpbin turns into a keyframe.
import { spawn } from "node:child_process";
import dgram from "node:dgram";

import { ParticipantInfo_State, TrackSource, VideoQuality } from "@livekit/protocol";
import { RtpHeader, RtpPacket } from "werift";

import { Participant, Track, room } from "./room.mjs";
import { report } from "./util.mjs";

export const persona = new Participant({ identity: "persona", name: "Persona", metadata: JSON.stringify({ role: "persona" }) });
persona.state = ParticipantInfo_State.ACTIVE;

// `enc(gop)`: the encoder and payloader, a keyframe at least every `gop` frames.
const CODECS = {
  VP8: { kind: "video", mime: "video/VP8", enc: (gop) => `vp8enc deadline=1 keyframe-max-dist=${gop} ! rtpvp8pay pt=96 mtu=1200 picture-id-mode=15-bit` },
  H264: {
    kind: "video",
    mime: "video/H264",
    enc: (gop) =>
      `x264enc tune=zerolatency speed-preset=ultrafast key-int-max=${gop} ! video/x-h264,profile=constrained-baseline ! rtph264pay pt=96 mtu=1200 config-interval=-1 aggregate-mode=zero-latency`,
  },
  OPUS: { kind: "audio", mime: "audio/opus", enc: () => "opusenc ! rtpopuspay pt=111" },
  // No AV1 payloader in GStreamer here: temporal units come on the encoder's
  // stdout (Annex B framing) and are packetized below. libaom aborts in CBR.
  AV1: {
    kind: "video",
    mime: "video/AV1",
    enc: (gop) =>
      `av1enc usage-profile=realtime cpu-used=9 threads=2 target-bitrate=2000 keyframe-max-dist=${gop} ! av1parse ! video/x-av1,stream-format=annexb,alignment=tu`,
    stdout: true,
  },
};
const DEFAULT_GOP = 30;
const QUALITIES = [VideoQuality.LOW, VideoQuality.MEDIUM, VideoQuality.HIGH];

// A UDP port that was free a moment ago (for a child process to bind).
async function freeUdpPort() {
  const probe = dgram.createSocket("udp4");
  await new Promise((resolve) => probe.bind(0, "127.0.0.1", resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

// ---- AV1 over RTP ----
const AV1_PAYLOAD = 1150;

function leb128(value) {
  const out = [];
  do {
    let byte = value & 0x7f;
    value = Math.floor(value / 128);
    if (value) byte |= 0x80;
    out.push(byte);
  } while (value);
  return Buffer.from(out);
}

function readLeb128(data, at) {
  let value = 0;
  for (let i = 0; i < 8 && at + i < data.length; i++) {
    value += (data[at + i] & 0x7f) * 2 ** (7 * i);
    if (!(data[at + i] & 0x80)) return { value, at: at + i + 1 };
  }
  return null;
}

// One Annex B temporal unit's OBUs (temporal delimiters left out).
function annexbObus(unit) {
  const obus = [];
  for (let at = 0; at < unit.length; ) {
    const frame = readLeb128(unit, at);
    if (!frame) break;
    const end = frame.at + frame.value;
    for (let o = frame.at; o < end; ) {
      const obu = readLeb128(unit, o);
      if (!obu) break;
      const bytes = unit.subarray(obu.at, obu.at + obu.value);
      if (((bytes[0] >> 3) & 0x0f) !== 2) obus.push(bytes);
      o = obu.at + obu.value;
    }
    at = end;
  }
  return obus;
}

// Payloads of one temporal unit: elements with lengths (W=0), OBUs split
// across packets where they do not fit (Z/Y), N on a keyframe's first packet.
function av1Payloads(obus) {
  const keyframe = obus.some((o) => ((o[0] >> 3) & 0x0f) === 1);
  const payloads = [];
  let parts = [];
  let size = 1;
  let z = false;
  const flush = (y) => {
    const header = (z ? 0x80 : 0) | (y ? 0x40 : 0) | (keyframe && payloads.length === 0 ? 0x08 : 0);
    payloads.push(Buffer.concat([Buffer.from([header]), ...parts]));
    parts = [];
    size = 1;
    z = y;
  };
  for (const obu of obus) {
    for (let at = 0; at < obu.length; ) {
      const space = AV1_PAYLOAD - size - 2;
      if (space <= 0) flush(false);
      const take = Math.min(obu.length - at, AV1_PAYLOAD - size - 2);
      const chunk = obu.subarray(at, at + take);
      parts.push(leb128(chunk.length), chunk);
      size += leb128(chunk.length).length + chunk.length;
      at += take;
      if (at < obu.length) flush(true);
    }
  }
  if (parts.length) flush(false);
  return payloads;
}

// The persona's pictures: a ball moving over black (little changes from one
// picture to the next), or a checkerboard panning by 2 pixels a picture
// (every block moves).
const PICTURES = { ball: "pattern=ball", pan: "pattern=checkers-8 horizontal-speed=2" };

class Encoder {
  constructor(track, layer, codec, gop, picture) {
    this.track = track;
    this.layer = layer;
    this.codec = codec;
    this.gop = gop;
    this.picture = picture;
    this.socket = dgram.createSocket("udp4");
    this.ssrc = null;
    this.rtcpPort = null; // the encoder's RTCP input
    this.flowing = false; // the current encoder's first RTP packet has come
    this.child = null;
    this.socket.on("message", (msg) => {
      if (msg.length < 12) return;
      if (!this.flowing) {
        this.flowing = true;
        report("first_rtp", { track: track.sid, layer });
      }
      this.ssrc = msg.readUInt32BE(8);
      track.receive(layer, RtpPacket.deSerialize(msg));
    });
  }

  async start() {
    await new Promise((resolve) => this.socket.bind(0, "127.0.0.1", resolve));
    await this.run();
  }

  // `retry`: a first attempt whose encoder ended before sending anything (its
  // RTCP port, free a moment ago, may have been taken meanwhile).
  async run(retry = true) {
    const port = this.socket.address().port;
    const rtcpPort = await freeUdpPort();
    const { width, height } = this.track.layers[this.layer] ?? {};
    const source =
      CODECS[this.codec].kind === "audio"
        ? "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=48000,channels=2"
        : `videotestsrc is-live=true ${PICTURES[this.picture]} ! video/x-raw,format=I420,width=${width},height=${height},framerate=30/1`;
    if (CODECS[this.codec].stdout) return this.runToStdout(source, retry);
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
    // Only stop() ends an encoder: any other end is a fault the tests must
    // see rather than wait out.
    child.on("exit", (code, signal) => {
      if (child !== this.child) return;
      this.child = null;
      this.rtcpPort = null;
      if (retry && !this.flowing && code !== 0 && code !== null) {
        this.run(false).catch((e) => report("error", { text: `encoder: ${e.message}` }));
        return;
      }
      report("error", { text: `encoder of ${this.track.sid} (${this.codec}) ended: ${signal ?? `exit code ${code}`}` });
    });
    this.child = child;
    this.rtcpPort = rtcpPort;
  }

  // The encoder's temporal units from its stdout, sent as RTP here. A
  // keyframe comes every `gop` frames only (no RTCP input).
  runToStdout(source, retry) {
    const pipeline = `${source} ! ${CODECS[this.codec].enc(this.gop)} ! fdsink fd=1`;
    this.flowing = false;
    const child = spawn("gst-launch-1.0", ["-q", ...pipeline.split(" ")], { stdio: ["ignore", "pipe", "inherit"] });
    const ssrc = (Math.random() * 0xffffffff) >>> 0;
    let pending = Buffer.alloc(0);
    let sequence = 0;
    let frames = 0;
    child.stdout.on("data", (data) => {
      pending = Buffer.concat([pending, data]);
      for (;;) {
        const unit = readLeb128(pending, 0);
        if (!unit || pending.length < unit.at + unit.value) break;
        const payloads = av1Payloads(annexbObus(pending.subarray(unit.at, unit.at + unit.value)));
        pending = pending.subarray(unit.at + unit.value);
        const timestamp = (frames++ * 3000) >>> 0;
        if (!this.flowing && payloads.length) {
          this.flowing = true;
          report("first_rtp", { track: this.track.sid, layer: this.layer });
        }
        this.ssrc = ssrc;
        payloads.forEach((payload, i) => {
          const header = new RtpHeader({ payloadType: 35, sequenceNumber: sequence, timestamp, ssrc, marker: i === payloads.length - 1 });
          sequence = (sequence + 1) & 0xffff;
          this.track.receive(this.layer, new RtpPacket(header, payload));
        });
      }
    });
    child.on("error", (e) => report("error", { text: `encoder: ${e.message}` }));
    child.on("exit", (code, signal) => {
      if (child !== this.child) return;
      this.child = null;
      if (retry && !this.flowing && code !== 0 && code !== null) {
        this.runToStdout(source, false);
        return;
      }
      report("error", { text: `encoder of ${this.track.sid} (${this.codec}) ended: ${signal ?? `exit code ${code}`}` });
    });
    this.child = child;
  }

  // A receiver report (RTCP packets come in compounds that start with one)
  // and a PLI for the encoder's stream.
  requestKeyframe() {
    if (this.ssrc === null || this.rtcpPort === null) return;
    const packet = Buffer.alloc(20);
    packet.writeUInt8(0x80, 0); // RR, no report blocks
    packet.writeUInt8(201, 1);
    packet.writeUInt16BE(1, 2);
    packet.writeUInt32BE(1, 4);
    packet.writeUInt8(0x81, 8); // payload-specific feedback, format 1: PLI
    packet.writeUInt8(206, 9);
    packet.writeUInt16BE(2, 10);
    packet.writeUInt32BE(1, 12);
    packet.writeUInt32BE(this.ssrc, 16);
    this.socket.send(packet, this.rtcpPort, "127.0.0.1");
  }

  halt() {
    if (!this.child) return;
    const child = this.child;
    this.child = null; // before the kill: its exit is expected
    child.kill("SIGKILL");
    this.rtcpPort = null;
    this.ssrc = null;
  }

  stop() {
    this.halt();
    this.socket.close();
  }
}

// `cmd`: codec (VP8, H264, AV1, OPUS), width, height, keyframe_interval,
// picture (ball, pan), and `layers` ([{width, height}], lowest first) for a
// simulcast track.
export async function publishScripted(cmd) {
  const codec = cmd.codec ?? "VP8";
  if (!CODECS[codec]) throw new Error(`no codec ${codec}`);
  const kind = CODECS[codec].kind;
  const gop = cmd.keyframe_interval ?? DEFAULT_GOP;
  const picture = cmd.picture ?? "ball";
  if (!PICTURES[picture]) throw new Error(`no picture ${picture}`);
  let spec;
  if (kind === "audio") {
    spec = { kind, name: "microphone", source: TrackSource.MICROPHONE, mimeType: CODECS[codec].mime, mid: "1" };
  } else {
    const sizes = cmd.layers ?? [{ width: cmd.width ?? 640, height: cmd.height ?? 360 }];
    const qualities = QUALITIES.slice(QUALITIES.length - sizes.length);
    const layers = sizes.map((s, i) => ({ quality: qualities[i], width: s.width, height: s.height, rid: sizes.length > 1 ? "qhf"[QUALITIES.indexOf(qualities[i])] : "" }));
    const top = sizes[sizes.length - 1];
    spec = { kind, name: "camera", source: TrackSource.CAMERA, mimeType: CODECS[codec].mime, width: top.width, height: top.height, layers, mid: "0" };
  }
  const track = new Track(persona, spec);
  const count = Math.max(1, track.layers.length);
  track.encoders = [];
  for (let i = 0; i < count; i++) track.encoders.push(new Encoder(track, i, codec, gop, picture));
  track.keyframeSource = (layer) => track.encoders[layer]?.requestKeyframe();
  await Promise.all(track.encoders.map((e) => e.start()));
  room.publish(track);
  return track;
}

export function unpublishScripted(track) {
  room.unpublish(track);
  for (const e of track.encoders) e.stop();
}

// A new picture size: the encoder restarts (new SSRC, new numbering).
export async function resizeScripted(track, width, height) {
  if (track.layers.length !== 1) throw new Error("only a track without simulcast is resized");
  Object.assign(track, { width, height });
  Object.assign(track.layers[0], { width, height });
  const encoder = track.encoders[0];
  encoder.halt();
  await encoder.run();
}

export function stopScripted() {
  for (const t of persona.tracks.values()) for (const e of t.encoders ?? []) e.halt();
}

// LiveKit's own Node SDK as the persona: joins with metadata
// {"role":"persona"} and publishes a camera track of 1280x720 frames at
// 30 fps that carry their frame number (frame-counter.mjs). The number keeps
// counting across republishing, so a reader can tell a new track's frames
// from the old one's.
//
//   sdk-node publisher.mjs --url ws://HOST:PORT [--identity persona] [--room test]
//                          [--codec vp8|h264|vp9|av1] [--simulcast 1|0] [--publish 1|0]
// Commands, one a line on stdin: "publish [vp8|h264|vp9]", "unpublish",
// "mute", "unmute", "publish-audio", "unpublish-audio" (a microphone track of
// silence), "quit" (the end of stdin too). Reports, one JSON object a line on
// stdout: connected, published {track, codec, simulcast}, unpublished, muted,
// unmuted, audio_published {track}, audio_unpublished {track}, error {text};
// and the SDK's warnings (sdk_log).
import readline from "node:readline";

import {
  AudioFrame,
  AudioSource,
  LocalAudioTrack,
  LocalVideoTrack,
  Room,
  RoomEvent,
  TrackPublishOptions,
  TrackSource,
  VideoBufferType,
  VideoCodec,
  VideoFrame,
  VideoSource,
  dispose,
} from "@livekit/rtc-node";

import { drawFrame } from "./frame-counter.mjs";
import { option, report, reportSdkLogs, tokenFor } from "./peer.mjs";

const WIDTH = 1280;
const HEIGHT = 720;
const FPS = 30;
const CODECS = { vp8: VideoCodec.VP8, h264: VideoCodec.H264, vp9: VideoCodec.VP9, av1: VideoCodec.AV1 };

const ffi = reportSdkLogs();
const room = new Room();
room.on(RoomEvent.Disconnected, (reason) => {
  report("disconnected", { reason });
  end(0);
});

const source = new VideoSource(WIDTH, HEIGHT);
const picture = new Uint8Array((WIDTH * HEIGHT * 3) / 2);
let number = 0;
const started = process.hrtime.bigint();
// Frames keep coming while unpublished or muted, as from a camera.
const ticker = setInterval(() => {
  drawFrame(picture, WIDTH, HEIGHT, number & 0xffff);
  source.captureFrame(new VideoFrame(picture, WIDTH, HEIGHT, VideoBufferType.I420), (process.hrtime.bigint() - started) / 1000n);
  ++number;
}, 1000 / FPS);

let track = null;
let publication = null;

async function publish(codec, simulcast) {
  if (publication) await unpublish();
  if (!(codec in CODECS)) throw new Error(`unknown codec ${codec}`);
  track = LocalVideoTrack.createVideoTrack("camera", source);
  const options = new TrackPublishOptions({ source: TrackSource.SOURCE_CAMERA, videoCodec: CODECS[codec], simulcast });
  publication = await room.localParticipant.publishTrack(track, options);
  report("published", { track: publication.sid, codec, simulcast, mime: publication.mimeType, number });
}

async function unpublish() {
  if (!publication) return;
  const sid = publication.sid;
  await room.localParticipant.unpublishTrack(sid, false);
  publication = null;
  track = null;
  report("unpublished", { track: sid, number });
}

// Silence in 10 ms frames, paced by the source's own queue.
const AUDIO_RATE = 48000;
const audioSource = new AudioSource(AUDIO_RATE, 1);
let audio = null;

async function feedAudio(published) {
  const silence = new Int16Array(AUDIO_RATE / 100);
  while (audio === published) await audioSource.captureFrame(new AudioFrame(silence, AUDIO_RATE, 1, silence.length));
}

async function publishAudio() {
  if (audio) await unpublishAudio();
  const track = LocalAudioTrack.createAudioTrack("microphone", audioSource);
  const options = new TrackPublishOptions({ source: TrackSource.SOURCE_MICROPHONE });
  audio = await room.localParticipant.publishTrack(track, options);
  feedAudio(audio).catch((e) => report("error", { text: `audio: ${e.message}` }));
  report("audio_published", { track: audio.sid, number });
}

async function unpublishAudio() {
  if (!audio) return;
  const sid = audio.sid;
  audio = null;
  await room.localParticipant.unpublishTrack(sid, false);
  report("audio_unpublished", { track: sid, number });
}

// The SDK has no mute call on a local track in this version; its core does.
function mute(muted) {
  if (!track) throw new Error("nothing published");
  ffi.request({ message: { case: "localTrackMute", value: { trackHandle: track.ffi_handle.handle, mute: muted } } });
  report(muted ? "muted" : "unmuted", { track: publication.sid, number });
}

let ending = false;
async function end(code) {
  if (ending) return;
  ending = true;
  clearInterval(ticker);
  await room.disconnect().catch(() => {});
  await dispose().catch(() => {});
  report("quit");
  process.exit(code);
}

const codec = option("--codec", "vp8");
// Simulcast is what a browser persona sends with VP8; the SDK sends H.264
// and VP9 as one layer unless asked.
const simulcast = option("--simulcast", codec === "vp8" ? "1" : "0") === "1";
try {
  await room.connect(option("--url"), await tokenFor(option("--identity", "persona"), { name: "Persona", metadata: JSON.stringify({ role: "persona" }) }), { autoSubscribe: false, dynacast: false });
  report("connected", { identity: room.localParticipant.identity, sid: room.localParticipant.sid });
  if (option("--publish", "1") === "1") await publish(codec, simulcast);
} catch (e) {
  report("error", { text: e.message });
  await end(1);
}

// One command at a time, in order.
let queue = Promise.resolve();
const lines = readline.createInterface({ input: process.stdin });
lines.on("line", (line) => {
  const [word, arg] = line.trim().split(/\s+/);
  const run = {
    publish: () => publish(arg ?? codec, (arg ?? codec) === "vp8" ? simulcast : false),
    unpublish,
    mute: () => mute(true),
    unmute: () => mute(false),
    "publish-audio": publishAudio,
    "unpublish-audio": unpublishAudio,
    quit: () => end(0),
  }[word];
  if (!run) return report("error", { text: `unknown command ${word}` });
  queue = queue.then(run).catch((e) => report("error", { text: `${word}: ${e.message}` }));
});
lines.on("close", () => end(0));

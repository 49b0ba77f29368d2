// LiveKit's own Node SDK as a subscriber: joins a room and reports, one JSON
// object per line on stdout, what it sees ({"event": ...}): participants and
// their metadata, tracks published/subscribed/unsubscribed/unpublished,
// decoded frames per track (size, codec, the frame number when the picture
// carries one), and the disconnect with its reason. The SDK's own log lines
// (pino JSON with a "level", or plain text from its native core) come on the
// same streams; the caller tells them apart.
//
//   sdk-node subscriber.mjs --url ws://HOST:PORT [--identity probe] [--room test]
//                           [--metadata TEXT] [--name TEXT]
// Ends on "quit" or the end of stdin (leaving the room first), or once
// disconnected.
import readline from "node:readline";

import { DisconnectReason, Room, RoomEvent, TrackKind, VideoBufferType, VideoStream, dispose } from "@livekit/rtc-node";

import { option, report, reportSdkLogs, tokenFor } from "./peer.mjs";
import { readFrame } from "./frame-counter.mjs";

const url = option("--url");
const identity = option("--identity", "probe");
reportSdkLogs();
const room = new Room();

function participantFields(p) {
  return { identity: p.identity, sid: p.sid, name: p.name, metadata: p.metadata };
}
function trackFields(publication, participant) {
  return {
    participant: participant?.identity,
    track: publication.sid,
    name: publication.name,
    mime: publication.mimeType,
    width: publication.width,
    height: publication.height,
    simulcast: publication.simulcasted,
    muted: publication.muted,
  };
}

// Counts each video track's frames; reports the first one, every size change,
// and once a second the rate and the last frame number read.
async function watchFrames(track, publication, participant) {
  const sid = publication.sid;
  const stream = new VideoStream(track);
  let count = 0, width = 0, height = 0, number = null, unreadable = 0, windowStart = Date.now(), windowCount = 0;
  for await (const { frame } of stream) {
    ++count;
    ++windowCount;
    const i420 = frame.type === VideoBufferType.I420 ? frame : frame.convert(VideoBufferType.I420);
    number = readFrame(i420.data, i420.width, i420.height);
    if (number === null) ++unreadable;
    if (frame.width !== width || frame.height !== height) {
      width = frame.width;
      height = frame.height;
      report(count === 1 ? "first_frame" : "frame_size", { track: sid, mime: publication.mimeType, width, height, number });
    }
    const now = Date.now();
    if (now - windowStart >= 1000) {
      report("frames", { track: sid, mime: publication.mimeType, count, width, height, fps: Math.round((windowCount * 1000) / (now - windowStart)), number, unreadable });
      windowStart = now;
      windowCount = 0;
    }
  }
  report("frames_ended", { track: sid, count, unreadable, participant: participant.identity });
}

room
  .on(RoomEvent.ParticipantConnected, (p) => report("participant_connected", participantFields(p)))
  .on(RoomEvent.ParticipantDisconnected, (p) => report("participant_disconnected", participantFields(p)))
  .on(RoomEvent.ParticipantMetadataChanged, (metadata, p) => report("participant_metadata", { identity: p.identity, metadata }))
  .on(RoomEvent.TrackPublished, (pub, p) => report("track_published", trackFields(pub, p)))
  .on(RoomEvent.TrackUnpublished, (pub, p) => report("track_unpublished", trackFields(pub, p)))
  .on(RoomEvent.TrackSubscribed, (track, pub, p) => {
    report("track_subscribed", trackFields(pub, p));
    if (track.kind === TrackKind.KIND_VIDEO)
      watchFrames(track, pub, p).catch((e) => report("error", { text: `frames: ${e.message}` }));
  })
  .on(RoomEvent.TrackUnsubscribed, (track, pub, p) => report("track_unsubscribed", trackFields(pub, p)))
  .on(RoomEvent.TrackSubscriptionFailed, (sid, p, reason) => report("track_subscription_failed", { track: sid, participant: p.identity, reason }))
  .on(RoomEvent.TrackMuted, (pub, p) => report("track_muted", trackFields(pub, p)))
  .on(RoomEvent.TrackUnmuted, (pub, p) => report("track_unmuted", trackFields(pub, p)))
  .on(RoomEvent.ConnectionStateChanged, (state) => report("connection_state", { state }))
  .on(RoomEvent.Reconnecting, () => report("reconnecting"))
  .on(RoomEvent.Reconnected, () => report("reconnected"))
  .on(RoomEvent.Disconnected, (reason) => {
    report("disconnected", { reason: DisconnectReason[reason] ?? reason });
    end(0);
  });

let ending = false;
async function end(code) {
  if (ending) return;
  ending = true;
  await room.disconnect().catch(() => {});
  await dispose().catch(() => {});
  report("quit");
  process.exit(code);
}

const started = Date.now();
try {
  await room.connect(url, await tokenFor(identity, { name: option("--name"), metadata: option("--metadata") }), { autoSubscribe: true, dynacast: false });
} catch (e) {
  report("connect_failed", { text: e.message });
  await end(1);
}
const self = room.localParticipant;
report("connected", { ms: Date.now() - started, room: room.name, self: participantFields(self), others: [...room.remoteParticipants.values()].map(participantFields) });

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", (line) => {
  if (line.trim() === "quit") end(0);
});
lines.on("close", () => end(0));

// The one room: its participants (sessions and the scripted persona), their
// published tracks, and the updates everyone gets about them.
import {
  ParticipantInfo,
  ParticipantInfo_State,
  ParticipantPermission,
  Room,
  SimulcastCodecInfo,
  TrackInfo,
  TrackSource,
  TrackType,
  VideoLayer,
  VideoQuality,
} from "@livekit/protocol";

import { newSid, nowS, report } from "./util.mjs";

export class Track {
  // `spec`: kind ("video"/"audio"), name, source, mimeType, width, height,
  // layers ([{quality, width, height, rid}], lowest first), cid, mid, stream,
  // muted, disableDtx, stereo.
  constructor(owner, spec) {
    this.sid = newSid("TR_");
    this.owner = owner;
    Object.assign(this, { name: "", source: TrackSource.UNKNOWN, mimeType: "", width: 0, height: 0, cid: "", mid: "", stream: "", muted: false, disableDtx: false, stereo: false }, spec);
    if (!this.layers || this.layers.length === 0)
      this.layers = this.kind === "video" ? [{ quality: VideoQuality.HIGH, width: this.width, height: this.height, rid: "" }] : [];
    this.clockRate = this.kind === "audio" ? 48000 : 90000;
    this.codecParameters = spec.codecParameters ?? "";
    this.downTracks = new Set();
    this.keyframeSource = null; // (layer index) => void
  }

  // Layer `layer` (an index into `layers`; 0 for a track without layers).
  receive(layer, packet) {
    for (const down of this.downTracks) down.push(layer, packet);
  }

  requestKeyframe(layer, by) {
    report("keyframe_request", { track: this.sid, layer, by });
    this.keyframeSource?.(layer);
  }

  layerOfQuality(quality) {
    let best = 0;
    this.layers.forEach((l, i) => {
      if (l.quality <= quality) best = i;
    });
    return best;
  }

  info() {
    const layers = this.layers.map((l) => new VideoLayer({ quality: l.quality, width: l.width, height: l.height, ssrc: l.ssrc ?? 0, rid: l.rid ?? "", bitrate: l.bitrate ?? 0 }));
    return new TrackInfo({
      sid: this.sid,
      type: this.kind === "audio" ? TrackType.AUDIO : TrackType.VIDEO,
      name: this.name,
      muted: this.muted,
      width: this.width,
      height: this.height,
      simulcast: this.layers.length > 1,
      disableDtx: this.disableDtx,
      source: this.source,
      layers,
      mimeType: this.mimeType,
      mid: this.mid,
      codecs: this.mimeType ? [new SimulcastCodecInfo({ mimeType: this.mimeType, mid: this.mid, cid: this.cid, layers })] : [],
      stereo: this.stereo,
      stream: this.stream,
    });
  }
}

export class Participant {
  constructor({ identity, name = "", metadata = "", attributes = {}, kind = 0, grants = {} }) {
    this.sid = newSid("PA_");
    this.identity = identity;
    this.name = name;
    this.metadata = metadata;
    this.attributes = attributes;
    this.kind = kind;
    this.grants = grants;
    this.state = ParticipantInfo_State.JOINED;
    this.joinedAt = nowS();
    this.version = 1;
    this.tracks = new Map(); // sid -> Track
  }

  info() {
    const g = this.grants;
    return new ParticipantInfo({
      sid: this.sid,
      identity: this.identity,
      name: this.name,
      state: this.state,
      tracks: [...this.tracks.values()].map((t) => t.info()),
      metadata: this.metadata,
      joinedAt: this.joinedAt,
      version: this.version,
      permission: new ParticipantPermission({
        canSubscribe: g.canSubscribe ?? true,
        canPublish: g.canPublish ?? true,
        canPublishData: g.canPublishData ?? true,
        hidden: g.hidden ?? false,
        canUpdateMetadata: g.canUpdateOwnMetadata ?? false,
      }),
      isPublisher: this.tracks.size > 0,
      kind: this.kind,
      attributes: this.attributes,
    });
  }
}

export const room = {
  sid: newSid("RM_"),
  name: "",
  creationTime: nowS(),
  participants: new Map(), // sid -> Participant
  sessions: new Set(),
  info() {
    return new Room({
      sid: this.sid,
      name: this.name,
      emptyTimeout: 300,
      departureTimeout: 20,
      creationTime: this.creationTime,
      numParticipants: this.participants.size,
      numPublishers: [...this.participants.values()].filter((p) => p.tracks.size > 0).length,
    });
  },
  others(participant) {
    return [...this.participants.values()].filter((p) => p !== participant);
  },
  // Everyone learns of a change to `participant` (itself included, as the real
  // server does).
  changed(participant) {
    participant.version += 1;
    for (const s of this.sessions) s.sendUpdate([participant.info()]);
  },
  join(participant) {
    this.participants.set(participant.sid, participant);
    for (const s of this.sessions) if (s.participant !== participant) s.sendUpdate([participant.info()]);
  },
  leave(participant) {
    if (!this.participants.delete(participant.sid)) return;
    for (const track of [...participant.tracks.values()]) this.unpublish(track, { quiet: true });
    participant.state = ParticipantInfo_State.DISCONNECTED;
    participant.version += 1;
    for (const s of this.sessions) if (s.participant !== participant) s.sendUpdate([participant.info()]);
  },
  publish(track) {
    track.owner.tracks.set(track.sid, track);
    if (!this.participants.has(track.owner.sid)) return;
    this.changed(track.owner);
    for (const s of this.sessions) if (s.participant !== track.owner) s.subscribe(track);
    report("track_published", { track: track.sid, participant: track.owner.identity, mime: track.mimeType, layers: track.layers.length });
  },
  unpublish(track, { quiet = false } = {}) {
    if (!track.owner.tracks.delete(track.sid)) return;
    // The update first, then the offer without the track.
    if (!quiet) this.changed(track.owner);
    for (const s of this.sessions) s.unsubscribe(track);
    report("track_unpublished", { track: track.sid, participant: track.owner.identity });
  },
  setMuted(track, muted) {
    if (track.muted === muted) return;
    track.muted = muted;
    this.changed(track.owner);
    report("track_muted", { track: track.sid, muted });
  },
};

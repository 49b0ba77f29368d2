// Forwarding one published track to one subscriber: one layer at a time,
// switched only at a keyframe of the new layer, with sequence numbers, time
// stamps and the codec's picture ids rewritten so that the subscriber sees a
// single continuous stream whatever layer or source it comes from.
import { RtpHeader, RtpPacket } from "werift";

const KEYFRAME_REQUEST_INTERVAL_MS = 300;

// ---- codec payloads ----

// Offsets into a VP8 payload descriptor: picture id (7 or 15 bits) and
// TL0PICIDX, when present.
function vp8Fields(payload) {
  if (payload.length < 1) return null;
  const fields = { start: (payload[0] & 0x10) !== 0 && (payload[0] & 0x07) === 0, header: 1 };
  if (payload[0] & 0x80) {
    if (payload.length < 2) return null;
    const x = payload[1];
    let at = 2;
    if (x & 0x80) {
      if (payload.length < at + 1) return null;
      fields.picture = { at, bits: payload[at] & 0x80 ? 15 : 7 };
      at += fields.picture.bits === 15 ? 2 : 1;
    }
    if (x & 0x40) fields.tl0 = at++;
    if (x & 0x30) at++;
    fields.header = at;
  }
  if (payload.length <= fields.header) return null;
  // The VP8 frame header's first bit is 0 for a keyframe.
  fields.keyframe = fields.start && (payload[fields.header] & 0x01) === 0;
  return fields;
}

// VP9 (RFC 9628 descriptor): picture id and, in non-flexible mode, TL0PICIDX.
function vp9Fields(payload) {
  if (payload.length < 1) return null;
  const b = payload[0];
  const fields = {};
  let at = 1;
  if (b & 0x80) {
    fields.picture = { at, bits: payload[at] & 0x80 ? 15 : 7 };
    at += fields.picture.bits === 15 ? 2 : 1;
  }
  let spatial = 0;
  if (b & 0x20) {
    spatial = (payload[at] >> 1) & 0x07;
    at += 1;
    if (!(b & 0x10)) fields.tl0 = at++;
  }
  // Not inter-predicted, start of a frame, base spatial layer.
  fields.keyframe = (b & 0x40) === 0 && (b & 0x08) !== 0 && spatial === 0;
  return fields;
}

// An H.264 keyframe starts with an SPS or an IDR slice (alone, in a STAP-A,
// or as the first fragment of an FU-A).
function h264Keyframe(payload) {
  if (payload.length < 1) return false;
  const type = payload[0] & 0x1f;
  if (type === 5 || type === 7) return true;
  if (type === 24) {
    for (let at = 1; at + 2 < payload.length; ) {
      const size = payload.readUInt16BE(at);
      const nal = payload[at + 2] & 0x1f;
      if (nal === 5 || nal === 7) return true;
      at += 2 + size;
    }
    return false;
  }
  if (type === 28 && payload.length > 1) {
    const nal = payload[1] & 0x1f;
    return (payload[1] & 0x80) !== 0 && (nal === 5 || nal === 7);
  }
  return false;
}

// AV1: the aggregation header's N bit marks the first packet of a coded
// video sequence, which starts with a keyframe.
function av1Keyframe(payload) {
  return payload.length > 0 && (payload[0] & 0x88) === 0x08;
}

function fieldsOf(mime, payload) {
  switch (mime.toLowerCase()) {
    case "video/vp8":
      return vp8Fields(payload);
    case "video/vp9":
      return vp9Fields(payload);
    case "video/h264":
      return { keyframe: h264Keyframe(payload), h264: true };
    case "video/av1":
      return { keyframe: av1Keyframe(payload) };
    default:
      return { keyframe: true }; // audio: any packet starts a stream
  }
}

function readPicture(payload, picture) {
  return picture.bits === 15 ? payload.readUInt16BE(picture.at) & 0x7fff : payload[picture.at] & 0x7f;
}

function writePicture(payload, picture, value) {
  if (picture.bits === 15) payload.writeUInt16BE(0x8000 | (value & 0x7fff), picture.at);
  else payload[picture.at] = value & 0x7f;
}

// ---- the forwarder ----

export class DownTrack {
  // `track`: the published track (its `layers`, `mimeType`, `clockRate`,
  // `requestKeyframe(layer)`); `out`: the werift track the subscriber's
  // sender reads.
  // `ready()`: whether the subscriber's connection carries media yet (a
  // keyframe sent before is lost, so the stream starts only then).
  constructor(track, out, { onSwitch, ready } = {}) {
    this.track = track;
    this.out = out;
    this.onSwitch = onSwitch ?? (() => {});
    this.ready = ready ?? (() => true);
    // As the real server: nothing goes out before the subscriber has
    // answered the offer carrying the track (on a reused m-line it would
    // get packets it cannot map yet).
    this.answered = false;
    this.target = Math.max(0, track.layers.length - 1); // highest layer
    this.locked = null; // { layer, ssrc } of the stream being forwarded
    this.offsets = { seq: 0, ts: 0, picture: 0, tl0: 0 };
    this.lastKeyframeRequest = 0;
    this.seenTs = new Map(); // ssrc -> time stamp of its last packet not forwarded
  }

  // The last packet sent on `out`: seq, ts, picture, tl0, time. Kept with the
  // subscriber's m-line, not with this track: a track that follows another on
  // a reused m-line continues its numbering (a receiver drops a stream whose
  // numbers jump back).
  get last() {
    return this.out.lastSent ?? null;
  }
  set last(value) {
    this.out.lastSent = value;
  }

  setTarget(layer) {
    const clamped = Math.max(0, Math.min(layer, this.track.layers.length - 1));
    if (clamped === this.target) return;
    this.target = clamped;
    this.requestKeyframe(clamped);
  }

  requestKeyframe(layer) {
    const now = Date.now();
    if (now - this.lastKeyframeRequest < KEYFRAME_REQUEST_INTERVAL_MS) return;
    this.lastKeyframeRequest = now;
    this.track.requestKeyframe(layer, "forwarder");
  }

  // The subscriber lost its picture: a keyframe of what it gets now.
  pictureLost() {
    this.requestKeyframe(this.locked?.layer ?? this.target);
  }

  // `packet`: a werift RtpPacket of layer `layer` (shared with the other
  // subscribers: never changed here).
  push(layer, packet) {
    if (!this.answered || !this.ready()) return;
    const { header, payload } = packet;
    const locked = this.locked;
    if (!locked || locked.layer !== layer || locked.ssrc !== header.ssrc) {
      // A new stream for this subscriber: the target layer, or the layer it
      // gets now from a restarted source (a new SSRC).
      const restarted = locked && locked.layer === layer;
      if (layer !== this.target && !restarted) return;
      if (payload.length === 0) return;
      if (this.locked === null && !this.last && this.track.kind === "video") {
        // The m-line's very first stream starts at once, with a keyframe
        // asked for: our room client loses the first packets after its
        // connection comes up, and a keyframe cut short shows as a broken
        // picture (H.264) until the next one; a stream that starts mid-way
        // makes it wait for the whole keyframe instead. A track on a reused
        // m-line starts at a keyframe, as any switch does.
        this.requestKeyframe(layer);
        this.relock(layer, header, payload, fieldsOf(this.track.mimeType, payload) ?? {});
        this.send(header, payload);
        return;
      }
      const fields = fieldsOf(this.track.mimeType, payload);
      // H.264 says nothing of where a frame starts: a new time stamp after a
      // packet seen does (an IDR slice may be the last of several packets).
      const previous = this.seenTs.get(header.ssrc);
      this.seenTs.set(header.ssrc, header.timestamp);
      const frameStart = !fields?.h264 || (previous !== undefined && previous !== header.timestamp);
      if (!fields || !fields.keyframe || !frameStart) {
        this.requestKeyframe(layer);
        return;
      }
      this.relock(layer, header, payload, fields);
    }
    if (payload.length === 0) {
      // Padding only (bandwidth probing): dropped without a gap in the numbers.
      this.offsets.seq = (this.offsets.seq - 1) & 0xffff;
      return;
    }
    this.send(header, payload);
  }

  relock(layer, header, payload, fields) {
    const switched = this.locked !== null && this.locked.layer !== layer;
    this.locked = { layer, ssrc: header.ssrc };
    if (this.last) {
      const elapsed = Math.max(1, Math.round(((Date.now() - this.last.time) * this.track.clockRate) / 1000));
      this.offsets.seq = (this.last.seq + 1 - header.sequenceNumber) & 0xffff;
      this.offsets.ts = (this.last.ts + elapsed - header.timestamp) >>> 0;
      if (fields.picture && this.last.picture !== undefined) {
        const mod = fields.picture.bits === 15 ? 0x8000 : 0x80;
        this.offsets.picture = (this.last.picture + 1 - readPicture(payload, fields.picture) + mod * 2) % mod;
      }
      if (fields.tl0 !== undefined && this.last.tl0 !== undefined)
        this.offsets.tl0 = (this.last.tl0 + 1 - payload[fields.tl0]) & 0xff;
    }
    if (switched) this.onSwitch(layer);
  }

  send(header, payload) {
    const seq = (header.sequenceNumber + this.offsets.seq) & 0xffff;
    const ts = (header.timestamp + this.offsets.ts) >>> 0;
    let body = payload;
    const fields = this.track.kind === "video" ? fieldsOf(this.track.mimeType, payload) : null;
    const last = { seq, ts, time: Date.now() };
    if (fields && (fields.picture || fields.tl0 !== undefined)) {
      body = Buffer.from(payload); // per subscriber: the offsets differ
      if (fields.picture) {
        const value = readPicture(payload, fields.picture) + this.offsets.picture;
        writePicture(body, fields.picture, value);
        last.picture = readPicture(body, fields.picture);
      }
      if (fields.tl0 !== undefined) {
        body[fields.tl0] = (payload[fields.tl0] + this.offsets.tl0) & 0xff;
        last.tl0 = body[fields.tl0];
      }
    }
    // Keep the newest position: a late (retransmitted) packet must not move it back.
    if (!this.last || ((seq - this.last.seq) & 0xffff) < 0x8000) {
      this.last = { ...this.last, ...last };
    }
    const out = new RtpHeader({
      marker: header.marker,
      payloadType: header.payloadType,
      sequenceNumber: seq,
      timestamp: ts,
      ssrc: header.ssrc,
    });
    this.out.writeRtp(new RtpPacket(out, body));
  }
}

// One participant's signalling session: the join, the subscriber connection
// (the server offers every published track of the others), the publisher
// connection (the client offers what it publishes), trickle, keepalive,
// mute, subscriptions and layer choices.
import {
  Codec,
  DisconnectReason,
  JoinResponse,
  LeaveRequest,
  LeaveRequest_Action,
  ParticipantInfo_State,
  ParticipantUpdate,
  Pong,
  ReconnectResponse,
  ServerInfo,
  ServerInfo_Edition,
  SessionDescription,
  SignalRequest,
  SignalResponse,
  SignalTarget,
  TrackPublishedResponse,
  TrackSource,
  TrackType,
  TrackUnpublishedResponse,
  TrickleRequest,
  VideoQuality,
} from "@livekit/protocol";
import {
  Connection as IceConnection,
  MediaStreamTrack,
  RTCPeerConnection,
  RTCRtpCodecParameters,
  RtcpTransportLayerFeedback,
  TransportWideCC,
  useSdesMid,
  useSdesRTPStreamId,
  useTransportWideCC,
} from "werift";

import { mintToken } from "./auth.mjs";
import { DownTrack } from "./forward.mjs";
import { Participant, Track, room } from "./room.mjs";
import { mediaSections, sending } from "./sdp.mjs";
import { report } from "./util.mjs";

export const settings = {
  // As the real server: ICE-lite unless the client asks otherwise
  // (disable_ice_lite=1); off by default here, switched by the "ice_lite" command.
  iceLite: false,
  stalled: false, // joins get no offer: the client's join never completes
  address: "127.0.0.1", // the one address ICE offers and accepts
  answerTimeoutMs: 15_000, // an offer without answer ends the session
  // A participant whose signalling socket went stays this long for a resume
  // (reconnect=1) while its media flows on.
  resumeWindowMs: 60_000,
  // Refresh tokens: valid this long, a new one this often (as the real server).
  tokenTtlS: 600,
  tokenRefreshMs: 300_000,
};

const SERVER_VERSION = "1.9.0";
const PROTOCOL = 16;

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

// Loopback, or the /24 of --address (the test's own namespace network).
function ownAddress(host) {
  if (host === "127.0.0.1") return true;
  const net = (a) => a.split(".").slice(0, 3).join(".");
  return settings.address !== "127.0.0.1" && /^\d+\.\d+\.\d+\.\d+$/.test(host) && net(host) === net(settings.address);
}

function send(ws, message) {
  if (ws && ws.readyState === ws.OPEN) ws.send(new SignalResponse({ message }).toBinary());
}

const feedback = [{ type: "nack" }, { type: "nack", parameter: "pli" }];
const H264_DEFAULT = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
// What subscribers are offered, one codec per m-line (the track's), with RTX
// and transport-wide congestion control as the real server offers them. A
// NACK is answered from the sender's packet cache: on the RTX stream where
// the answer took RTX, else on the stream itself.
const SUBSCRIBER_CODECS = {
  "video/VP8": { payloadType: 96, rtx: 97 },
  "video/H264": { payloadType: 102, rtx: 103, parameters: H264_DEFAULT },
  "video/VP9": { payloadType: 98, rtx: 99, parameters: "profile-id=0" },
  "video/AV1": { payloadType: 35, rtx: 36 },
  "audio/opus": { payloadType: 111, parameters: "minptime=10;useinbandfec=1" },
};

function subscriberCodecs(track) {
  const mime = Object.keys(SUBSCRIBER_CODECS).find((m) => m.toLowerCase() === track.mimeType.toLowerCase());
  if (!mime) return [];
  const known = SUBSCRIBER_CODECS[mime];
  if (track.kind === "audio")
    return [new RTCRtpCodecParameters({ mimeType: mime, clockRate: 48000, channels: 2, payloadType: known.payloadType, parameters: known.parameters })];
  const parameters = mime === "video/H264" ? track.codecParameters || known.parameters : known.parameters;
  return [
    new RTCRtpCodecParameters({ mimeType: mime, clockRate: 90000, payloadType: known.payloadType, rtcpFeedback: [...feedback, { type: "transport-cc" }], parameters }),
    new RTCRtpCodecParameters({ mimeType: "video/rtx", clockRate: 90000, payloadType: known.rtx, parameters: `apt=${known.payloadType}` }),
  ];
}

function allSubscriberCodecs() {
  return {
    video: ["video/VP8", "video/H264", "video/VP9", "video/AV1"].flatMap((mimeType) => subscriberCodecs({ kind: "video", mimeType })),
    audio: subscriberCodecs({ kind: "audio", mimeType: "audio/opus" }),
  };
}

// What a publisher may send: no RTX (werift takes none with simulcast; a
// publisher then retransmits on the stream itself).
const publisherFeedback = [...feedback, { type: "goog-remb" }];
const publisherCodecs = {
  video: [
    new RTCRtpCodecParameters({ mimeType: "video/VP8", clockRate: 90000, payloadType: 96, rtcpFeedback: publisherFeedback }),
    new RTCRtpCodecParameters({ mimeType: "video/H264", clockRate: 90000, payloadType: 102, rtcpFeedback: publisherFeedback, parameters: H264_DEFAULT }),
    new RTCRtpCodecParameters({ mimeType: "video/H264", clockRate: 90000, payloadType: 104, rtcpFeedback: publisherFeedback, parameters: "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f" }),
    new RTCRtpCodecParameters({ mimeType: "video/VP9", clockRate: 90000, payloadType: 98, rtcpFeedback: publisherFeedback, parameters: "profile-id=0" }),
    new RTCRtpCodecParameters({ mimeType: "video/AV1", clockRate: 90000, payloadType: 35, rtcpFeedback: publisherFeedback }),
  ],
  audio: [new RTCRtpCodecParameters({ mimeType: "audio/opus", clockRate: 48000, channels: 2, payloadType: 111, parameters: "minptime=10;useinbandfec=1" })],
};

const enabledPublishCodecs = ["audio/opus", "video/VP8", "video/H264", "video/VP9", "video/AV1"].map((mime) => new Codec({ mime }));

// Candidates go out after the description they belong to, each held back by
// one so that the last real one carries `final` (an empty candidate is
// something real SDKs refuse).
class Trickle {
  constructor(session, target) {
    this.session = session;
    this.target = target;
    this.held = null;
    this.ended = false;
    this.open = false; // the description went out
    this.queue = [];
  }
  candidate(candidate) {
    if (!candidate) {
      this.ended = true;
      if (this.held) this.emit(this.held, true);
      this.held = null;
      return;
    }
    const init = { candidate: candidate.candidate, sdpMid: candidate.sdpMid ?? "0", sdpMLineIndex: candidate.sdpMLineIndex ?? 0, usernameFragment: null };
    if (this.held) this.emit(this.held, false);
    this.held = init;
  }
  emit(init, final) {
    const message = { case: "trickle", value: new TrickleRequest({ candidateInit: JSON.stringify(init), target: this.target, final }) };
    if (this.open) send(this.session.ws, message);
    else this.queue.push(message);
  }
  opened() {
    this.open = true;
    for (const m of this.queue.splice(0)) send(this.session.ws, m);
  }
}

// A REMB packet (RFC draft-alvestrand-rmcat-remb) for `ssrcs` at 8 Mbit/s.
function remb(ssrcs) {
  const packet = Buffer.alloc(20 + 4 * ssrcs.length);
  packet.writeUInt8(0x8f, 0); // V=2, FMT=15 (application layer feedback)
  packet.writeUInt8(206, 1);
  packet.writeUInt16BE(packet.length / 4 - 1, 2);
  packet.writeUInt32BE(1, 4); // sender SSRC
  packet.writeUInt32BE(0, 8); // media SSRC: unused
  packet.write("REMB", 12, "ascii");
  const exp = 5;
  const mantissa = 8_000_000 >> exp;
  packet.writeUInt8(ssrcs.length, 16);
  packet.writeUInt8((exp << 2) | (mantissa >> 16), 17);
  packet.writeUInt16BE(mantissa & 0xffff, 18);
  ssrcs.forEach((s, i) => packet.writeUInt32BE(s >>> 0, 20 + 4 * i));
  return packet;
}

// werift hands an inactive m-line to the next transceiver added, whatever
// its kind, and drops the old one (a publisher's next offer then names a mid
// werift no longer knows): m-lines are reused here, by kind, or not at all.
function keepMid(transceiver) {
  transceiver.usedForSender = true;
}

function layerOfRid(track, rid, rids) {
  if (!rid) return Math.max(0, track.layers.length - 1);
  // Rids name the layers from the lowest up (q, h, f).
  const order = [...rids].sort((a, b) => "qhf".indexOf(a) - "qhf".indexOf(b));
  return Math.max(0, Math.min(order.indexOf(rid), track.layers.length - 1));
}

export class Session {
  constructor(ws, claims, query) {
    this.ws = ws;
    this.claims = claims;
    this.query = query;
    this.participant = new Participant({
      identity: claims.sub,
      name: claims.name ?? "",
      metadata: claims.metadata ?? "",
      attributes: claims.attributes ?? {},
      kind: { agent: 4, sip: 3, egress: 2, ingress: 1 }[claims.kind] ?? 0,
      grants: claims.video ?? {},
    });
    this.identity = claims.sub;
    this.autoSubscribe = !["0", "false"].includes(query.get("auto_subscribe") ?? "");
    this.offerId = 0;
    this.negotiating = false;
    this.pendingNegotiation = false;
    this.answerTimer = null;
    this.entries = []; // subscriber m-lines: { transceiver, out, down, track }
    this.preferences = new Map(); // track sid -> { layer, disabled }
    this.earlyCandidates = { [SignalTarget.SUBSCRIBER]: [], [SignalTarget.PUBLISHER]: [] };
    this.pendingTracks = new Map(); // cid -> Track announced by AddTrackRequest
    this.publishedByMid = new Map(); // publisher mid -> Track
    this.closed = false;
    this.sub = this.peerConnection(allSubscriberCodecs(), { audio: [], video: [useTransportWideCC()] }, flag(query.get("disable_ice_lite")) ? false : settings.iceLite);
    this.subTrickle = new Trickle(this, SignalTarget.SUBSCRIBER);
    this.sub.onicecandidate = ({ candidate }) => !this.closed && this.subTrickle.candidate(candidate);
    this.sub.connectionStateChange.subscribe((state) => {
      report("pc_state", { identity: this.identity, state });
      if (state === "connected") this.watchTransport();
      if (state === "connected" && this.participant.state !== ParticipantInfo_State.ACTIVE) {
        this.participant.state = ParticipantInfo_State.ACTIVE;
        room.changed(this.participant);
      }
    });
    // Fixed stream ids (even: werift is the DTLS client here): werift picks one only once its SCTP
    // transport has started, and a peer's INIT that comes first would make it flush with none.
    this.sub.createDataChannel("_reliable", { id: 0 });
    this.sub.createDataChannel("_lossy", { id: 2, ordered: false, maxRetransmits: 0 });
    this.pub = null;
    this.pubTrickle = new Trickle(this, SignalTarget.PUBLISHER);
    this.leaving = false; // the client said leave: its socket's end ends the session
    this.resumeTimer = null;
    this.refreshTimer = null;
    this.iceRestart = false;
  }

  peerConnection(codecs, headerExtensions, iceLite) {
    return new RTCPeerConnection({
      codecs,
      headerExtensions,
      iceUseIpv4: false,
      iceUseIpv6: false,
      iceAdditionalHostAddresses: [...new Set([settings.address, "127.0.0.1"])],
      // Only the test's own addresses: loopback (our room client gathers
      // nothing else when the server is on loopback) and, in a test's network
      // namespace, its network beside --address.
      iceFilterCandidatePair: (pair) => ownAddress(pair.remoteCandidate.host),
      bundlePolicy: "max-bundle",
      iceLite,
      iceServers: [],
    });
  }

  start() {
    room.name ||= this.claims.video.room;
    send(this.ws, {
      case: "join",
      value: new JoinResponse({
        room: room.info(),
        participant: this.participant.info(),
        otherParticipants: room.others(this.participant).map((p) => p.info()),
        serverVersion: SERVER_VERSION,
        subscriberPrimary: true,
        pingTimeout: 15,
        pingInterval: 5,
        serverInfo: new ServerInfo({ edition: ServerInfo_Edition.Standard, version: SERVER_VERSION, protocol: PROTOCOL, nodeId: "ND_test" }),
        enabledPublishCodecs,
        fastPublish: false,
      }),
    });
    room.join(this.participant);
    this.refreshToken();
    report("joined", { identity: this.identity, sid: this.participant.sid, protocol: this.query.get("protocol"), auto_subscribe: this.query.get("auto_subscribe"), sdk: this.query.get("sdk") });
    if (this.autoSubscribe) for (const p of room.others(this.participant)) for (const t of p.tracks.values()) this.attach(t);
    this.negotiate();
  }

  // A token like the join's, valid for tokenTtlS from now; again every
  // tokenRefreshMs.
  refreshToken() {
    const now = Math.floor(Date.now() / 1000);
    send(this.ws, { case: "refreshToken", value: mintToken({ ...this.claims, iat: now, nbf: now, exp: now + settings.tokenTtlS }) });
    report("refresh_token", { identity: this.identity, exp: now + settings.tokenTtlS });
    clearTimeout(this.refreshTimer);
    this.refreshTimer = setTimeout(() => this.refreshToken(), settings.tokenRefreshMs);
  }

  // The signalling socket went without a leave: the participant stays, its
  // media flowing, until it resumes or the window ends. An offer that was
  // out is owed again after the resume.
  socketClosed() {
    if (this.closed) return;
    // Without a media connection there is nothing to keep (as the real server).
    if (this.leaving || this.sub.connectionState !== "connected") return this.close();
    this.ws = null;
    clearTimeout(this.answerTimer);
    clearTimeout(this.refreshTimer);
    if (this.negotiating) {
      this.negotiating = false;
      this.pendingNegotiation = true;
    }
    report("detached", { identity: this.identity, sid: this.participant.sid });
    if (settings.resumeWindowMs === 0) return this.close();
    this.resumeTimer = setTimeout(() => {
      report("resume_expired", { identity: this.identity });
      this.close();
    }, settings.resumeWindowMs);
  }

  // reconnect=1 with this participant's sid: the same participant on a new
  // socket; the subscriber connection restarts ICE.
  resume(ws, query) {
    clearTimeout(this.resumeTimer);
    const old = this.ws;
    this.ws = ws;
    old?.terminate();
    report("resumed", { identity: this.identity, sid: this.participant.sid, reason: query.get("reconnect_reason") });
    send(this.ws, { case: "reconnect", value: new ReconnectResponse({ serverInfo: new ServerInfo({ edition: ServerInfo_Edition.Standard, version: SERVER_VERSION, protocol: PROTOCOL, nodeId: "ND_test" }) }) });
    this.refreshToken();
    this.iceRestart = true;
    if (this.negotiating) {
      // The offer that was out went to the old socket.
      clearTimeout(this.answerTimer);
      this.negotiating = false;
    }
    this.negotiate();
  }

  sendUpdate(participants) {
    send(this.ws, { case: "update", value: new ParticipantUpdate({ participants }) });
  }

  // ---- the subscriber connection ----

  subscribe(track) {
    if (this.closed || !this.autoSubscribe) return;
    this.attach(track);
    this.negotiate();
  }

  unsubscribe(track) {
    if (this.closed || !this.detach(track)) return;
    this.negotiate();
  }

  attach(track) {
    if (this.entries.some((e) => e.track === track)) return;
    // An inactive m-line is reused for the next track, as the real server
    // does for current clients.
    let entry = this.entries.find((e) => e.track === null && e.transceiver.kind === track.kind);
    if (!entry) {
      const out = new MediaStreamTrack({ kind: track.kind });
      const transceiver = this.sub.addTransceiver(out, { direction: "sendonly" });
      keepMid(transceiver);
      entry = { transceiver, out, down: null, track: null };
      const e = entry;
      // The entry's track at the time of the PLI: m-lines are reused.
      transceiver.sender.onPictureLossIndication.subscribe(() => {
        if (this.closed || e.down === null) return;
        report("pli", { identity: this.identity, track: e.track.sid });
        e.down.pictureLost();
      });
      // werift's sender answers it from its packet cache.
      transceiver.sender.onGenericNack.subscribe((nack) => {
        if (!this.closed && e.track) report("nack", { identity: this.identity, track: e.track.sid, lost: nack.lost });
      });
      this.entries.push(entry);
    } else {
      entry.transceiver.setDirection("sendonly");
    }
    entry.track = track;
    const sender = entry.transceiver.sender;
    entry.down = new DownTrack(track, entry.out, {
      ready: () => sender.dtlsTransport?.state === "connected",
      onSwitch: (layer) => report("layer_switched", { identity: this.identity, track: track.sid, layer, width: track.layers[layer]?.width, height: track.layers[layer]?.height }),
    });
    const preference = this.preferences.get(track.sid);
    if (preference?.layer !== undefined) entry.down.target = Math.min(preference.layer, Math.max(0, track.layers.length - 1));
    if (!preference?.disabled) track.downTracks.add(entry.down);
  }

  detach(track) {
    const entry = this.entries.find((e) => e.track === track);
    if (!entry) return false;
    track.downTracks.delete(entry.down);
    entry.track = null;
    entry.down = null;
    entry.transceiver.setDirection("inactive");
    return true;
  }

  async negotiate() {
    if (this.closed || settings.stalled) return;
    if (this.negotiating) {
      this.pendingNegotiation = true;
      return;
    }
    this.negotiating = true;
    this.pendingNegotiation = false;
    // Each m-line offers its track's codec: an answer applied since the track
    // came narrowed the list to the old track's.
    for (const e of this.entries) if (e.track) e.transceiver.codecs = subscriberCodecs(e.track);
    // The tracks this offer carries start once it is answered.
    this.offeredDowns = this.entries.filter((e) => e.down).map((e) => e.down);
    const iceRestart = this.iceRestart;
    this.iceRestart = false;
    const offer = await this.sub.createOffer({ iceRestart });
    await this.sub.setLocalDescription(offer);
    if (this.closed) return;
    const { sdp, midToTrack } = this.rewriteOffer(this.sub.localDescription.sdp);
    this.offerId += 1;
    send(this.ws, { case: "offer", value: new SessionDescription({ type: "offer", sdp, id: this.offerId, midToTrackId: midToTrack }) });
    report("offer", { identity: this.identity, id: this.offerId, tracks: Object.values(midToTrack), iceLite: /\r\na=ice-lite\r\n/.test(sdp), iceRestart, sdp });
    this.subTrickle.opened();
    // As the real server: a negotiation that gets no answer ends the session.
    this.answerTimer = setTimeout(() => this.end(DisconnectReason.STATE_MISMATCH, "no answer to the offer"), settings.answerTimeoutMs);
  }

  // Sending m-lines carry msid "<participant>|<track> <track>" and ssrc
  // lines with it; an m-line without a track stays in the bundle at port 9,
  // inactive, without msid (reusable later).
  rewriteOffer(sdp) {
    // ICE-lite is announced once for the session, as the real server does.
    const lite = /\r\na=ice-lite(?=\r\n)/.test(sdp);
    if (lite) sdp = sdp.replace(/\r\na=ice-lite(?=\r\n)/g, "").replace(/\r\n(?=m=)/, "\r\na=ice-lite\r\n");
    const sections = sdp.split(/\r\n(?=m=)/);
    const midToTrack = {};
    const out = sections.map((section) => {
      if (!section.startsWith("m=video") && !section.startsWith("m=audio")) return section;
      section = section.replace(/^(m=\S+) 0 /, "$1 9 ");
      const mid = /a=mid:(\S+)/.exec(section)?.[1];
      const entry = this.entries.find((e) => e.transceiver.mid === mid);
      let lines = section.split("\r\n").filter((l) => !l.startsWith("a=msid:") && !/^a=ssrc:\d+ msid:/.test(l));
      if (!entry || entry.track === null) {
        return lines.map((l) => (/^a=(sendonly|recvonly|sendrecv)$/.test(l) ? "a=inactive" : l)).join("\r\n");
      }
      const msid = `${entry.track.owner.sid}|${entry.track.sid} ${entry.track.sid}`;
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

  async onAnswer(value) {
    report("answer", { identity: this.identity, id: value.id, sdp: value.sdp });
    clearTimeout(this.answerTimer);
    try {
      await this.sub.setRemoteDescription({ type: "answer", sdp: value.sdp });
      for (const down of this.offeredDowns ?? []) down.answered = true;
    } catch (e) {
      report("error", { text: `answer: ${e.message}` });
    }
    await this.addEarlyCandidates(SignalTarget.SUBSCRIBER);
    this.negotiating = false;
    if (this.pendingNegotiation) this.negotiate();
  }

  // ---- the publisher connection ----

  onAddTrack(request) {
    if (this.pendingTracks.has(request.cid) || [...this.participant.tracks.values()].some((t) => t.cid === request.cid)) {
      report("error", { text: `AddTrackRequest for cid ${request.cid} twice` });
      return;
    }
    const kind = request.type === TrackType.AUDIO ? "audio" : "video";
    const layers = [...request.layers]
      .sort((a, b) => a.quality - b.quality)
      .map((l) => ({ quality: l.quality, width: l.width, height: l.height, bitrate: l.bitrate, rid: l.rid }));
    const published = new Track(this.participant, {
      kind,
      name: request.name,
      source: request.source ?? TrackSource.UNKNOWN,
      width: request.width,
      height: request.height,
      muted: request.muted,
      cid: request.cid,
      layers: kind === "video" ? (layers.length > 0 ? layers : [{ quality: VideoQuality.HIGH, width: request.width, height: request.height }]) : [],
      disableDtx: request.disableDtx,
      stereo: request.stereo,
      stream: request.stream,
    });
    this.pendingTracks.set(request.cid, published);
    send(this.ws, { case: "trackPublished", value: new TrackPublishedResponse({ cid: request.cid, track: published.info() }) });
    report("add_track", { identity: this.identity, cid: request.cid, track: published.sid, kind, layers: published.layers.length });
  }

  async onPublisherOffer(value) {
    if (!this.pub) {
      this.pub = this.peerConnection(publisherCodecs, { video: [useSdesMid(), useSdesRTPStreamId()], audio: [useSdesMid()] }, flag(this.query.get("disable_ice_lite")) ? false : settings.iceLite);
      this.pub.onicecandidate = ({ candidate }) => !this.closed && this.pubTrickle.candidate(candidate);
      this.pub.connectionStateChange.subscribe((state) => report("publisher_pc_state", { identity: this.identity, state }));
      this.pub.onRemoteTransceiverAdded.subscribe((transceiver) => {
        keepMid(transceiver);
        transceiver.onTrack.subscribe((remote) => this.onPublisherTrack(transceiver, remote));
      });
    }
    report("publisher_offer", { identity: this.identity, id: value.id, sdp: value.sdp });
    let answer;
    try {
      await this.pub.setRemoteDescription({ type: "offer", sdp: value.sdp });
      answer = await this.pub.createAnswer();
      await this.pub.setLocalDescription(answer);
    } catch (e) {
      report("error", { text: `publisher offer: ${e.message}` });
      return;
    }
    if (this.closed) return;
    // werift rejects (port 0) what it will not receive, yet leaves it in the
    // bundle, which libwebrtc refuses: inactive at port 9, as the real server.
    const sdp = this.pub.localDescription.sdp.replace(/\r\nm=(audio|video) 0 /g, "\r\nm=$1 9 ");
    send(this.ws, { case: "answer", value: new SessionDescription({ type: "answer", sdp, id: value.id }) });
    report("publisher_answer", { identity: this.identity, id: value.id, sdp });
    this.pubTrickle.opened();
    await this.addEarlyCandidates(SignalTarget.PUBLISHER);
    this.mapPublished(mediaSections(value.sdp), mediaSections(sdp));
  }

  // Which of the offer's m-lines carry which announced track; a track whose
  // m-line stopped sending is unpublished.
  mapPublished(offered, answered) {
    offered.forEach((m, i) => {
      if (m.kind !== "video" && m.kind !== "audio") return;
      const before = this.publishedByMid.get(m.mid);
      if (before && (!sending(m.direction) || (m.trackId && m.trackId !== before.cid && m.trackId !== before.sdpCid))) {
        this.publishedByMid.delete(m.mid);
        this.unpublishOwn(before);
      }
      if (!sending(m.direction) || this.publishedByMid.has(m.mid)) return;
      const kind = m.kind;
      let track = this.pendingTracks.get(m.trackId);
      if (!track) track = [...this.pendingTracks.values()].find((t) => t.kind === kind);
      if (!track) {
        report("error", { text: `publisher m-line ${m.mid} (${m.trackId}) belongs to no AddTrackRequest` });
        return;
      }
      this.pendingTracks.delete(track.cid);
      const codec = answered[i]?.codec;
      track.mid = m.mid;
      track.sdpCid = m.trackId;
      track.rids = m.rids;
      track.mimeType = codec ? `${kind}/${codec.name}` : "";
      track.codecParameters = codec?.parameters ?? "";
      if (m.rids.length > 0) {
        const order = [...m.rids].sort((a, b) => "qhf".indexOf(a) - "qhf".indexOf(b));
        // The offer's rids name the announced layers, lowest first.
        track.layers = track.layers.slice(-order.length);
        track.layers.forEach((l, n) => (l.rid = order[n]));
      }
      this.publishedByMid.set(m.mid, track);
      track.awaitingMedia = true;
      // Tracks that are already there (werift made them while applying the offer).
      const transceiver = this.pub.getTransceivers().find((t) => t.mid === m.mid);
      for (const remote of transceiver?.receiver.tracks ?? []) this.onPublisherTrack(transceiver, remote);
    });
  }

  onPublisherTrack(transceiver, remote) {
    if (remote.bound) return;
    const track = this.publishedByMid.get(transceiver.mid);
    if (!track) return; // bound later, when the offer's m-lines are mapped
    remote.bound = true;
    const layer = layerOfRid(track, remote.rid, track.rids ?? []);
    const ssrcs = (track.layerSsrcs ??= []);
    track.keyframeSource = (n) => {
      const ssrc = ssrcs[n] ?? ssrcs.find(Boolean);
      if (ssrc !== undefined) transceiver.receiver.sendRtcpPLI(ssrc).catch(() => {});
    };
    remote.onReceiveRtp.subscribe((packet) => {
      if (track.owner.tracks.get(track.sid) !== track && !track.awaitingMedia) return;
      ssrcs[layer] = packet.header.ssrc;
      if (track.layers[layer]) track.layers[layer].ssrc = packet.header.ssrc;
      if (!this.remb) {
        // Plenty of bandwidth, as a receiver estimate (REMB) every second:
        // without it a publisher starts low and turns its upper layers off.
        const dtls = transceiver.receiver.dtlsTransport;
        this.remb = setInterval(() => {
          const media = [...this.publishedByMid.values()].flatMap((t) => (t.layerSsrcs ?? []).filter(Boolean));
          if (media.length === 0 || dtls.state !== "connected") return;
          dtls.sendRtcp([{ serialize: () => remb(media) }]).catch(() => {});
        }, 1000);
      }
      if (track.awaitingMedia) {
        // As the real server: the others learn of a track once its media flows.
        track.awaitingMedia = false;
        room.publish(track);
      }
      track.receive(layer, packet);
    });
  }

  unpublishOwn(track) {
    room.unpublish(track);
    send(this.ws, { case: "trackUnpublished", value: new TrackUnpublishedResponse({ trackSid: track.sid }) });
  }

  // ---- requests ----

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
      case "answer":
        await this.onAnswer(value);
        break;
      case "offer":
        await this.onPublisherOffer(value);
        break;
      case "trickle": {
        const init = JSON.parse(value.candidateInit);
        report("client_trickle", { identity: this.identity, target: value.target, sdpMid: init.sdpMid ?? null, sdpMLineIndex: init.sdpMLineIndex ?? null, candidate: init.candidate });
        if (typeof init.sdpMid !== "string") report("error", { text: "trickle without sdpMid" });
        const pc = value.target === SignalTarget.PUBLISHER ? this.pub : this.sub;
        if (pc?.remoteDescription) await this.addCandidate(pc, init);
        else this.earlyCandidates[value.target]?.push(init);
        break;
      }
      case "addTrack":
        this.onAddTrack(value);
        break;
      case "mute": {
        const track = this.participant.tracks.get(value.sid) ?? [...this.pendingTracks.values()].find((t) => t.sid === value.sid);
        if (!track) return report("error", { text: `mute of unknown track ${value.sid}` });
        if (this.participant.tracks.has(track.sid)) room.setMuted(track, value.muted);
        else track.muted = value.muted;
        break;
      }
      case "subscription":
        this.onSubscription(value);
        break;
      case "trackSetting":
        this.onTrackSetting(value);
        break;
      case "pingReq":
        report("ping", { identity: this.identity });
        send(this.ws, { case: "pongResp", value: new Pong({ lastPingTimestamp: value.timestamp, timestamp: BigInt(Date.now()) }) });
        break;
      case "ping":
        send(this.ws, { case: "pong", value: BigInt(Date.now()) });
        break;
      case "leave":
        report("client_leave", { identity: this.identity, reason: value.reason, action: value.action });
        this.leaving = true;
        this.ws.close(1000);
        break;
      default:
        report("request", { identity: this.identity, kind: kind ?? null });
    }
  }

  onSubscription(value) {
    const sids = new Set([...value.trackSids, ...value.participantTracks.flatMap((p) => p.trackSids)]);
    let changed = false;
    for (const p of room.others(this.participant)) {
      for (const t of p.tracks.values()) {
        if (!sids.has(t.sid)) continue;
        if (value.subscribe && !this.entries.some((e) => e.track === t)) {
          this.attach(t);
          changed = true;
        } else if (!value.subscribe) {
          changed = this.detach(t) || changed;
        }
      }
    }
    report("subscription", { identity: this.identity, tracks: [...sids], subscribe: value.subscribe });
    if (changed) this.negotiate();
  }

  // The subscriber's wishes per track: a size (the smallest layer that covers
  // it) or a quality, or none at all (disabled).
  onTrackSetting(value) {
    for (const sid of value.trackSids) {
      const entry = this.entries.find((e) => e.track?.sid === sid);
      const track = entry?.track ?? room.others(this.participant).flatMap((p) => [...p.tracks.values()]).find((t) => t.sid === sid);
      let layer;
      if (track && track.layers.length > 0) {
        if (value.width > 0 || value.height > 0) {
          layer = track.layers.findIndex((l) => l.width >= value.width && l.height >= value.height);
          if (layer < 0) layer = track.layers.length - 1;
        } else {
          layer = track.layerOfQuality(value.quality);
        }
      }
      this.preferences.set(sid, { layer, disabled: value.disabled });
      report("track_setting", { identity: this.identity, track: sid, layer: layer ?? null, disabled: value.disabled });
      if (!entry) continue;
      if (value.disabled) track.downTracks.delete(entry.down);
      else track.downTracks.add(entry.down);
      if (layer !== undefined) entry.down.setTarget(layer);
    }
  }

  async addEarlyCandidates(target) {
    const pc = target === SignalTarget.PUBLISHER ? this.pub : this.sub;
    for (const c of this.earlyCandidates[target].splice(0)) await this.addCandidate(pc, c);
  }

  async addCandidate(pc, init) {
    if (!init.candidate) return;
    try {
      await pc.addIceCandidate(init);
    } catch (e) {
      report("error", { text: `candidate: ${e.message}` });
    }
  }

  // The layer a test asks for (as a subscriber's setting would).
  setLayer(track, layer) {
    const entry = this.entries.find((e) => e.track === track);
    entry?.down.setTarget(layer);
    return entry !== undefined;
  }

  // ---- the subscriber's link ----

  // Once per connection: packets a test has lost go no further, and the
  // subscriber's bandwidth feedback is taken (and reported once).
  watchTransport() {
    for (const dtls of this.sub.dtlsTransports) {
      if (dtls.watched) continue;
      dtls.watched = true;
      const sendRtp = dtls.sendRtp.bind(dtls);
      dtls.sendRtp = (payload, header) => (this.passes(payload, header) ? sendRtp(payload, header) : Promise.resolve(0));
      let feedback = false;
      dtls.onRtcp.subscribe((rtcp) => {
        if (feedback || rtcp.type !== RtcpTransportLayerFeedback.type || rtcp.feedback?.count !== TransportWideCC.count) return;
        feedback = true;
        report("transport_cc", { identity: this.identity, packets: rtcp.feedback.packetStatusCount });
      });
    }
  }

  // The next `count` video packets to this subscriber are lost on the way;
  // their retransmissions (on RTX or on the stream) get through if `repair`.
  lose(count, repair) {
    this.loss = { count, repair, lost: new Set() };
  }

  passes(payload, header) {
    const loss = this.loss;
    if (!loss) return true;
    const senders = this.entries.filter((e) => e.transceiver.kind === "video").map((e) => e.transceiver.sender);
    const media = senders.some((s) => s.ssrc === header.ssrc);
    const rtx = senders.some((s) => s.rtxPayloadType !== undefined && s.rtxSsrc === header.ssrc && s.rtxPayloadType === header.payloadType);
    if (!media && !rtx) return true;
    const seq = rtx ? payload.readUInt16BE(0) : header.sequenceNumber;
    if (loss.lost.has(seq)) {
      report(loss.repair ? "retransmitted" : "repair_refused", { identity: this.identity, seq, rtx });
      return loss.repair;
    }
    if (!media || loss.count === 0) return true;
    loss.count -= 1;
    loss.lost.add(seq);
    report("lost", { identity: this.identity, seq });
    return false;
  }

  // The server ends the session: leave with its reason, then close.
  end(reason, why = "", action = LeaveRequest_Action.DISCONNECT) {
    if (this.closed) return;
    report("server_leave", { identity: this.identity, reason, action, why });
    send(this.ws, { case: "leave", value: new LeaveRequest({ reason, action }) });
    this.ws?.close(1000);
    this.close();
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.answerTimer);
    clearTimeout(this.resumeTimer);
    clearTimeout(this.refreshTimer);
    room.sessions.delete(this);
    for (const e of this.entries) e.track?.downTracks.delete(e.down);
    room.leave(this.participant);
    this.sub.close().catch(() => {});
    clearInterval(this.remb);
    this.pub?.close().catch(() => {});
  }
}

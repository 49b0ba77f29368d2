#include "platform/room/livekit/media.hpp"

#include <gst/app/gstappsink.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/room/livekit/av1_decoder.hpp"
#include "platform/room/livekit/av1_depay.hpp"
#include "platform/room/livekit/codecs.hpp"
#include "platform/room/livekit/offer.hpp"
#include "platform/room/livekit/playout_delay.hpp"

namespace room::livekit {
namespace {

constexpr std::string_view TARGET = "livekit::media";
// What the jitterbuffer waits for a missing packet: a NACK and its
// retransmission take a round trip (~100 ms to a distant server), twice when
// the retransmission is lost too.
constexpr guint JITTER_LATENCY_MS = 250;
constexpr gdouble RTCP_BITS_PER_S = 32000;
constexpr guint64 RTCP_MIN_INTERVAL_NS = 100 * GST_MSECOND;
constexpr guint FASTSTART_PACKETS = 2;

std::once_flag gst_once;
std::string gst_init_error;

bool init_gstreamer() {
  std::call_once(gst_once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      gst_init_error = error ? error->message : "unknown error";
      if (error)
        g_error_free(error);
    } else if (!register_av1_depay() || !register_av1_decoder()) {
      gst_init_error = "cannot register the AV1 elements";
    }
  });
  return gst_init_error.empty();
}

std::string error_of(const GstStructure* reply) {
  if (reply == nullptr)
    return {};  // success carries no structure
  if (gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error ? error->message : "unknown error";
    if (error)
      g_error_free(error);
    return text;
  }
  return {};
}

GstPadProbeReturn drop_eos(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_EOS)
    return GST_PAD_PROBE_DROP;
  return GST_PAD_PROBE_OK;
}

// Webrtcbin asks a receiving pad's consumer which caps it takes when it
// answers the next offer, and rejects the m-line when the offer's codecs are
// not among them. A new codec on a reused m-line comes on a new pad with its
// own decoder, so this pad's consumer takes any.
GstPadProbeReturn any_caps(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (query == nullptr || GST_QUERY_TYPE(query) != GST_QUERY_CAPS)
    return GST_PAD_PROBE_OK;
  GstCaps* any = gst_caps_new_any();
  gst_query_set_caps_result(query, any);
  gst_caps_unref(any);
  return GST_PAD_PROBE_HANDLED;
}

// The decoded picture stays mapped (and its buffer referenced) until the last
// holder of the frame lets go; the frame reads the decoder's planes in place.
void unmap_frame(GstVideoFrame* frame) {
  gst_video_frame_unmap(frame);
  delete frame;
}

GstFlowReturn on_new_sample(GstAppSink* sink, gpointer data) {
  auto& feed = *static_cast<std::shared_ptr<FrameFeed>*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr)
    return GST_FLOW_OK;
  GstVideoInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  if (buffer != nullptr && caps != nullptr && gst_video_info_from_caps(&info, caps) &&
      GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_I420) {
    auto* frame = new GstVideoFrame;
    if (gst_video_frame_map(frame, &info, buffer, GST_MAP_READ)) {
      std::shared_ptr<const GstVideoFrame> mapped(frame, unmap_frame);
      const auto width = static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&info));
      const auto height = static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&info));
      const auto plane = [&](int p) {
        return static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, p));
      };
      const auto stride = [&](int p) {
        return static_cast<std::uint32_t>(std::max(GST_VIDEO_FRAME_PLANE_STRIDE(frame, p), 0));
      };
      const std::uint32_t chroma_width = (width + 1) / 2;
      if (stride(0) >= width && stride(1) >= chroma_width && stride(2) >= chroma_width) {
        VideoFrame video;
        video.buffer = I420Buffer::wrap(width, height, plane(0), stride(0), plane(1), stride(1),
                                        plane(2), stride(2), std::move(mapped));
        if (GST_BUFFER_PTS_IS_VALID(buffer)) {
          video.timestamp_us = static_cast<std::int64_t>(GST_BUFFER_PTS(buffer) / GST_USECOND);
        }
        feed->push(video);
      }
    } else {
      delete frame;
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// The frame stream reads planes where the buffer's video meta says they are,
// so a decoder may hand on its own pictures rather than copy them into a
// buffer of the default layout.
GstPadProbeReturn reads_video_meta(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (query != nullptr && GST_QUERY_TYPE(query) == GST_QUERY_ALLOCATION)
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  return GST_PAD_PROBE_OK;
}

// A decoded picture on its way into the appsink, before the sink's clock
// wait. The sink hands it on at its running time plus the pipeline's latency
// plus ts-offset; the offset takes the latency (the jitterbuffer's whole wait)
// off again and puts the playout delay in its place. The sink is not async:
// an async one is given its latency only after its first picture, which then
// waited the whole latency after all.
struct Playout {
  PlayoutDelay delay{std::chrono::milliseconds(JITTER_LATENCY_MS)};
  bool decoded = false;
};

GstPadProbeReturn on_decoded(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& playout = *static_cast<Playout*>(data);
  if (!std::exchange(playout.decoded, true))
    logging::debug(TARGET, "first decoded picture");
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstElement* sink = GST_ELEMENT(GST_PAD_PARENT(pad));
  GstEvent* segment_event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  GstClock* clock = gst_element_get_clock(sink);
  if (buffer != nullptr && GST_BUFFER_PTS_IS_VALID(buffer) && segment_event != nullptr &&
      clock != nullptr) {
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(segment_event, &segment);
    const GstClockTime at =
        gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(sink);
    if (GST_CLOCK_TIME_IS_VALID(at)) {
      const auto delay = playout.delay.update(std::chrono::nanoseconds(at),
                                              std::chrono::nanoseconds(GST_CLOCK_DIFF(at, now)));
      const auto latency =
          static_cast<GstClockTimeDiff>(gst_base_sink_get_latency(GST_BASE_SINK(sink)));
      gst_base_sink_set_ts_offset(GST_BASE_SINK(sink), delay.count() - latency);
    }
  }
  if (clock != nullptr)
    gst_object_unref(clock);
  if (segment_event != nullptr)
    gst_event_unref(segment_event);
  return GST_PAD_PROBE_OK;
}

GstBusSyncReply on_bus(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ||
      GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(message, &error, &debug);
    } else {
      gst_message_parse_warning(message, &error, &debug);
    }
    logging::warn(TARGET, "{}: {}", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
                  error ? error->message : "unknown");
    if (error)
      g_error_free(error);
    g_free(debug);
  }
  // A dropped message is ours to release; kept, it would keep its source
  // element (and with it the whole pipeline) alive.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace

void prepare_media() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto start = std::chrono::steady_clock::now();
    if (!init_gstreamer())
      return;
    // What webrtcbin builds inside at the offer: loading a plugin is a
    // dlopen, off the join's path here. Not the decoders: one is built per
    // stream, and H.264's alone would keep ~30 MB resident in every idle run.
    const std::vector<std::string> names = {
        "webrtcbin",  "rtpbin",        "rtpjitterbuffer", "rtpsession", "rtpssrcdemux",
        "rtpptdemux", "rtprtxreceive", "rtpstorage",      "rtpfunnel",  "nicesrc",
        "nicesink",   "dtlssrtpdec",   "dtlssrtpenc",     "srtpdec",    "srtpenc",
        "queue",      "videoconvert",  "capsfilter",      "appsink",    "fakesink"};
    for (const std::string& name : names) {
      if (GstElementFactory* factory = gst_element_factory_find(name.c_str())) {
        if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)))
          gst_object_unref(loaded);
        gst_object_unref(factory);
      }
    }
    // The DTLS decoder makes the process's certificate (a key pair) at its
    // first creation; every later connection reuses it.
    if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr))
      gst_object_unref(gst_object_ref_sink(dtls));
    logging::debug(TARGET, "GStreamer ready in {} ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count());
  });
}

std::shared_ptr<FrameQueue> FrameFeed::add() {
  auto queue = std::make_shared<FrameQueue>();
  std::lock_guard lock(mutex_);
  queues_.push_back(queue);
  return queue;
}

void FrameFeed::remove(const FrameQueue* queue) {
  std::shared_ptr<FrameQueue> removed;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it =
      std::find_if(queues_.begin(), queues_.end(), [&](const auto& q) { return q.get() == queue; });
  if (it != queues_.end()) {
    removed = std::move(*it);
    queues_.erase(it);
  }
}

void FrameFeed::clear() {
  std::vector<std::shared_ptr<FrameQueue>> removed;  // released outside the lock
  std::lock_guard lock(mutex_);
  removed.swap(queues_);
}

void FrameFeed::push(const VideoFrame& frame) {
  std::vector<std::shared_ptr<FrameQueue>> queues;
  {
    std::lock_guard lock(mutex_);
    queues = queues_;
  }
  for (auto& queue : queues)
    queue->push(frame);
}

struct Subscriber::Impl : std::enable_shared_from_this<Impl> {
  Callbacks callbacks;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::string offer_sdp;         // as webrtcbin was given it
  std::string answer_sdp;        // as the server gets it
  std::set<guint> parked;        // m-lines the offer made inactive
  std::vector<gulong> handlers;  // on webrtc
  bool closed = false;           // signalling thread only
  std::vector<std::pair<std::string, std::uint32_t>> local_candidates;
  bool ice_restarted = false;  // by the offer being answered
  // One feed per mid, shared by every pad of it (a new SSRC or payload type
  // on a reused m-line brings a new pad). Streaming threads add to it.
  std::mutex feeds_mutex;
  std::map<std::string, std::shared_ptr<FrameFeed>> feeds;
  // What the answer to the current offer takes of each m-line; read on
  // webrtcbin's thread when it makes a transceiver.
  std::mutex codecs_mutex;
  std::vector<MlineCodecs> codecs;

  // Runs `work` on the signalling thread unless the subscriber has gone.
  void post(std::function<void(Impl&)> work) {
    callbacks.post([weak = weak_from_this(), work = std::move(work)] {
      if (auto self = weak.lock(); self && !self->closed)
        work(*self);
    });
  }

  void choose_codecs(GstWebRTCRTPTransceiver* transceiver);
  void quicken_feedback();
  void on_pad_added(GstPad* pad);
};

namespace {

using ImplRef = std::weak_ptr<Subscriber::Impl>;

void free_ref(gpointer data) {
  delete static_cast<ImplRef*>(data);
}
void free_ref_closure(gpointer data, GClosure*) {
  free_ref(data);
}

std::shared_ptr<Subscriber::Impl> lock(gpointer data) {
  return static_cast<ImplRef*>(data)->lock();
}

}  // namespace

// Codec preferences are what webrtcbin's answer accepts of an m-line (it
// takes only the offer's first codec without them); video is repaired by
// retransmission (generic NACK, and RTX where offered).
void Subscriber::Impl::choose_codecs(GstWebRTCRTPTransceiver* transceiver) {
  guint mline = 0;
  g_object_get(transceiver, "mlineindex", &mline, nullptr);
  std::lock_guard lock(codecs_mutex);
  if (mline >= codecs.size())
    return;
  const MlineCodecs& chosen = codecs[mline];
  if (chosen.preferences)
    g_object_set(transceiver, "codec-preferences", chosen.preferences.get(), nullptr);
  if (chosen.video)
    g_object_set(transceiver, "do-nack", TRUE, nullptr);
}

// GStreamer's RTP session sends feedback (NACK, PLI, transport-cc) early only
// once per RTCP interval, which it derives from a default RTCP bandwidth of
// 3.2 kbit/s (~0.3 s with transport-cc feedback), and regular reports only
// every 2.5 to 7.5 s: a NACK that missed the early slot went out after its
// packet's deadline. At 32 kbit/s the interval is ~50 ms.
void Subscriber::Impl::quicken_feedback() {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
  if (rtpbin == nullptr)
    return;
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  if (session != nullptr) {
    g_object_set(session, "rtcp-fraction", RTCP_BITS_PER_S, "rtcp-min-interval",
                 RTCP_MIN_INTERVAL_NS, nullptr);
    g_object_unref(session);
  }
  gst_object_unref(rtpbin);
}

void Subscriber::Impl::on_pad_added(GstPad* pad) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
    return;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(pad, "transceiver", &transceiver, nullptr);
  std::string mid;
  if (transceiver != nullptr) {
    gchar* text = nullptr;
    g_object_get(transceiver, "mid", &text, nullptr);
    if (text != nullptr)
      mid = text;
    g_free(text);
    gst_object_unref(transceiver);
  }
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr)
    caps = gst_pad_query_caps(pad, nullptr);
  std::string media, encoding;
  if (caps != nullptr && !gst_caps_is_empty(caps)) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (const char* v = gst_structure_get_string(s, "media"))
      media = v;
    if (const char* v = gst_structure_get_string(s, "encoding-name"))
      encoding = v;
  }
  if (caps != nullptr)
    gst_caps_unref(caps);

  // A track that goes inactive sends EOS, which would end every other track
  // on the shared transport: keep it inside.
  if (GST_IS_PROXY_PAD(pad)) {
    GstProxyPad* internal = gst_proxy_pad_get_internal(GST_PROXY_PAD(pad));
    if (internal != nullptr) {
      gst_pad_add_probe(GST_PAD(internal), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, drop_eos, nullptr,
                        nullptr);
      gst_object_unref(internal);
    }
  }

  const TrackKind kind = media == "audio" ? TrackKind::audio : TrackKind::video;
  std::shared_ptr<FrameFeed> feed;
  std::string description = "fakesink sync=false async=false";
  const std::string decoder = video_decoder_for(encoding);
  if (kind == TrackKind::video && !decoder.empty()) {
    {
      std::lock_guard lock(feeds_mutex);
      auto& shared = feeds[mid];
      if (!shared)
        shared = std::make_shared<FrameFeed>();
      feed = shared;
    }
    // Never leaky: a queue that drops RTP under load breaks pictures until
    // the next keyframe (and its time level counts from the pipeline's
    // start, so a slow join lost the stream's first packets). Decoded
    // pictures give way instead, at the appsink. The appsink hands each
    // picture over at its time plus the playout delay (on_decoded): pictures
    // held back by a lost packet would otherwise come all at once when it is
    // repaired, and the consumer (which keeps the newest) would see only the
    // last of them.
    description = "queue max-size-buffers=0 ! " + decoder +
                  " ! videoconvert ! video/x-raw,format=I420 ! appsink name=frames sync=true "
                  "async=false max-buffers=1 drop=true";
  } else if (kind == TrackKind::video) {
    logging::warn(TARGET, "cannot decode {} video (mid {})", encoding, mid);
  }
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  if (bin == nullptr) {
    logging::warn(TARGET, "cannot build the decoder for mid {}: {}", mid,
                  error ? error->message : "unknown");
    if (error)
      g_error_free(error);
    return;
  }
  if (feed) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "frames");
    GstAppSinkCallbacks sink_callbacks{};
    sink_callbacks.new_sample = on_new_sample;
    gst_app_sink_set_callbacks(
        GST_APP_SINK(sink), &sink_callbacks, new std::shared_ptr<FrameFeed>(feed),
        [](gpointer data) { delete static_cast<std::shared_ptr<FrameFeed>*>(data); });
    GstPad* frames = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(frames, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, reads_video_meta, nullptr,
                      nullptr);
    gst_pad_add_probe(frames, GST_PAD_PROBE_TYPE_BUFFER, on_decoded, new Playout,
                      [](gpointer data) { delete static_cast<Playout*>(data); });
    gst_object_unref(frames);
    gst_object_unref(sink);
  }
  gst_bin_add(GST_BIN(pipeline), bin);
  GstPad* sink_pad = gst_element_get_static_pad(bin, "sink");
  const GstPadLinkReturn linked = gst_pad_link(pad, sink_pad);
  gst_pad_add_probe(sink_pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, any_caps, nullptr, nullptr);
  gst_object_unref(sink_pad);
  gst_element_sync_state_with_parent(bin);
  if (linked != GST_PAD_LINK_OK) {
    logging::warn(TARGET, "cannot link the track of mid {}", mid);
    return;
  }
  logging::debug(TARGET, "incoming {} track, mid {}, {}", media, mid, encoding);
  post([mid, kind, feed](Impl& self) { self.callbacks.track(mid, kind, feed); });
}

std::expected<std::unique_ptr<Subscriber>, std::string> Subscriber::create(
    Callbacks callbacks, bool loopback_only, const std::vector<IceServer>& ice_servers) {
  if (!init_gstreamer())
    return std::unexpected("cannot start GStreamer: " + gst_init_error);
  auto impl = std::make_shared<Impl>();
  impl->callbacks = std::move(callbacks);
  impl->pipeline = gst_pipeline_new("livekit-subscriber");
  impl->webrtc = gst_element_factory_make("webrtcbin", "subscriber");
  if (impl->pipeline == nullptr || impl->webrtc == nullptr) {
    if (impl->pipeline)
      gst_object_unref(impl->pipeline);
    if (impl->webrtc)
      gst_object_unref(impl->webrtc);
    return std::unexpected("cannot create the media connection (GStreamer's webrtcbin is missing)");
  }
  gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
  g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
               JITTER_LATENCY_MS, nullptr);
  // A stream that pauses (an unpublish, then a track on the same m-line)
  // resumes with the next sequence number. The jitterbuffer would have
  // given that number up as lost during the pause and would drop the
  // packet, the new track's keyframe; losses are still found by their gaps.
  // A stream starts once two packets came in order instead of after the
  // whole latency: only a gap waits that long for its retransmission. Each
  // packet more is a frame's time where frames are small, and every picture
  // of the start would carry that wait in its playout delay.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(impl->webrtc), "rtpbin")) {
    g_signal_connect(
        rtpbin, "new-jitterbuffer",
        G_CALLBACK(+[](GstElement*, GstElement* jitterbuffer, guint session, guint ssrc) {
          logging::debug(TARGET, "first RTP packet, session {} ssrc {}", session, ssrc);
          g_object_set(jitterbuffer, "rtx-next-seqnum", FALSE, "faststart-min-packets",
                       FASTSTART_PACKETS, nullptr);
        }),
        nullptr);
    gst_object_unref(rtpbin);
  }
  GstBus* bus = gst_element_get_bus(impl->pipeline);
  gst_bus_set_sync_handler(bus, on_bus, nullptr, nullptr);
  gst_object_unref(bus);

  GstWebRTCICE* ice = nullptr;
  g_object_get(impl->webrtc, "ice-agent", &ice, nullptr);
  if (ice != nullptr) {
    if (loopback_only)
      g_object_set(ice, "ice-tcp", FALSE, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent != nullptr) {
      // A router's port mapping adds nothing the server's ICE needs, and the
      // search for one held up the end of gathering by its whole timeout.
      g_object_set(agent, "upnp", FALSE, nullptr);
      if (loopback_only) {
        NiceAddress address;
        nice_address_init(&address);
        nice_address_set_from_string(&address, "127.0.0.1");
        nice_agent_add_local_address(agent, &address);
      }
      g_object_unref(agent);
    }
    gst_object_unref(ice);
  }
  if (!loopback_only) {
    bool stun_set = false;
    for (const IceServer& server : ice_servers) {
      for (const std::string& url : server.urls) {
        const auto colon = url.find(':');
        if (colon == std::string::npos)
          continue;
        const std::string scheme = url.substr(0, colon);
        const std::string rest = url.substr(colon + 1);
        if (scheme == "stun" && !stun_set) {
          g_object_set(impl->webrtc, "stun-server", ("stun://" + rest).c_str(), nullptr);
          stun_set = true;
        } else if (scheme == "turn" || scheme == "turns") {
          gchar* user = g_uri_escape_string(server.username.c_str(), nullptr, FALSE);
          gchar* pass = g_uri_escape_string(server.credential.c_str(), nullptr, FALSE);
          const std::string uri = scheme + "://" + user + ":" + pass + "@" + rest;
          g_free(user);
          g_free(pass);
          gboolean added = FALSE;
          g_signal_emit_by_name(impl->webrtc, "add-turn-server", uri.c_str(), &added);
        }
      }
    }
  }

  impl->handlers.push_back(g_signal_connect_data(
      impl->webrtc, "on-ice-candidate",
      G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
        if (auto self = lock(data)) {
          self->post([mline, text = std::string(candidate ? candidate : "")](Impl& s) {
            s.local_candidates.emplace_back(text, mline);
            s.callbacks.local_candidate(text, mline);
          });
        }
      }),
      new ImplRef(impl), free_ref_closure, GConnectFlags{}));
  impl->handlers.push_back(g_signal_connect_data(
      impl->webrtc, "on-new-transceiver",
      G_CALLBACK(+[](GstElement*, GstWebRTCRTPTransceiver* transceiver, gpointer data) {
        if (auto self = lock(data))
          self->choose_codecs(transceiver);
      }),
      new ImplRef(impl), free_ref_closure, GConnectFlags{}));
  impl->handlers.push_back(g_signal_connect_data(
      impl->webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
        if (auto self = lock(data))
          self->on_pad_added(pad);
      }),
      new ImplRef(impl), free_ref_closure, GConnectFlags{}));
  impl->handlers.push_back(g_signal_connect_data(
      impl->webrtc, "notify::connection-state",
      G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
        GstWebRTCPeerConnectionState state{};
        g_object_get(webrtc, "connection-state", &state, nullptr);
        if (auto self = lock(data)) {
          self->post([state](Impl& s) {
            s.callbacks.connection_state(state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED,
                                         state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED);
          });
        }
      }),
      new ImplRef(impl), free_ref_closure, GConnectFlags{}));

  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(impl->pipeline, GST_STATE_NULL);
    gst_object_unref(impl->pipeline);
    return std::unexpected("cannot start the media connection");
  }
  return std::unique_ptr<Subscriber>(new Subscriber(std::move(impl)));
}

Subscriber::Subscriber(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Subscriber::~Subscriber() {
  impl_->closed = true;
  for (const gulong handler : impl_->handlers)
    g_signal_handler_disconnect(impl_->webrtc, handler);
  impl_->handlers.clear();
  gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
  gst_object_unref(impl_->pipeline);
}

namespace {

bool is_direction(const char* key) {
  return g_strcmp0(key, "sendonly") == 0 || g_strcmp0(key, "recvonly") == 0 ||
         g_strcmp0(key, "sendrecv") == 0 || g_strcmp0(key, "inactive") == 0;
}

// Replaces the section's direction when it is `from` (any, without).
bool set_direction(GstSDPMedia* media, const char* direction, const char* from = nullptr) {
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    const char* key = gst_sdp_media_get_attribute(media, a)->key;
    if (is_direction(key)) {
      if (from != nullptr && g_strcmp0(key, from) != 0)
        return false;
      GstSDPAttribute attribute;
      gst_sdp_attribute_set(&attribute, direction, nullptr);
      gst_sdp_media_replace_attribute(media, a, &attribute);
      return true;
    }
  }
  return false;
}

// Webrtcbin 1.22 cannot turn a negotiated section on again once it went
// inactive ("transceiver direction changes are not implemented"), and the
// server reuses such sections for later tracks. So webrtcbin never sees a
// media section inactive: it is offered as sending (nothing arrives) and
// its answer is made inactive again for the server. Returns those m-lines.
std::set<guint> park_inactive(GstSDPMessage* offer) {
  std::set<guint> parked;
  for (guint m = 0; m < gst_sdp_message_medias_len(offer); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer, m));
    const std::string kind = gst_sdp_media_get_media(media);
    if (gst_sdp_media_get_port(media) == 0 || (kind != "audio" && kind != "video"))
      continue;
    if (!set_direction(media, "sendonly", "inactive"))
      continue;
    parked.insert(m);
  }
  return parked;
}

// As DTLS client, webrtcbin sends its first handshake packet before ICE has
// connected; that packet is lost and OpenSSL sends it again only a second
// later. As server it waits for the offerer's handshake, which starts once
// the offerer's ICE has connected. Only where the offer leaves the choice.
void prefer_dtls_server(GstSDPMessage* answer, const std::string& offer_sdp) {
  GstSDPMessage* offer = nullptr;
  if (gst_sdp_message_new_from_text(offer_sdp.c_str(), &offer) != GST_SDP_OK) {
    if (offer != nullptr)
      gst_sdp_message_free(offer);
    return;
  }
  for (guint m = 0; m < gst_sdp_message_medias_len(answer); ++m) {
    if (m >= gst_sdp_message_medias_len(offer))
      break;
    const char* offered =
        gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(offer, m), "setup");
    if (g_strcmp0(offered, "actpass") != 0)
      continue;
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, m));
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      if (g_strcmp0(attribute->key, "setup") == 0 && g_strcmp0(attribute->value, "active") == 0) {
        GstSDPAttribute passive;
        gst_sdp_attribute_set(&passive, "setup", "passive");
        gst_sdp_media_replace_attribute(media, a, &passive);
      }
    }
  }
  gst_sdp_message_free(offer);
}

// Each negotiation step's reply comes on webrtcbin's thread; the next step
// runs on the signalling thread.
void on_answer_set(GstPromise* promise, gpointer data) {
  const std::string error = error_of(gst_promise_get_reply(promise));
  if (auto self = lock(data)) {
    self->post([error](Subscriber::Impl& s) {
      if (!error.empty()) {
        s.callbacks.negotiation_failed("cannot set the answer: " + error);
      } else {
        s.callbacks.answer_ready(s.answer_sdp);
        // The agent gathers nothing new on a restart: the server has to
        // hear of our candidates again.
        if (std::exchange(s.ice_restarted, false)) {
          for (const auto& [candidate, mline] : s.local_candidates)
            s.callbacks.local_candidate(candidate, mline);
        }
      }
    });
  }
}

void on_answer_created(GstPromise* promise, gpointer data) {
  const GstStructure* reply = gst_promise_get_reply(promise);
  std::string error = error_of(reply);
  GstWebRTCSessionDescription* answer = nullptr;
  if (error.empty() && reply != nullptr) {
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (answer == nullptr)
      error = "no answer";
  }
  auto self = lock(data);
  if (!self) {
    if (answer)
      gst_webrtc_session_description_free(answer);
    return;
  }
  std::shared_ptr<GstWebRTCSessionDescription> held(answer, [](GstWebRTCSessionDescription* a) {
    if (a)
      gst_webrtc_session_description_free(a);
  });
  self->post([error, held](Subscriber::Impl& s) {
    if (!error.empty()) {
      s.callbacks.negotiation_failed("cannot create the answer: " + error);
      return;
    }
    prefer_dtls_server(held->sdp, s.offer_sdp);
    GstSDPMessage* for_server = nullptr;
    gst_sdp_message_copy(held->sdp, &for_server);
    for (const guint m : s.parked) {
      if (m < gst_sdp_message_medias_len(for_server)) {
        set_direction(const_cast<GstSDPMedia*>(gst_sdp_message_get_media(for_server, m)),
                      "inactive");
      }
    }
    gchar* text = gst_sdp_message_as_text(for_server);
    s.answer_sdp = text;
    g_free(text);
    gst_sdp_message_free(for_server);
    GstPromise* next =
        gst_promise_new_with_change_func(on_answer_set, new ImplRef(s.weak_from_this()), free_ref);
    g_signal_emit_by_name(s.webrtc, "set-local-description", held.get(), next);
    gst_promise_unref(next);
  });
}

void on_offer_set(GstPromise* promise, gpointer data) {
  const std::string error = error_of(gst_promise_get_reply(promise));
  if (auto self = lock(data)) {
    self->post([error](Subscriber::Impl& s) {
      if (!error.empty()) {
        s.callbacks.negotiation_failed("cannot set the offer: " + error);
        return;
      }
      s.quicken_feedback();
      // Transceivers from earlier offers; new ones get theirs as webrtcbin
      // makes them (on-new-transceiver), inside create-answer.
      GArray* transceivers = nullptr;
      g_signal_emit_by_name(s.webrtc, "get-transceivers", &transceivers);
      for (guint i = 0; transceivers != nullptr && i < transceivers->len; ++i)
        s.choose_codecs(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i));
      if (transceivers != nullptr)
        g_array_unref(transceivers);
      GstPromise* next = gst_promise_new_with_change_func(
          on_answer_created, new ImplRef(s.weak_from_this()), free_ref);
      g_signal_emit_by_name(s.webrtc, "create-answer", nullptr, next);
      gst_promise_unref(next);
    });
  }
}

// The offer's first ICE credentials (one transport with max-bundle).
std::string ice_credentials(const std::string& sdp) {
  std::string out;
  for (const char* key : {"a=ice-ufrag:", "a=ice-pwd:"}) {
    const auto at = sdp.find(key);
    if (at == std::string::npos)
      continue;
    const auto start = at + std::strlen(key);
    out += sdp.substr(start, sdp.find_first_of("\r\n", start) - start) + " ";
  }
  return out;
}

// An offer with new credentials restarts ICE (the server does so when the
// session resumes). webrtcbin only takes the new credentials over; the agent
// must drop its checks and the old remote candidates, so that the ones the
// server trickles anew are checked. The selected pair carries the media
// meanwhile. The answer keeps webrtcbin's credentials, which it sets again.
void restart_ice(GstElement* webrtc) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr)
    return;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent != nullptr) {
    nice_agent_restart(agent);
    g_object_unref(agent);
  }
  gst_object_unref(ice);
}

}  // namespace

void Subscriber::answer(std::string offer_sdp) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(offer_sdp.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr) {
    if (sdp)
      gst_sdp_message_free(sdp);
    impl_->callbacks.negotiation_failed("the offer is no SDP");
    return;
  }
  const std::string before = ice_credentials(impl_->offer_sdp);
  if (!before.empty() && before != ice_credentials(offer_sdp)) {
    restart_ice(impl_->webrtc);
    impl_->ice_restarted = true;
  }
  impl_->parked = park_inactive(sdp);
  gchar* text = gst_sdp_message_as_text(sdp);
  impl_->offer_sdp = text;
  g_free(text);
  {
    std::lock_guard lock(impl_->codecs_mutex);
    impl_->codecs = codecs_of_offer(*sdp);
  }
  GstWebRTCSessionDescription* offer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  GstPromise* promise =
      gst_promise_new_with_change_func(on_offer_set, new ImplRef(impl_), free_ref);
  g_signal_emit_by_name(impl_->webrtc, "set-remote-description", offer, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(offer);
}

void Subscriber::use_feed(const std::string& mid, std::shared_ptr<FrameFeed> feed) {
  std::lock_guard lock(impl_->feeds_mutex);
  impl_->feeds[mid] = std::move(feed);
}

void Subscriber::add_remote_candidate(const std::string& candidate, const std::string& mid,
                                      std::uint32_t mline) {
  (void)mid;
  if (candidate.empty())
    return;
  g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", mline, candidate.c_str());
}

}  // namespace room::livekit

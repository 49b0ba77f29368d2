/*
 * Turns AV1 RTP packets into whole temporal units inside a GStreamer element. The sink pad's chain
 * function maps each packet and hands its payload, sequence, timestamp and marker to an
 * Av1Depacketizer. Each finished unit is pushed downstream as a read-only buffer that owns its
 * bytes. Presentation times are kept for the two latest RTP timestamps, so a unit that is only
 * closed by the next unit's first packet still gets its own time. Malformed packets are logged at
 * power-of-two counts, keyframes are requested upstream while the depacketizer waits for one, and
 * a flush-stop starts over with a fresh depacketizer.
 */
#include "platform/room/livekit/av1_depay.hpp"

#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>

#include <bit>
#include <mutex>

#include "platform/log/log.hpp"
#include "platform/room/livekit/av1_depacketizer.hpp"

namespace room::livekit {
namespace {

constexpr std::string_view TARGET = "livekit::media";
// While a keyframe is awaited, ask again at this spacing.
constexpr gint64 KEYFRAME_REQUEST_SPACING_US = 500'000;

// The GstElement must stay the first member, because self_of and instance_init cast the object
// pointer straight to this struct.
struct Av1Depay {
  GstElement parent;
  GstPad* sink;
  GstPad* src;
  Av1Depacketizer* depacketizer;
  // The malformed count last logged, so that each power of two is logged only once.
  guint64 reported_malformed;
  // Monotonic time of the last keyframe request; 0 means none was sent yet, so the first request
  // goes out at once.
  gint64 last_request_us;
  // Presentation time of the first packet of the latest two RTP timestamps:
  // a unit closed by the next one's first packet is the older one.
  guint32 timestamp;
  GstClockTime pts;
  guint32 previous_timestamp;
  GstClockTime previous_pts;
};

struct Av1DepayClass {
  GstElementClass parent_class;
};

GstElementClass* parent_class = nullptr;

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("application/x-rtp, media=(string)video, clock-rate=(int)90000, "
                    "encoding-name=(string)AV1"));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-av1, stream-format=(string)obu-stream, alignment=(string)tu"));

Av1Depay* self_of(GstObject* parent) {
  return reinterpret_cast<Av1Depay*>(parent);
}

void request_keyframe(Av1Depay* self) {
  const gint64 now = g_get_monotonic_time();
  // Example: after a request at 1,000,000 µs, one at 1,300,000 is skipped (300,000 < 500,000) and
  // one at 1,600,000 is sent.
  if (self->last_request_us != 0 && now - self->last_request_us < KEYFRAME_REQUEST_SPACING_US)
    return;
  self->last_request_us = now;
  gst_pad_push_event(self->sink,
                     gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

void report_malformed(Av1Depay* self) {
  const guint64 count = self->depacketizer->malformed_packets();
  // Counted, and logged at 1, 2, 4, 8... so a flood cannot flood the log.
  if (count > self->reported_malformed && std::has_single_bit(count)) {
    logging::warn(TARGET, "dropped a malformed AV1 packet ({} so far)", count);
    self->reported_malformed = count;
  }
}

GstFlowReturn chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  Av1Depay* self = self_of(parent);
  std::vector<Av1TemporalUnit> units;
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  // A buffer that cannot be mapped is dropped without an error, so the stream goes on.
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }
  const guint32 timestamp = gst_rtp_buffer_get_timestamp(&rtp);
  // The pair shifts only on a new RTP timestamp, or after a reset has left pts at none. Example:
  // for timestamps 1000, 1000, 4000, the third packet moves 1000 and the first packet's PTS into
  // the previous slot.
  if (timestamp != self->timestamp || !GST_CLOCK_TIME_IS_VALID(self->pts)) {
    self->previous_timestamp = self->timestamp;
    self->previous_pts = self->pts;
    self->timestamp = timestamp;
    self->pts = GST_BUFFER_PTS(buffer);
  }
  Av1Depacketizer::Packet packet;
  packet.payload = {static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp)),
                    gst_rtp_buffer_get_payload_len(&rtp)};
  packet.sequence = gst_rtp_buffer_get_seq(&rtp);
  packet.timestamp = timestamp;
  packet.marker = gst_rtp_buffer_get_marker(&rtp);
  const auto outcome = self->depacketizer->push(packet, units);
  // The payload span points into mapped memory, so push must be done with it before the unmap.
  gst_rtp_buffer_unmap(&rtp);
  gst_buffer_unref(buffer);

  if (outcome == Av1Depacketizer::Outcome::malformed)
    report_malformed(self);
  if (self->depacketizer->waiting_for_keyframe())
    request_keyframe(self);
  for (auto& unit : units) {
    // The vector is moved to the heap and freed by the buffer's destroy callback, so the bytes are
    // not copied.
    auto* bytes = new std::vector<std::uint8_t>(std::move(unit.obus));
    GstBuffer* out = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, bytes->data(), bytes->size(), 0, bytes->size(), bytes,
        [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); });
    // A unit with any timestamp other than the current one is given the previous PTS.
    GST_BUFFER_PTS(out) = unit.timestamp == self->timestamp ? self->pts : self->previous_pts;
    if (!unit.keyframe)
      GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DELTA_UNIT);
    const GstFlowReturn flow = gst_pad_push(self->src, out);
    // At the first flow that is not OK, the rest of the units are dropped.
    if (flow != GST_FLOW_OK)
      return flow;
  }
  return GST_FLOW_OK;
}

// The partial state is discarded, while last_request_us and reported_malformed are kept.
void reset(Av1Depay* self) {
  delete self->depacketizer;
  self->depacketizer = new Av1Depacketizer();
  self->pts = GST_CLOCK_TIME_NONE;
  self->previous_pts = GST_CLOCK_TIME_NONE;
}

gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  Av1Depay* self = self_of(parent);
  switch (GST_EVENT_TYPE(event)) {
    // The upstream RTP caps are swallowed; the fixed src caps are sent instead, and the result
    // tells whether downstream accepted them.
    case GST_EVENT_CAPS: {
      gst_event_unref(event);
      GstCaps* caps = gst_static_pad_template_get_caps(&src_template);
      const gboolean set = gst_pad_push_event(self->src, gst_event_new_caps(caps));
      gst_caps_unref(caps);
      return set;
    }
    // After the reset, the flush-stop is still forwarded by the default handler.
    case GST_EVENT_FLUSH_STOP:
      reset(self);
      break;
    default:
      break;
  }
  return gst_pad_event_default(pad, parent, event);
}

void finalize(GObject* object) {
  delete reinterpret_cast<Av1Depay*>(object)->depacketizer;
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

void class_init(gpointer klass_pointer, gpointer) {
  auto* klass = static_cast<Av1DepayClass*>(klass_pointer);
  parent_class = static_cast<GstElementClass*>(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->finalize = finalize;
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &sink_template);
  gst_element_class_add_static_pad_template(element, &src_template);
  gst_element_class_set_static_metadata(element, "AV1 RTP depayloader", "Codec/Depayloader/Video",
                                        "AV1 temporal units from RTP packets", "Nevatro");
}

void instance_init(GTypeInstance* instance, gpointer) {
  auto* self = reinterpret_cast<Av1Depay*>(instance);
  self->sink = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sink, chain);
  gst_pad_set_event_function(self->sink, sink_event);
  gst_element_add_pad(GST_ELEMENT(self), self->sink);
  self->src = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_use_fixed_caps(self->src);
  gst_element_add_pad(GST_ELEMENT(self), self->src);
  // Set to null first because reset deletes the old depacketizer.
  self->depacketizer = nullptr;
  self->reported_malformed = 0;
  self->last_request_us = 0;
  reset(self);
}

}  // namespace

// Later calls return the first call's result, even from other threads.
bool register_av1_depay() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    const GType type = g_type_register_static_simple(
        GST_TYPE_ELEMENT, "NevatroAv1RtpDepay", sizeof(Av1DepayClass), class_init, sizeof(Av1Depay),
        instance_init, static_cast<GTypeFlags>(0));
    // A null plugin registers the element for this process only; rank NONE keeps autoplugging from
    // picking it.
    registered = gst_element_register(nullptr, "av1rtpdepay", GST_RANK_NONE, type);
  });
  return registered;
}

}  // namespace room::livekit

#include "platform/room/livekit/av1_decoder.hpp"

#include <dav1d/dav1d.h>
#include <gst/gst.h>
#include <gst/video/gstvideodecoder.h>
#include <gst/video/video.h>

#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/log/log.hpp"

namespace room::livekit {
namespace {

constexpr std::string_view TARGET = "livekit::media";
// One thread, the streaming thread: a 720p picture takes 1-3 ms of it, far
// within a frame's time, and each added worker cost CPU in waiting and
// handing over (a 720p30 stream: 1 thread 0.02 CPU s/s, 2 threads 0.03,
// 4 threads 0.05). One picture in flight: a picture comes out of the unit
// that carries it, never a frame later.
constexpr int THREADS = 1;
constexpr int MAX_FRAME_DELAY = 1;
// The largest picture a peer may make us allocate (8K); a larger one is a
// rejected unit.
constexpr unsigned MAX_PICTURE_PIXELS = 8192 * 4320;
// Asking upstream for a keyframe again after a rejected unit: not sooner.
constexpr GstClockTime KEYFRAME_REQUEST_SPACING = 500 * GST_MSECOND;

struct Av1Decoder {
  GstVideoDecoder parent;
  Dav1dContext* context;
  GstVideoCodecState* input_state;
  int width;
  int height;
  // Downstream reads planes through GstVideoMeta: pictures go on as they
  // are; otherwise they are copied once into a buffer of the negotiated
  // layout.
  bool video_meta;
  bool unsupported;  // the latest picture's format, warned about once
  guint64 rejected;
};

struct Av1DecoderClass {
  GstVideoDecoderClass parent_class;
};

GstVideoDecoderClass* parent_class = nullptr;

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-av1, stream-format=(string)obu-stream, alignment=(string)tu"));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw, format=(string)I420"));

Av1Decoder* self_of(GstVideoDecoder* decoder) {
  return reinterpret_cast<Av1Decoder*>(decoder);
}

std::string format_of(const Dav1dPicture& picture) {
  std::string text = std::to_string(picture.p.bpc) + "-bit ";
  switch (picture.p.layout) {
    case DAV1D_PIXEL_LAYOUT_I400:
      return text + "monochrome";
    case DAV1D_PIXEL_LAYOUT_I420:
      return text + "4:2:0";
    case DAV1D_PIXEL_LAYOUT_I422:
      return text + "4:2:2";
    case DAV1D_PIXEL_LAYOUT_I444:
      return text + "4:4:4";
  }
  return text + "of an unknown layout";
}

// `frame`: the unit that brought the error.
void reject(GstVideoDecoder* decoder, GstVideoCodecFrame* frame, int error) {
  Av1Decoder* self = self_of(decoder);
  ++self->rejected;
  // Counted, and logged at 1, 2, 4, 8... so a flood cannot flood the log.
  if (std::has_single_bit(self->rejected)) {
    logging::warn(TARGET, "dropped an AV1 unit the decoder rejected: {} ({} so far)",
                  std::strerror(-error), self->rejected);
  }
  // Later units may refer to what this one should have decoded: nothing
  // goes on until a keyframe, which is asked for.
  gst_video_decoder_request_sync_point(decoder, frame,
                                       GST_VIDEO_DECODER_REQUEST_SYNC_POINT_DISCARD_INPUT);
}

gboolean start(GstVideoDecoder* decoder) {
  Av1Decoder* self = self_of(decoder);
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.n_threads = THREADS;
  settings.max_frame_delay = MAX_FRAME_DELAY;
  // One picture per unit: the top spatial layer only.
  settings.all_layers = 0;
  settings.frame_size_limit = MAX_PICTURE_PIXELS;
  // Its messages would go to stderr; rejected units are counted instead.
  settings.logger.callback = nullptr;
  const int opened = dav1d_open(&self->context, &settings);
  if (opened < 0) {
    GST_ELEMENT_ERROR(decoder, LIBRARY, INIT, ("cannot start the AV1 decoder"),
                      ("dav1d_open: %s", std::strerror(-opened)));
    return FALSE;
  }
  self->width = 0;
  self->height = 0;
  self->unsupported = false;
  self->rejected = 0;
  return TRUE;
}

gboolean stop(GstVideoDecoder* decoder) {
  Av1Decoder* self = self_of(decoder);
  if (self->context != nullptr)
    dav1d_close(&self->context);
  if (self->input_state != nullptr) {
    gst_video_codec_state_unref(self->input_state);
    self->input_state = nullptr;
  }
  return TRUE;
}

gboolean set_format(GstVideoDecoder* decoder, GstVideoCodecState* state) {
  Av1Decoder* self = self_of(decoder);
  if (self->input_state != nullptr)
    gst_video_codec_state_unref(self->input_state);
  self->input_state = gst_video_codec_state_ref(state);
  return TRUE;
}

gboolean flush(GstVideoDecoder* decoder) {
  dav1d_flush(self_of(decoder)->context);
  return TRUE;
}

gboolean decide_allocation(GstVideoDecoder* decoder, GstQuery* query) {
  self_of(decoder)->video_meta =
      gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr) != FALSE;
  return parent_class->decide_allocation(decoder, query);
}

using PictureRef = std::shared_ptr<Dav1dPicture>;

// Each plane's memory holds a reference to the picture, so the buffer's
// memories may outlive one another.
GstMemory* wrap_plane(const PictureRef& picture, int plane, gsize size) {
  return gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, picture->data[plane], size, 0, size,
                                new PictureRef(picture),
                                [](gpointer data) { delete static_cast<PictureRef*>(data); });
}

// Takes over `taken`'s reference.
GstBuffer* wrap_picture(Dav1dPicture& taken) {
  const PictureRef picture(new Dav1dPicture(taken), [](Dav1dPicture* held) {
    dav1d_picture_unref(held);
    delete held;
  });
  taken = Dav1dPicture{};
  const auto luma_stride = static_cast<gsize>(picture->stride[0]);
  const auto chroma_stride = static_cast<gsize>(picture->stride[1]);
  const auto luma_size = luma_stride * static_cast<gsize>(picture->p.h);
  const auto chroma_size = chroma_stride * static_cast<gsize>((picture->p.h + 1) / 2);
  GstBuffer* buffer = gst_buffer_new();
  gst_buffer_append_memory(buffer, wrap_plane(picture, 0, luma_size));
  gst_buffer_append_memory(buffer, wrap_plane(picture, 1, chroma_size));
  gst_buffer_append_memory(buffer, wrap_plane(picture, 2, chroma_size));
  gsize offsets[GST_VIDEO_MAX_PLANES] = {0, luma_size, luma_size + chroma_size};
  gint strides[GST_VIDEO_MAX_PLANES] = {static_cast<gint>(luma_stride),
                                        static_cast<gint>(chroma_stride),
                                        static_cast<gint>(chroma_stride)};
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420,
                                 static_cast<guint>(picture->p.w), static_cast<guint>(picture->p.h),
                                 3, offsets, strides);
  return buffer;
}

GstFlowReturn copy_picture(GstVideoDecoder* decoder, GstVideoCodecFrame* frame,
                           const Dav1dPicture& picture) {
  const GstFlowReturn allocated = gst_video_decoder_allocate_output_frame(decoder, frame);
  if (allocated != GST_FLOW_OK)
    return allocated;
  GstVideoCodecState* state = gst_video_decoder_get_output_state(decoder);
  GstVideoFrame out;
  const bool mapped = gst_video_frame_map(&out, &state->info, frame->output_buffer, GST_MAP_WRITE);
  gst_video_codec_state_unref(state);
  if (!mapped)
    return GST_FLOW_ERROR;
  for (int plane = 0; plane < 3; ++plane) {
    const auto* from = static_cast<const guint8*>(picture.data[plane]);
    const ptrdiff_t from_stride = picture.stride[plane == 0 ? 0 : 1];
    auto* to = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&out, plane));
    const gint to_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&out, plane);
    const auto row = static_cast<std::size_t>(GST_VIDEO_FRAME_COMP_WIDTH(&out, plane));
    for (gint y = 0; y < GST_VIDEO_FRAME_COMP_HEIGHT(&out, plane); ++y)
      std::memcpy(to + y * to_stride, from + y * from_stride, row);
  }
  gst_video_frame_unmap(&out);
  return GST_FLOW_OK;
}

// Takes the decoder's reference to `frame`, whatever comes of it; may take
// over `picture`'s.
GstFlowReturn output(GstVideoDecoder* decoder, GstVideoCodecFrame* frame, Dav1dPicture& picture) {
  Av1Decoder* self = self_of(decoder);
  const bool unsupported = picture.p.bpc != 8 || picture.p.layout != DAV1D_PIXEL_LAYOUT_I420;
  if (unsupported && !self->unsupported) {
    logging::warn(TARGET,
                  "the persona's AV1 video is {} and only 8-bit 4:2:0 is shown: "
                  "the camera keeps its placeholder",
                  format_of(picture));
  }
  self->unsupported = unsupported;
  if (unsupported)
    return gst_video_decoder_drop_frame(decoder, frame);

  if (picture.p.w != self->width || picture.p.h != self->height ||
      !gst_pad_has_current_caps(GST_VIDEO_DECODER_SRC_PAD(decoder))) {
    GstVideoCodecState* state = gst_video_decoder_set_output_state(
        decoder, GST_VIDEO_FORMAT_I420, static_cast<guint>(picture.p.w),
        static_cast<guint>(picture.p.h), self->input_state);
    gst_video_codec_state_unref(state);
    if (!gst_video_decoder_negotiate(decoder)) {
      gst_video_decoder_drop_frame(decoder, frame);
      return GST_FLOW_NOT_NEGOTIATED;
    }
    self->width = picture.p.w;
    self->height = picture.p.h;
  }
  if (self->video_meta) {
    frame->output_buffer = wrap_picture(picture);
  } else if (const GstFlowReturn copied = copy_picture(decoder, frame, picture);
             copied != GST_FLOW_OK) {
    gst_video_decoder_drop_frame(decoder, frame);
    return copied;
  }
  return gst_video_decoder_finish_frame(decoder, frame);
}

// Hands on every picture dav1d has ready. Pictures carry the number of the
// frame whose unit they came from. A decoding error (dav1d may report one
// here rather than where the unit went in) is left in `error`.
GstFlowReturn output_pictures(GstVideoDecoder* decoder, int& error) {
  Av1Decoder* self = self_of(decoder);
  for (;;) {
    Dav1dPicture picture{};
    const int got = dav1d_get_picture(self->context, &picture);
    if (got == DAV1D_ERR(EAGAIN))
      return GST_FLOW_OK;
    if (got < 0) {
      error = got;
      return GST_FLOW_OK;
    }
    GstVideoCodecFrame* frame =
        gst_video_decoder_get_frame(decoder, static_cast<int>(picture.m.timestamp));
    GstFlowReturn flow = GST_FLOW_OK;
    if (frame != nullptr)
      flow = output(decoder, frame, picture);
    dav1d_picture_unref(&picture);
    if (flow != GST_FLOW_OK)
      return flow;
  }
}

GstFlowReturn handle_frame(GstVideoDecoder* decoder, GstVideoCodecFrame* frame) {
  Av1Decoder* self = self_of(decoder);
  const guint32 number = frame->system_frame_number;
  GstBuffer* input = gst_buffer_ref(frame->input_buffer);
  auto* map = new GstMapInfo;
  if (!gst_buffer_map(input, map, GST_MAP_READ)) {
    delete map;
    gst_buffer_unref(input);
    return gst_video_decoder_drop_frame(decoder, frame);
  }
  // dav1d reads the unit in place, and lets it go when it is done with it.
  struct Held {
    GstBuffer* buffer;
    GstMapInfo* map;
  };
  const auto release = [](const uint8_t*, void* cookie) {
    auto* unit = static_cast<Held*>(cookie);
    gst_buffer_unmap(unit->buffer, unit->map);
    gst_buffer_unref(unit->buffer);
    delete unit->map;
    delete unit;
  };
  auto* held = new Held{input, map};
  Dav1dData data{};
  int error = dav1d_data_wrap(&data, map->data, map->size, release, held);
  if (error < 0) {
    release(nullptr, held);
    return gst_video_decoder_drop_frame(decoder, frame);
  }
  data.m.timestamp = number;

  GstFlowReturn flow = GST_FLOW_OK;
  // EAGAIN: a picture must be taken out before the rest goes in. With one
  // picture in flight, a second EAGAIN in a row would mean no progress.
  for (int attempt = 0; data.sz > 0 && error == 0 && flow == GST_FLOW_OK; ++attempt) {
    const int sent = dav1d_send_data(self->context, &data);
    if (sent < 0 && (sent != DAV1D_ERR(EAGAIN) || attempt > 0))
      error = sent;
    flow = output_pictures(decoder, error);
  }
  if (data.sz > 0)
    dav1d_data_unref(&data);

  // The error may come after the unit's picture, from OBUs behind it.
  if (error < 0)
    reject(decoder, frame, error);
  // A unit that showed no picture (or was rejected) is let go here; one
  // that did was finished by its picture.
  if (GstVideoCodecFrame* pending =
          gst_video_decoder_get_frame(decoder, static_cast<int>(number))) {
    if (error < 0) {
      gst_video_decoder_drop_frame(decoder, pending);
    } else {
      gst_video_decoder_release_frame(decoder, pending);
    }
  }
  gst_video_codec_frame_unref(frame);
  return flow;
}

GstFlowReturn drain(GstVideoDecoder* decoder) {
  int error = 0;
  return output_pictures(decoder, error);
}

void class_init(gpointer klass_pointer, gpointer) {
  auto* klass = static_cast<Av1DecoderClass*>(klass_pointer);
  parent_class = static_cast<GstVideoDecoderClass*>(g_type_class_peek_parent(klass));
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &sink_template);
  gst_element_class_add_static_pad_template(element, &src_template);
  gst_element_class_set_static_metadata(element, "AV1 decoder", "Codec/Decoder/Video",
                                        "AV1 temporal units to I420 pictures with dav1d",
                                        "Nevatro");
  GstVideoDecoderClass* video = GST_VIDEO_DECODER_CLASS(klass);
  video->start = start;
  video->stop = stop;
  video->set_format = set_format;
  video->flush = flush;
  video->decide_allocation = decide_allocation;
  video->handle_frame = handle_frame;
  video->drain = drain;
  video->finish = drain;
}

void instance_init(GTypeInstance* instance, gpointer) {
  auto* self = reinterpret_cast<Av1Decoder*>(instance);
  self->context = nullptr;
  self->input_state = nullptr;
  self->video_meta = false;
  auto* decoder = GST_VIDEO_DECODER(self);
  gst_video_decoder_set_packetized(decoder, TRUE);
  g_object_set(decoder, "min-force-key-unit-interval", KEYFRAME_REQUEST_SPACING, nullptr);
}

}  // namespace

bool register_av1_decoder() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    const GType type = g_type_register_static_simple(
        GST_TYPE_VIDEO_DECODER, "NevatroAv1Decoder", sizeof(Av1DecoderClass), class_init,
        sizeof(Av1Decoder), instance_init, static_cast<GTypeFlags>(0));
    registered = gst_element_register(nullptr, AV1_DECODER, GST_RANK_NONE, type);
  });
  return registered;
}

}  // namespace room::livekit

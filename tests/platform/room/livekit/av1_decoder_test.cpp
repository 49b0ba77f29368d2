// Our AV1 decoder element against units libaom encodes here: the pictures
// are libaom's decoder's, bit for bit, whether handed on in place or copied;
// a unit the decoder rejects is dropped, counted and answered by a keyframe
// request, and nothing shows until that keyframe; other formats than 8-bit
// 4:2:0 never show.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/room/livekit/av1_decoder.hpp"

namespace {

using room::livekit::AV1_DECODER;

// One encoded temporal unit as the appsink delivered it; keyframe is true when the buffer lacked
// the DELTA_UNIT flag.
struct Unit {
  std::vector<std::uint8_t> bytes;
  bool keyframe = false;
};

// Planes with their rows packed, by picture number (its PTS in frames).
using Pictures = std::map<int, std::vector<std::uint8_t>>;

// One frame at 30 fps in GStreamer time; dividing a PTS by it gives the picture number, e.g. a PTS
// of 10*FRAME gives picture 10.
constexpr GstClockTime FRAME = GST_SECOND / 30;

// A parse error fails the current test, but whatever pointer the parser returned is still handed
// back.
GstElement* launch(const std::string& description) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error)
    g_error_free(error);
  return pipeline;
}

std::vector<Unit> encode(const std::string& format, int frames) {
  // Encodes SMPTE test pictures at 100x60 and 30 fps in the given raw format. keyframe-max-dist=10
  // keeps keyframes no more than 10 units apart, which the damage cases depend on. The caps after
  // av1parse make every output buffer a whole temporal unit of OBUs.
  GstElement* pipeline = launch(
      "videotestsrc pattern=smpte num-buffers=" + std::to_string(frames) +
      " ! video/x-raw,format=" + format +
      ",width=100,height=60,framerate=30/1 ! av1enc usage-profile=realtime cpu-used=9 "
      "keyframe-max-dist=10 ! av1parse ! video/x-av1,stream-format=obu-stream,alignment=tu ! "
      "appsink name=out sync=false");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<Unit> units;
  // pull_sample returns null at end of stream, so the loop collects every encoded unit.
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    // The bytes are copied out before the buffer is unmapped and the sample released.
    units.push_back({{map.data, map.data + map.size},
                     !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)});
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  return units;
}

// Answering the sink's allocation query with GstVideoMeta tells the upstream decoder that the sink
// reads planes through their own strides and offsets, so the decoder may hand on its buffers
// without repacking them.
GstPadProbeReturn offer_video_meta(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (query != nullptr && GST_QUERY_TYPE(query) == GST_QUERY_ALLOCATION)
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  return GST_PAD_PROBE_OK;
}

struct Decoded {
  Pictures pictures;
  // Counts force-key-unit events that reach appsrc travelling upstream, i.e. the decoder's
  // keyframe requests.
  int keyframe_requests = 0;
};

// `decoder` decodes `units` (unit i at picture time i); `video_meta`: the
// sink reads planes through video meta, as the program's frame stream does.
Decoded decode(const std::string& decoder, const std::vector<Unit>& units, bool video_meta) {
  // Time format and fixed caps make each pushed buffer one time-stamped AV1 temporal unit.
  GstElement* pipeline = launch(
      "appsrc name=in format=time caps=video/x-av1,stream-format=obu-stream,alignment=tu ! " +
      decoder + " ! appsink name=out sync=false");
  GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  Decoded decoded;
  GstPad* in_pad = gst_element_get_static_pad(in, "src");
  // The probe sees upstream events at the source pad; decoded stays valid because the pipeline is
  // stopped and released before decode returns.
  gst_pad_add_probe(
      in_pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info)))
          ++static_cast<Decoded*>(data)->keyframe_requests;
        return GST_PAD_PROBE_OK;
      },
      &decoded, nullptr);
  gst_object_unref(in_pad);
  // Without this probe the sink never offers video meta; that is the case the tests call copied.
  if (video_meta) {
    GstPad* sink = gst_element_get_static_pad(out, "sink");
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, offer_video_meta, nullptr,
                      nullptr);
    gst_object_unref(sink);
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (std::size_t i = 0; i < units.size(); ++i) {
    GstBuffer* buffer = gst_buffer_new_memdup(units[i].bytes.data(), units[i].bytes.size());
    // Unit i gets PTS i*FRAME, so each output picture maps back to its unit number, and
    // non-keyframes carry DELTA_UNIT as the encoder marked them.
    GST_BUFFER_PTS(buffer) = i * FRAME;
    if (!units[i].keyframe)
      GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_app_src_push_buffer(GST_APP_SRC(in), buffer);
  }
  // End of stream follows the last push, so the drain loop below ends once the sink reports EOS.
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
    GstVideoInfo info;
    gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
    // Every picture, from either decoder, must arrive as I420.
    EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_I420);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    // Video meta may be present only if it was offered: with video_meta false it must be absent,
    // and with true either outcome passes.
    EXPECT_EQ(gst_buffer_get_video_meta(buffer) != nullptr && video_meta,
              gst_buffer_get_video_meta(buffer) != nullptr);
    GstVideoFrame frame;
    EXPECT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ));
    std::vector<std::uint8_t> planes;
    // The three planes are packed row by row without stride padding, so pictures compare equal
    // whatever row layout each decoder uses; e.g. the 100x60 luma plane gives 6000 bytes and each
    // 50x30 chroma plane gives 1500.
    for (guint p = 0; p < 3; ++p) {
      const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
      for (int y = 0; y < GST_VIDEO_FRAME_COMP_HEIGHT(&frame, p); ++y) {
        const auto* row = data + y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
        planes.insert(planes.end(), row, row + GST_VIDEO_FRAME_COMP_WIDTH(&frame, p));
      }
    }
    gst_video_frame_unmap(&frame);
    // Keying by PTS in frames means a dropped picture leaves a gap in the map instead of shifting
    // the pictures after it.
    decoded.pictures[static_cast<int>(GST_BUFFER_PTS(buffer) / FRAME)] = std::move(planes);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(in);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  return decoded;
}

class Av1Decoder : public ::testing::Test {
 protected:
  // Runs once for the suite: registers the element named by AV1_DECODER and encodes 30 I420 units,
  // which every test shares through units().
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(room::livekit::register_av1_decoder());
    units_ = new std::vector<Unit>(encode("I420", 30));
  }
  static void TearDownTestSuite() { delete units_; }
  static const std::vector<Unit>& units() { return *units_; }

 private:
  static std::vector<Unit>* units_;
};

std::vector<Unit>* Av1Decoder::units_ = nullptr;

TEST_F(Av1Decoder, PicturesAreLibaomsBitForBitInPlaceOrCopied) {
  ASSERT_EQ(units().size(), 30u);
  // libaom's av1dec decodes the same units to give the reference, and all 30 pictures must come
  // out.
  const Pictures libaom = decode("av1dec", units(), true).pictures;
  ASSERT_EQ(libaom.size(), 30u);
  for (const bool video_meta : {true, false}) {
    SCOPED_TRACE(video_meta ? "in place" : "copied");
    // With and without video meta, the element's pictures must equal the reference byte for byte
    // at every picture number.
    EXPECT_EQ(decode(AV1_DECODER, units(), video_meta).pictures, libaom);
  }
}

TEST_F(Av1Decoder, ARejectedUnitIsCountedAndNothingShowsUntilTheNextKeyframe) {
  const Pictures clean = decode(AV1_DECODER, units(), true).pictures;
  // The cases rely on units 10 and 20 being keyframes, which this checks first.
  ASSERT_EQ(units()[10].keyframe && units()[20].keyframe, true);
  // Pictures first_hidden up to next_keyframe must not show.
  struct Case {
    const char* name;
    std::size_t unit;
    void (*damage)(std::vector<std::uint8_t>&);
    // first_hidden can come after the damaged unit when the damage leaves that unit's picture
    // whole, as with the trailing OBU on unit 5, whose picture still shows.
    int first_hidden;
    int next_keyframe;
  };
  // Cutting keyframe 10 hides everything up to keyframe 20, because units 11 to 19 depend on it.
  const Case cases[] = {
      // Behind the temporal delimiter, the frame OBU made a tile group.
      {"tile group without a frame header", 3, [](auto& b) { b.at(2) = 0x22; }, 3, 10},
      {"delta unit cut short", 4, [](auto& b) { b.resize(b.size() / 2); }, 4, 10},
      {"keyframe cut short", 10, [](auto& b) { b.resize(b.size() / 2); }, 10, 20},
      // A frame OBU whose size runs past the end, behind a whole picture.
      {"trailing OBU past the end", 5,
       [](auto& b) {
         b.insert(b.end(), {0x32, 0x7f});
       },
       6, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy of the shared units.
    std::vector<Unit> damaged = units();
    c.damage(damaged[c.unit].bytes);
    logging::Capture log("livekit::media=warn");
    const Decoded decoded = decode(AV1_DECODER, damaged, true);
    // The rejection is logged exactly once, with a running count of 1, so one damaged unit yields
    // exactly one drop.
    EXPECT_EQ(log.count("dropped an AV1 unit the decoder rejected: Invalid argument (1 so far)"),
              1u);
    // At least one keyframe request must reach the source after the rejection.
    EXPECT_GE(decoded.keyframe_requests, 1);
    for (int i = 0; i < 30; ++i) {
      // Pictures outside the hidden range must be present and equal to the undamaged decode, and
      // those inside must be absent; e.g. for the cut-short delta unit, pictures 0 to 3 and 10 to
      // 29 show while 4 to 9 do not.
      const bool shown = i < c.first_hidden || i >= c.next_keyframe;
      ASSERT_EQ(decoded.pictures.contains(i), shown) << "picture " << i;
      if (shown) {
        EXPECT_EQ(decoded.pictures.at(i), clean.at(i)) << "picture " << i;
      }
    }
  }
}

TEST_F(Av1Decoder, OnlyEightBit420IsShown) {
  // A 4:4:4 stream, then a 4:2:0 one from its keyframe on.
  std::vector<Unit> mixed = encode("Y444", 5);
  // The first five I420 units, starting with their keyframe, are appended as pictures 5 to 9.
  mixed.insert(mixed.end(), units().begin(), units().begin() + 5);
  logging::Capture log("livekit::media=warn");
  const Decoded decoded = decode(AV1_DECODER, mixed, true);
  // The 4:4:4 part yields exactly one warning and no pictures; only the appended 4:2:0 pictures 5
  // to 9 come out.
  EXPECT_EQ(log.messages("livekit::media"),
            std::vector<std::string>{"the persona's AV1 video is 8-bit 4:4:4 and only 8-bit 4:2:0 "
                                     "is shown: the camera keeps its placeholder"});
  std::vector<int> shown;
  for (const auto& [number, planes] : decoded.pictures)
    shown.push_back(number);
  EXPECT_EQ(shown, (std::vector<int>{5, 6, 7, 8, 9}));
}

}  // namespace

#include "platform/room/livekit/codecs.hpp"

#include <cstdlib>
#include <set>

#include "platform/room/livekit/av1_decoder.hpp"

namespace room::livekit {
namespace {

bool decodable(const std::string& encoding) {
  return encoding == "VP8" || encoding == "VP9" || encoding == "H264" || encoding == "AV1" ||
         encoding == "OPUS";
}

// The bandwidth feedback we give: transport-wide sequence numbers, which the
// receiving RTP session answers with transport-cc feedback.
constexpr const char* TRANSPORT_CC_URI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

std::shared_ptr<GstCaps> adopt(GstCaps* caps) {
  return {caps, gst_caps_unref};
}

// The offer's transport-cc extension of `media` (as a caps field, the form
// in which webrtcbin writes it into the answer), if offered.
void add_transport_cc(const GstSDPMedia& media, GstStructure* format) {
  for (guint a = 0; a < gst_sdp_media_attributes_len(&media); ++a) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(&media, a);
    if (g_strcmp0(attribute->key, "extmap") != 0 || attribute->value == nullptr)
      continue;
    char* uri = nullptr;
    const long id = std::strtol(attribute->value, &uri, 10);
    while (uri != nullptr && (*uri == ' ' || *uri == '\t'))
      ++uri;
    if (id > 0 && uri != nullptr && g_str_has_prefix(uri, TRANSPORT_CC_URI)) {
      const std::string field = "extmap-" + std::to_string(id);
      gst_structure_set(format, field.c_str(), G_TYPE_STRING, TRANSPORT_CC_URI, nullptr);
    }
  }
}

MlineCodecs codecs_of_media(const GstSDPMedia& media) {
  MlineCodecs result;
  const std::string kind = gst_sdp_media_get_media(&media) ? gst_sdp_media_get_media(&media) : "";
  if (kind != "video" && kind != "audio")
    return result;
  result.video = kind == "video";
  std::set<int> kept;
  std::vector<std::shared_ptr<GstCaps>> rtx;
  GstCaps* preferences = gst_caps_new_empty();
  for (guint f = 0; f < gst_sdp_media_formats_len(&media); ++f) {
    const int pt = std::atoi(gst_sdp_media_get_format(&media, f));
    GstCaps* caps = gst_sdp_media_get_caps_from_media(&media, pt);
    if (caps == nullptr)
      continue;
    GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_set_name(s, "application/x-rtp");
    add_transport_cc(media, s);
    const char* name = gst_structure_get_string(s, "encoding-name");
    const std::string encoding = name ? name : "";
    if (decodable(encoding)) {
      kept.insert(pt);
      gst_caps_append(preferences, caps);
    } else if (encoding == "RTX") {
      rtx.push_back(adopt(caps));
    } else {
      gst_caps_unref(caps);
    }
  }
  for (const auto& caps : rtx) {
    const char* apt = gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "apt");
    if (apt != nullptr && kept.contains(std::atoi(apt)))
      gst_caps_append(preferences, gst_caps_copy(caps.get()));
  }
  if (gst_caps_is_empty(preferences)) {
    gst_caps_unref(preferences);
  } else {
    result.preferences = adopt(preferences);
  }
  return result;
}

}  // namespace

std::string video_decoder_for(const std::string& encoding) {
  // Depayloaders request a keyframe after a lost packet and drop what cannot
  // decode cleanly until it comes; decoders drop pictures they know are
  // damaged (a stream that started without its keyframe) and ask again.
  constexpr const char* DEPAY = " request-keyframe=true wait-for-keyframe=true";
  constexpr const char* VPX = " discard-corrupted-frames=true automatic-request-sync-points=true";
  if (encoding == "VP8")
    return std::string("rtpvp8depay") + DEPAY + " ! vp8dec" + VPX;
  if (encoding == "VP9")
    return std::string("rtpvp9depay") + DEPAY + " ! vp9dec" + VPX;
  if (encoding == "H264") {
    return std::string("rtph264depay") + DEPAY +
           " ! h264parse ! avdec_h264 output-corrupt=false automatic-request-sync-points=true";
  }
  if (encoding == "AV1") {
    // Our depayloader waits for a keyframe and asks for one by itself; it
    // hands on whole units, as our decoder takes them.
    return std::string("av1rtpdepay ! ") + AV1_DECODER;
  }
  return {};
}

std::vector<MlineCodecs> codecs_of_offer(const GstSDPMessage& offer) {
  std::vector<MlineCodecs> result;
  for (guint m = 0; m < gst_sdp_message_medias_len(&offer); ++m)
    result.push_back(codecs_of_media(*gst_sdp_message_get_media(&offer, m)));
  return result;
}

}  // namespace room::livekit

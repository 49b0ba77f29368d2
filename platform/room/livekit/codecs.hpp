// The codecs this client decodes, and what its answer accepts of each m-line
// of an offer: the decodable formats only (in the offer's order), their
// retransmission formats, and the offer's feedback and header extensions.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <memory>
#include <string>
#include <vector>

namespace room::livekit {

// The elements (a gst-launch description) that take RTP of `encoding`
// (webrtcbin's name: "VP8", "H264"...) to raw video; empty when we cannot
// decode it. After a loss that retransmission did not repair, the chain asks
// for a keyframe and shows nothing until it has one.
std::string video_decoder_for(const std::string& encoding);

struct MlineCodecs {
  bool video = false;
  // What the answer may take: webrtcbin's codec preferences. Null when
  // nothing of the m-line is decodable (it is left to webrtcbin).
  std::shared_ptr<GstCaps> preferences;
};

// One entry per m-line of `offer`.
std::vector<MlineCodecs> codecs_of_offer(const GstSDPMessage& offer);

}  // namespace room::livekit

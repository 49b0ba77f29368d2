// A GStreamer element, "av1rtpdepay": AV1 RTP in, whole temporal units out
// (video/x-av1, obu-stream, aligned to temporal units). Debian 12's GStreamer
// has no AV1 depayloader. Malformed packets are dropped with a counted
// warning; after a loss it asks upstream for a keyframe and passes nothing
// on until one comes.
#pragma once

#include <gst/gst.h>

namespace room::livekit {

// Registers the element with GStreamer (once; gst_init must have run).
bool register_av1_depay();

// The name the AV1 decoder element has in its chain, and what is put on its
// output: pictures other than 8-bit 4:2:0 (10-bit, 4:4:4...) are dropped
// with one warning, so the camera keeps its placeholder rather than
// showing a conversion we do not support.
inline constexpr const char* AV1_DECODER_NAME = "av1decoder";
void drop_unsupported_av1_pictures(GstElement* decoder);

}  // namespace room::livekit

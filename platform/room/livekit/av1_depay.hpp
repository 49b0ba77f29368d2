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

}  // namespace room::livekit

// A GStreamer element over libdav1d: whole AV1 temporal units in
// (obu-stream, as our depayloader hands them on), I420 pictures out. Debian
// 12's GStreamer has no element for dav1d, which decodes our streams at less
// than half the CPU of libaom's. Only 8-bit 4:2:0 pictures go on: anything
// else is dropped with one warning, so the camera keeps its placeholder
// rather than showing garbage. A unit the decoder rejects is a counted drop
// and a keyframe request.
#pragma once

namespace room::livekit {

inline constexpr const char* AV1_DECODER = "nevatroav1dec";

// Registers the element with GStreamer (once; gst_init must have run).
bool register_av1_decoder();

}  // namespace room::livekit

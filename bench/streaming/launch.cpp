// bench_streaming_launch [-q] <pipeline description...>: runs it to its end,
// as gst-launch-1.0 -q does, with our AV1 elements registered.
#include <gst/gst.h>

#include <cstdio>
#include <string>

#include "platform/room/livekit/av1_decoder.hpp"
#include "platform/room/livekit/av1_depay.hpp"

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  // The AV1 elements are registered after gst_init so the description can name them; a failed
  // registration also exits with 2 and the usage text.
  if (argc < 2 || !room::livekit::register_av1_depay() || !room::livekit::register_av1_decoder()) {
    std::fprintf(stderr, "usage: bench_streaming_launch <pipeline description>\n");
    return 2;
  }
  std::string description;
  // Every "-q" is dropped wherever it stands, and the rest is joined with single spaces: "-q
  // videotestsrc ! fakesink" becomes "videotestsrc ! fakesink".
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "-q")
      description += std::string(description.empty() ? "" : " ") + argv[i];
  }
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  // gst_parse_launch can return a pipeline and still set an error; either case counts as a failure
  // here.
  if (pipeline == nullptr || error != nullptr) {
    std::fprintf(stderr, "bench_streaming_launch: %s\n", error ? error->message : "no pipeline");
    return 1;
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  // Blocks with no timeout until an end of stream or an error; all other messages are passed over.
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  int status = 0;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* failure = nullptr;
    gst_message_parse_error(message, &failure, nullptr);
    std::fprintf(stderr, "bench_streaming_launch: %s\n", failure ? failure->message : "error");
    if (failure)
      g_error_free(failure);
    status = 1;
  }
  gst_message_unref(message);
  gst_object_unref(bus);
  // The pipeline is taken to NULL before the last reference is dropped, so its elements release
  // what they hold.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return status;
}

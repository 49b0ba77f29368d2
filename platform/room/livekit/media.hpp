// The subscriber peer connection on webrtcbin: answers the server's offers,
// trickles candidates, and decodes every incoming track (video to I420).
// Its callbacks come on GStreamer's threads; each is handed to `post`, which
// runs it on the signalling thread. Everything else is called from there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/room/room.hpp"

namespace room::livekit {

// Starts GStreamer (its registry, built on a first run) and loads the
// plugins a subscriber and its decoders use, once per process. Blocking.
void prepare_media();

// The decoded frames of one incoming video track, fanned out to its open
// streams. Pushed from a decoder thread; never blocks it.
class FrameFeed {
 public:
  std::shared_ptr<FrameQueue> add();
  void remove(const FrameQueue* queue);
  // Detaches every open stream (they get no further frames).
  void clear();
  void push(const VideoFrame& frame);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FrameQueue>> queues_;
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

class Subscriber {
 public:
  struct Callbacks {
    // Runs `work` on the signalling thread (thread-safe).
    std::function<void(std::function<void()> work)> post;
    // The rest are called on the signalling thread.
    std::function<void(std::string sdp)> answer_ready;
    std::function<void(std::string error)> negotiation_failed;
    std::function<void(std::string candidate, std::uint32_t mline)> local_candidate;
    // A remote track started: its mid and kind; `feed` only for video.
    std::function<void(std::string mid, TrackKind kind, std::shared_ptr<FrameFeed> feed)> track;
    std::function<void(bool connected, bool failed)> connection_state;
  };

  // `loopback_only`: gather candidates on 127.0.0.1 only (a server on this
  // machine); otherwise on every interface, with the server's ICE servers.
  static std::expected<std::unique_ptr<Subscriber>, std::string> create(
      Callbacks callbacks, bool loopback_only, const std::vector<IceServer>& ice_servers);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Sets the offer and answers it (answer_ready or negotiation_failed).
  void answer(std::string offer_sdp);
  void add_remote_candidate(const std::string& candidate, const std::string& mid,
                            std::uint32_t mline);
  // The video that arrives on `mid` from now on goes to `feed`.
  void use_feed(const std::string& mid, std::shared_ptr<FrameFeed> feed);

  struct Impl;

 private:
  explicit Subscriber(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace room::livekit

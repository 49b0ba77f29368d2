// The media-room client for LiveKit rooms: signalling over a WebSocket,
// media on one subscriber peer connection, video decoded to I420.
#pragma once

#include <chrono>
#include <memory>

#include "platform/room/room.hpp"

namespace room {

struct LivekitOptions {
  // A join that has not finished (join response, first offer answered, media
  // connected) within this time fails.
  std::chrono::milliseconds join_timeout{std::chrono::seconds(15)};
};

std::shared_ptr<Client> make_livekit_client(LivekitOptions options = {});

}  // namespace room

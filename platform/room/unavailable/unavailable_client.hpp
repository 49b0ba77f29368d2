// The room client of a build without a media-room implementation: every join
// fails, so the camera reports the error and the rest of the program runs.
#pragma once

#include <memory>

#include "platform/room/room.hpp"

namespace room {

std::shared_ptr<Client> make_unavailable_client();

}  // namespace room

#pragma once

namespace room::livekit {

// Reported to the server as the client's version.
inline constexpr const char* CLIENT_VERSION = "1.0.2";

}  // namespace room::livekit

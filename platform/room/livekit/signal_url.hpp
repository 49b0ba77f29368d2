// Where the signalling connection goes: the address as the web app gives it
// (ws://, wss://, or http:// and https:// taken as those two; with or without
// a path) turned into the /rtc address and its /rtc/validate sibling.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace room::livekit {

inline constexpr int PROTOCOL_VERSION = 17;

struct SignalUrls {
  std::string rtc;        // ws(s)://host[:port][/path]/rtc?...
  std::string validate;   // http(s)://host[:port][/path]/rtc/validate?...
  std::string host;       // for texts: host[:port] (clipped), never the query
  bool loopback = false;  // the host is this machine's loopback
};

// Resuming the session of participant `sid` on a new socket; `reason` is the
// protocol's reconnect reason (1: signalling lost, 3: media lost).
struct Resume {
  std::string sid;
  int reason = 1;
};

std::expected<SignalUrls, std::string> signal_urls(std::string_view address, std::string_view token,
                                                   bool auto_subscribe,
                                                   const std::optional<Resume>& resume = {});

}  // namespace room::livekit

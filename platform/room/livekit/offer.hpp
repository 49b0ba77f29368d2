// What a subscriber offer says about its media sections: which mid carries
// which track of which participant, and in which direction.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace room::livekit {

struct OfferedMedia {
  std::size_t index = 0;  // m-line index
  std::string kind;       // "video", "audio", "application"
  std::string mid;
  std::string direction;  // "sendonly", "sendrecv", "recvonly", "inactive"
  std::string track_sid;  // empty when the section carries no track
  std::string participant_sid;

  bool sending() const { return direction == "sendonly" || direction == "sendrecv"; }
};

// The server's `mid_to_track_id` comes first, then the msid's stream part
// after '|' when it names a track, then the msid's track id. A rejected
// section (port 0) counts as inactive.
std::vector<OfferedMedia> parse_offer(std::string_view sdp,
                                      const std::map<std::string, std::string>& mid_to_track_id);

// The mid of m-line `index` of `sdp`; empty when there is none.
std::string mid_of_line(std::string_view sdp, std::size_t index);

}  // namespace room::livekit

/*
 * Splits an SDP offer into lines and walks them once, building one OfferedMedia per m-line and
 * keeping, per section, the first msid it finds, from either an a=msid line or the msid attribute
 * of an a=ssrc line. Direction attributes before the first m-line set a session default that any
 * section without its own direction inherits. A second pass fills participant and track sids, only
 * for sections that send. mid_of_line runs the same parse with an empty map and picks one section
 * by position.
 */
#include "platform/room/livekit/offer.hpp"

#include <optional>

namespace room::livekit {
namespace {

// Accepts both "\n" and "\r\n" endings; a final newline adds no empty line because the loop stops
// once nothing is left, though blank lines inside the text become empty entries.
std::vector<std::string_view> lines_of(std::string_view sdp) {
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos)
      break;
    sdp.remove_prefix(end + 1);
  }
  return lines;
}

// Zero-based, skipping runs of spaces; empty when there are too few words. For example,
// word("video 0 UDP", 1) drops "video", strips the space and returns "0".
std::string_view word(std::string_view text, std::size_t n) {
  for (std::size_t i = 0;; ++i) {
    while (!text.empty() && text.front() == ' ')
      text.remove_prefix(1);
    const auto end = text.find(' ');
    if (i == n)
      return text.substr(0, end);
    if (end == std::string_view::npos)
      return {};
    text.remove_prefix(end);
  }
}

struct Msid {
  std::string stream;
  std::string track;
};

}  // namespace

std::vector<OfferedMedia> parse_offer(std::string_view sdp,
                                      const std::map<std::string, std::string>& mid_to_track_id) {
  std::vector<OfferedMedia> media;
  std::vector<std::optional<Msid>> msids;
  std::string session_direction = "sendrecv";
  bool in_media = false;
  bool direction_set = false;
  // Called at each new m-line and once after the last line, so every section ends with a
  // direction.
  auto finish = [&] {
    if (in_media && !direction_set)
      media.back().direction = session_direction;
  };
  for (std::string_view line : lines_of(sdp)) {
    if (line.starts_with("m=")) {
      finish();
      OfferedMedia m;
      m.index = media.size();
      const std::string_view rest = line.substr(2);
      m.kind = std::string(word(rest, 0));
      media.push_back(std::move(m));
      msids.emplace_back();
      in_media = true;
      direction_set = false;
      // A port of 0 marks a rejected section; direction_set makes any later direction attribute in
      // it ignored.
      if (word(rest, 1) == "0") {
        media.back().direction = "inactive";
        direction_set = true;
      }
      continue;
    }
    const bool is_direction = line == "a=sendonly" || line == "a=recvonly" ||
                              line == "a=sendrecv" || line == "a=inactive";
    // Before the first m-line only a direction attribute matters; every other session line is
    // skipped.
    if (!in_media) {
      if (is_direction)
        session_direction = std::string(line.substr(2));
      continue;
    }
    OfferedMedia& m = media.back();
    if (is_direction) {
      // Only the first direction attribute of a section counts.
      if (!direction_set)
        m.direction = std::string(line.substr(2));
      direction_set = true;
    } else if (line.starts_with("a=mid:")) {
      m.mid = std::string(line.substr(6));
    } else if (line.starts_with("a=msid:") && !msids.back()) {
      const std::string_view value = line.substr(7);
      msids.back() = Msid{std::string(word(value, 0)), std::string(word(value, 1))};
    } else if (line.starts_with("a=ssrc:") && !msids.back()) {
      // a=ssrc:<n> msid:<stream> <track>
      const std::string_view attribute = word(line.substr(7), 1);
      if (attribute.starts_with("msid:")) {
        msids.back() = Msid{std::string(attribute.substr(5)), std::string(word(line.substr(7), 2))};
      }
    }
  }
  finish();

  for (std::size_t i = 0; i < media.size(); ++i) {
    OfferedMedia& m = media[i];
    if (!m.sending())
      continue;
    const auto& msid = msids[i];
    if (msid) {
      // The stream part before '|' is the participant, e.g. stream "P1|TR_v" gives "P1"; without a
      // '|' the participant stays empty.
      const auto bar = msid->stream.find('|');
      if (bar != std::string::npos)
        m.participant_sid = msid->stream.substr(0, bar);
    }
    // An empty value in the map falls through to the msid, as a missing entry does.
    if (auto it = mid_to_track_id.find(m.mid); it != mid_to_track_id.end() && !it->second.empty()) {
      m.track_sid = it->second;
    } else if (msid) {
      const auto bar = msid->stream.find('|');
      // With "P1|TR_v" the track sid becomes "TR_v"; a section with neither a map entry nor an
      // msid keeps an empty track_sid.
      if (bar != std::string::npos && msid->stream.compare(bar + 1, 2, "TR") == 0) {
        m.track_sid = msid->stream.substr(bar + 1);
      } else {
        m.track_sid = msid->track;
      }
    }
  }
  return media;
}

// Parses the whole offer on each call; empty when `index` is past the last section or that section
// has no a=mid.
std::string mid_of_line(std::string_view sdp, std::size_t index) {
  for (const OfferedMedia& m : parse_offer(sdp, {})) {
    if (m.index == index)
      return m.mid;
  }
  return {};
}

}  // namespace room::livekit

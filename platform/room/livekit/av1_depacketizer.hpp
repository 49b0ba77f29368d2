// AV1 over RTP back to whole temporal units: OBU elements of each packet's
// payload (after its aggregation header) are joined across fragments and
// rewritten as OBUs with size fields, one temporal unit per marker bit, as a
// decoder reads them ("obu-stream", aligned to temporal units).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace room::livekit {

struct Av1TemporalUnit {
  std::vector<std::uint8_t> obus;  // starts with a temporal delimiter
  std::uint32_t timestamp = 0;
  bool keyframe = false;  // a sequence header and a key frame: decodable alone
};

class Av1Depacketizer {
 public:
  struct Packet {
    std::span<const std::uint8_t> payload;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    bool marker = false;
  };

  enum class Outcome {
    accepted,   // taken (units may have been completed)
    malformed,  // the packet was dropped, and the unit it belonged to
    lost,       // packets before it were missing; the unit they belonged to is dropped
  };

  // Takes one packet; completed units are appended to `units`. After a loss or
  // a malformed packet (and at the start) no unit comes out until a keyframe.
  Outcome push(const Packet& packet, std::vector<Av1TemporalUnit>& units);

  bool waiting_for_keyframe() const { return waiting_; }
  std::uint64_t malformed_packets() const { return malformed_; }
  // Units not handed on because a keyframe was awaited.
  std::uint64_t skipped_units() const { return skipped_; }

 private:
  enum class State { idle, collecting, skipping };

  bool take_packet(const Packet& packet);
  bool take_obu(std::span<const std::uint8_t> obu);
  void start_unit(std::uint32_t timestamp);
  void finish_unit(std::vector<Av1TemporalUnit>& units);
  void drop_unit();  // lost: wait for a keyframe
  void clear_unit();

  State state_ = State::skipping;
  std::uint32_t timestamp_ = 0;  // of the unit collected or skipped
  std::optional<std::uint16_t> last_sequence_;
  bool waiting_ = true;
  std::vector<std::uint8_t> fragment_;  // an OBU continued in the next packet
  bool in_fragment_ = false;
  Av1TemporalUnit unit_;
  bool has_sequence_header_ = false;
  bool reduced_still_picture_ = false;
  std::optional<bool> first_frame_key_;
  std::uint64_t malformed_ = 0;
  std::uint64_t skipped_ = 0;
};

}  // namespace room::livekit

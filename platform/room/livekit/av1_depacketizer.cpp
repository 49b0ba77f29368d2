#include "platform/room/livekit/av1_depacketizer.hpp"

namespace room::livekit {
namespace {

// OBU types.
constexpr int SEQUENCE_HEADER = 1;
constexpr int TEMPORAL_DELIMITER = 2;
constexpr int FRAME_HEADER = 3;
constexpr int FRAME = 6;
constexpr int TILE_LIST = 8;
constexpr int PADDING = 15;

// A unit larger than this is not a picture but a sender that never ends one.
constexpr std::size_t MAX_UNIT_BYTES = 16u << 20;

// Reads an unsigned LEB128 value (at most 8 bytes, at most 32 bits used) at
// `pos`, moving `pos` past it; false if it is cut short or too large.
bool read_leb128(std::span<const std::uint8_t> data, std::size_t& pos, std::size_t& value) {
  std::uint64_t result = 0;
  for (int i = 0; i < 8; ++i) {
    if (pos >= data.size())
      return false;
    const std::uint8_t byte = data[pos++];
    result |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      if (result > 0xffffffffu)
        return false;
      value = static_cast<std::size_t>(result);
      return true;
    }
  }
  return false;
}

void write_leb128(std::vector<std::uint8_t>& out, std::size_t value) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0)
      byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

}  // namespace

Av1Depacketizer::Outcome Av1Depacketizer::push(const Packet& packet,
                                               std::vector<Av1TemporalUnit>& units) {
  Outcome outcome = Outcome::accepted;
  // A gap (or the first packet, which may be in the middle of a unit): the
  // unit in progress, or else the one this packet belongs to, is lost.
  const bool gap =
      !last_sequence_ || static_cast<std::uint16_t>(packet.sequence - *last_sequence_) != 1;
  if (gap) {
    if (last_sequence_)
      outcome = Outcome::lost;
    if (state_ != State::collecting)
      timestamp_ = packet.timestamp;
    drop_unit();
    state_ = State::skipping;
  }
  last_sequence_ = packet.sequence;

  const bool starts_sequence =
      !packet.payload.empty() && (packet.payload[0] & 0x88) == 0x08;  // N set, Z clear
  if (state_ == State::skipping) {
    if (packet.timestamp == timestamp_ && !starts_sequence) {
      if (packet.marker)
        state_ = State::idle;
      return outcome;
    }
    state_ = State::idle;
  }
  if (state_ == State::collecting && packet.timestamp != timestamp_) {
    // The previous unit ended without its marker: complete unless an OBU was cut.
    if (in_fragment_) {
      drop_unit();
      ++malformed_;
      outcome = Outcome::malformed;
    } else {
      finish_unit(units);
    }
    state_ = State::idle;
  }
  if (state_ == State::idle)
    start_unit(packet.timestamp);

  if (!take_packet(packet)) {
    ++malformed_;
    drop_unit();
    state_ = packet.marker ? State::idle : State::skipping;
    timestamp_ = packet.timestamp;
    return Outcome::malformed;
  }
  if (packet.marker) {
    finish_unit(units);
    state_ = State::idle;
  }
  return outcome;
}

bool Av1Depacketizer::take_packet(const Packet& packet) {
  const auto payload = packet.payload;
  if (payload.empty())
    return false;
  const std::uint8_t header = payload[0];
  const bool z = (header & 0x80) != 0;  // the first element continues an OBU
  const bool y = (header & 0x40) != 0;  // the last element continues in the next packet
  const int w = (header >> 4) & 0x03;   // element count; 0: every element has a length
  if (z != in_fragment_ || (y && packet.marker))
    return false;

  std::size_t pos = 1;
  int count = 0;
  while (pos < payload.size()) {
    ++count;
    if (w != 0 && count > w)
      return false;
    std::size_t length = payload.size() - pos;
    if (w == 0 || count < w) {
      if (!read_leb128(payload, pos, length) || length > payload.size() - pos)
        return false;
    }
    if (length == 0)
      return false;
    const auto element = payload.subspan(pos, length);
    pos += length;
    const bool first = count == 1;
    const bool last = pos == payload.size();
    if (first && z) {
      if (fragment_.size() + element.size() > MAX_UNIT_BYTES)
        return false;
      fragment_.insert(fragment_.end(), element.begin(), element.end());
      if (last && y)
        continue;
      in_fragment_ = false;
      if (!take_obu(fragment_))
        return false;
      fragment_.clear();
    } else if (last && y) {
      fragment_.assign(element.begin(), element.end());
      in_fragment_ = true;
    } else if (!take_obu(element)) {
      return false;
    }
  }
  // No element at all, or fewer than announced.
  return count > 0 && (w == 0 || count == w);
}

bool Av1Depacketizer::take_obu(std::span<const std::uint8_t> obu) {
  const std::uint8_t header = obu[0];
  if ((header & 0x80) != 0)  // forbidden bit
    return false;
  const int type = (header >> 3) & 0x0f;
  const bool extension = (header & 0x04) != 0;
  const bool has_size = (header & 0x02) != 0;
  std::size_t pos = extension ? 2 : 1;
  if (pos > obu.size())
    return false;
  std::size_t size = obu.size() - pos;
  if (has_size) {
    std::size_t stated = 0;
    if (!read_leb128(obu, pos, stated) || stated != obu.size() - pos)
      return false;
    size = stated;
  }
  const auto payload = obu.subspan(pos, size);
  // Never sent over RTP, and ignored if they are.
  if (type == TEMPORAL_DELIMITER || type == TILE_LIST || type == PADDING)
    return true;
  if (type == SEQUENCE_HEADER) {
    if (payload.empty())
      return false;
    has_sequence_header_ = true;
    reduced_still_picture_ = (payload[0] & 0x08) != 0;
  } else if ((type == FRAME_HEADER || type == FRAME) && !first_frame_key_) {
    if (payload.empty())
      return false;
    // show_existing_frame (1 bit), then frame_type (2 bits, 0 = key frame).
    first_frame_key_ = has_sequence_header_ && (reduced_still_picture_ || (payload[0] & 0xe0) == 0);
  }
  auto& out = unit_.obus;
  if (out.size() + obu.size() + 8 > MAX_UNIT_BYTES)
    return false;
  out.push_back(header | 0x02);
  if (extension)
    out.push_back(obu[1]);
  write_leb128(out, size);
  out.insert(out.end(), payload.begin(), payload.end());
  return true;
}

void Av1Depacketizer::start_unit(std::uint32_t timestamp) {
  clear_unit();
  state_ = State::collecting;
  timestamp_ = timestamp;
  unit_.timestamp = timestamp;
  unit_.obus = {0x12, 0x00};  // temporal delimiter, size 0
}

void Av1Depacketizer::finish_unit(std::vector<Av1TemporalUnit>& units) {
  unit_.keyframe = has_sequence_header_ && first_frame_key_.value_or(false);
  const bool empty = unit_.obus.size() <= 2;
  if (unit_.keyframe)
    waiting_ = false;
  if (!empty && waiting_)
    ++skipped_;
  if (!empty && !waiting_)
    units.push_back(std::move(unit_));
  clear_unit();
}

void Av1Depacketizer::drop_unit() {
  waiting_ = true;
  clear_unit();
}

void Av1Depacketizer::clear_unit() {
  unit_ = {};
  fragment_.clear();
  in_fragment_ = false;
  has_sequence_header_ = false;
  reduced_still_picture_ = false;
  first_frame_key_.reset();
}

}  // namespace room::livekit

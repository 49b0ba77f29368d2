// AV1 packets from a peer: any sequence of payloads, markers, sequence
// numbers and timestamps must neither crash nor overread, and every unit
// handed on must be a well-formed run of sized OBUs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/room/livekit/av1_depacketizer.hpp"

namespace {

// Walks the OBUs of a unit by their size fields: they must end exactly at its end.
void check_unit(const std::vector<std::uint8_t>& obus) {
  std::size_t pos = 0;
  while (pos < obus.size()) {
    const std::uint8_t header = obus[pos++];
    if ((header & 0x82) != 0x02)
      std::abort();
    if ((header & 0x04) != 0)
      ++pos;
    std::uint64_t size = 0;
    for (int shift = 0;; shift += 7) {
      if (pos >= obus.size() || shift > 56)
        std::abort();
      const std::uint8_t byte = obus[pos++];
      size |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0)
        break;
    }
    if (size > obus.size() - pos)
      std::abort();
    pos += size;
  }
}

}  // namespace

// Input: packets, each a 3-byte prefix (flags: marker, sequence skip,
// timestamp step; then a payload length) and its payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  room::livekit::Av1Depacketizer depacketizer;
  std::vector<room::livekit::Av1TemporalUnit> units;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    const std::uint8_t flags = data[pos];
    const std::size_t length = data[pos + 1] | (data[pos + 2] << 8);
    pos += 3;
    const std::size_t taken = length < size - pos ? length : size - pos;
    sequence = static_cast<std::uint16_t>(sequence + 1 + ((flags >> 1) & 0x03));
    timestamp += (flags >> 3) & 0x03;
    std::vector<std::uint8_t> payload(data + pos, data + pos + taken);  // exact bounds for ASan
    depacketizer.push({payload, sequence, timestamp, (flags & 1) != 0}, units);
    pos += taken;
  }
  for (const auto& unit : units)
    check_unit(unit.obus);
  return 0;
}

// AV1 packets back to temporal units: the payload's element forms, fragments,
// losses, and packets that must be dropped without harm.
#include "platform/room/livekit/av1_depacketizer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using room::livekit::Av1Depacketizer;
using room::livekit::Av1TemporalUnit;
using Bytes = std::vector<std::uint8_t>;
using Outcome = Av1Depacketizer::Outcome;

// OBUs as sent over RTP (no size field) and as handed on (with one).
const Bytes SEQUENCE = {0x08, 0x00, 0x11, 0x22};  // profile 0, not reduced
const Bytes KEY_FRAME = {0x30, 0x10, 0xaa, 0xbb, 0xcc};
const Bytes DELTA_FRAME = {0x30, 0x20, 0xdd};  // frame_type 1
const Bytes METADATA = {0x28, 0x01, 0x02};
const Bytes TEMPORAL_DELIMITER = {0x10};
const Bytes TILE_LIST = {0x40, 0x00};
const Bytes PADDING = {0x78, 0x00, 0x00};

// Converts the RTP form to the handed-on form by setting the size-field bit and inserting the
// payload length as one byte, e.g. DELTA_FRAME {0x30,0x20,0xdd} becomes {0x32,0x02,0x20,0xdd}. One
// LEB128 byte holds lengths only below 128, so larger OBUs are built by hand.
Bytes sized(const Bytes& obu) {
  Bytes out = {static_cast<std::uint8_t>(obu[0] | 0x02), static_cast<std::uint8_t>(obu.size() - 1)};
  out.insert(out.end(), obu.begin() + 1, obu.end());
  return out;
}

// A unit as handed on: a temporal delimiter, then the OBUs with sizes.
Bytes unit_of(std::initializer_list<Bytes> obus) {
  // {0x12,0x00} is TEMPORAL_DELIMITER in sized form; expected units begin with it whether or not
  // the packets carried one.
  Bytes out = {0x12, 0x00};
  for (const auto& obu : obus) {
    const Bytes s = sized(obu);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// One length byte is valid LEB128 only below 128, which is enough for these elements.
Bytes with_length(const Bytes& element) {
  Bytes out = {static_cast<std::uint8_t>(element.size())};
  out.insert(out.end(), element.begin(), element.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies bytes [from, to) of an OBU to build a fragment.
Bytes part(const Bytes& obu, std::size_t from, std::size_t to) {
  return Bytes(obu.begin() + from, obu.begin() + to);
}

// One RTP packet for feed; its sequence number and timestamp are derived from the packet before
// it.
struct Sent {
  Bytes payload;  // aggregation header and elements
  // With the default marker, a packet is a whole unit unless a case says otherwise.
  bool marker = true;
  int skip = 0;            // sequence numbers lost before this packet
  int timestamp_step = 1;  // 0: same unit as the packet before
};

struct Fed {
  std::vector<Bytes> units;
  std::vector<bool> keyframes;
  std::vector<Outcome> outcomes;
  std::uint64_t malformed = 0;
};

// Feeds a keyframe unit, then `packets`; reports what came out after the
// keyframe.
Fed feed(const std::vector<Sent>& packets) {
  Av1Depacketizer depacketizer;
  std::vector<Av1TemporalUnit> out;
  const Bytes key = cat({{0x28}, with_length(SEQUENCE), KEY_FRAME});  // N, W=2
  // Starting at 65534, the next packets get 65535, 0, 1 and so on, so every case also crosses the
  // 16-bit wrap.
  std::uint16_t sequence = 65534;                                     // wraps
  std::uint32_t timestamp = 1000;
  // The opening keyframe gives later delta units something to refer to; its output is checked,
  // then cleared so that only the packets' units are reported.
  EXPECT_EQ(depacketizer.push({key, sequence, timestamp, true}, out), Outcome::accepted);
  EXPECT_EQ(out.size(), 1u);
  Fed fed;
  out.clear();
  for (const auto& p : packets) {
    // skip leaves a gap as lost packets would: a skip of 1 jumps from n to n+2.
    sequence = static_cast<std::uint16_t>(sequence + 1 + p.skip);
    // One step is 3000 ticks, one 30 fps frame on the 90 kHz video clock.
    timestamp += 3000 * p.timestamp_step;
    fed.outcomes.push_back(depacketizer.push({p.payload, sequence, timestamp, p.marker}, out));
  }
  // push appends units to out as they complete, sometimes on a later packet (e.g. a unit without
  // its marker is closed by the next timestamp), so units are gathered only after every packet has
  // been pushed.
  for (auto& unit : out) {
    fed.units.push_back(unit.obus);
    fed.keyframes.push_back(unit.keyframe);
  }
  fed.malformed = depacketizer.malformed_packets();
  return fed;
}

TEST(Av1Depacketizer, KeyframeUnitIsHandedOnWithSizesAndTemporalDelimiter) {
  Av1Depacketizer depacketizer;
  std::vector<Av1TemporalUnit> out;
  const Bytes key = cat({{0x28}, with_length(SEQUENCE), KEY_FRAME});
  // A single packet with the marker set is a whole unit, handed on during the same push with the
  // packet's RTP timestamp.
  ASSERT_EQ(depacketizer.push({key, 7, 90, true}, out), Outcome::accepted);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].obus, unit_of({SEQUENCE, KEY_FRAME}));
  EXPECT_TRUE(out[0].keyframe);
  EXPECT_EQ(out[0].timestamp, 90u);
}

TEST(Av1Depacketizer, PacketForms) {
  // The sized form's length is 300 plus the frame header byte, 301, which is 0xad 0x02 in LEB128;
  // the W=0 element length adds the OBU header, 302, which is 0xae 0x02.
  const Bytes big(300, 0x5a);  // a two-byte LEB128 length
  Bytes big_frame = {0x30, 0x20};
  big_frame.insert(big_frame.end(), big.begin(), big.end());
  Bytes big_sized = {0x12, 0x00, 0x32, 0xad, 0x02, 0x20};  // 301 = 0xad 0x02
  big_sized.insert(big_sized.end(), big.begin(), big.end());
  // Split at byte 10 in the aggregated case, so that its end travels with a length prefix ahead of
  // a whole METADATA OBU.
  const Bytes small_frame = cat({DELTA_FRAME, Bytes(20, 7)});
  const Bytes own_size = {0x32, 0x02, 0x20, 0xdd};  // DELTA_FRAME with its size field set

  // In the fragmented case, the middle and last packets use timestamp_step 0 and only the last has
  // the marker, so the 0x50, 0xd0 and 0x90 pieces join into one unit.
  struct Case {
    std::string name;
    std::vector<Sent> packets;
    std::vector<Bytes> units;
  } cases[] = {
      {"single OBU, W=1", {{cat({{0x10}, DELTA_FRAME})}}, {unit_of({DELTA_FRAME})}},
      {"aggregated, W=2: length on the first only",
       {{cat({{0x20}, with_length(METADATA), DELTA_FRAME})}},
       {unit_of({METADATA, DELTA_FRAME})}},
      {"W=0: a length on every element",
       {{cat({{0x00}, with_length(METADATA), with_length(DELTA_FRAME)})}},
       {unit_of({METADATA, DELTA_FRAME})}},
      {"an OBU that kept its size field", {{cat({{0x10}, own_size})}}, {unit_of({DELTA_FRAME})}},
      {"two-byte LEB128 length, W=0", {{cat({{0x00, 0xae, 0x02}, big_frame})}}, {big_sized}},
      {"fragmented: start, middle, end",
       {{cat({{0x50}, part(big_frame, 0, 100)}), false},
        {cat({{0xd0}, part(big_frame, 100, 200)}), false, 0, 0},
        {cat({{0x90}, part(big_frame, 200, big_frame.size())}), true, 0, 0}},
       {big_sized}},
      {"a fragment's end aggregated with a whole OBU after it",
       {{cat({{0x50}, part(small_frame, 0, 10)}), false},
        {cat({{0xa0}, with_length(part(small_frame, 10, small_frame.size())), METADATA}), true, 0,
         0}},
       {unit_of({small_frame, METADATA})}},
      {"temporal delimiter, tile list and padding are not handed on",
       {{cat({{0x00},
              with_length(TEMPORAL_DELIMITER),
              with_length(DELTA_FRAME),
              with_length(TILE_LIST),
              with_length(PADDING)})}},
       {unit_of({DELTA_FRAME})}},
      {"a unit over two packets, closed by the marker",
       {{cat({{0x10}, METADATA}), false}, {cat({{0x10}, DELTA_FRAME}), true, 0, 0}},
       {unit_of({METADATA, DELTA_FRAME})}},
      {"a unit without its marker ends at the next timestamp",
       {{cat({{0x10}, METADATA}), false}, {cat({{0x10}, DELTA_FRAME})}},
       {unit_of({METADATA}), unit_of({DELTA_FRAME})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed fed = feed(c.packets);
    EXPECT_EQ(fed.units, c.units);
    // Every form here is valid: nothing is counted as malformed and every push is accepted.
    EXPECT_EQ(fed.malformed, 0u);
    for (auto outcome : fed.outcomes)
      EXPECT_EQ(outcome, Outcome::accepted);
  }
}

TEST(Av1Depacketizer, LossDropsTheUnitAndWaitsForTheNextKeyframe) {
  const Bytes frame = cat({DELTA_FRAME, Bytes(50, 1)});
  const Bytes key_unit = cat({{0x28}, with_length(SEQUENCE), KEY_FRAME});
  const Fed fed = feed({
      {cat({{0x50}, part(frame, 0, 20)}), false},
      // the middle fragment is lost
      {cat({{0x90}, part(frame, 40, frame.size())}), true, 1, 0},
      {cat({{0x10}, DELTA_FRAME})},  // refers to what was lost: not handed on
      {cat({{0x10}, KEY_FRAME})},    // a key frame without a sequence header: not enough
      {key_unit},                    // the keyframe
      {cat({{0x10}, DELTA_FRAME})},
  });
  // The loss is reported on the packet after the gap, the end fragment whose start came before the
  // missing number.
  EXPECT_EQ(fed.outcomes[1], Outcome::lost);
  EXPECT_EQ(fed.units,
            (std::vector<Bytes>{unit_of({SEQUENCE, KEY_FRAME}), unit_of({DELTA_FRAME})}));
  // The restarting unit is flagged as a keyframe and the delta unit after it is not.
  EXPECT_EQ(fed.keyframes, (std::vector<bool>{true, false}));
  // A sequence gap counts as a loss, not as a malformed packet.
  EXPECT_EQ(fed.malformed, 0u);
}

TEST(Av1Depacketizer, StreamJoinedMidUnitStartsAtItsFirstKeyframe) {
  Av1Depacketizer depacketizer;
  std::vector<Av1TemporalUnit> out;
  const Bytes key = cat({{0x28}, with_length(SEQUENCE), KEY_FRAME});
  // Before any keyframe, a last fragment with nothing to continue is accepted and not counted,
  // unlike the same packet after a keyframe in the malformed cases; neither it nor the delta unit
  // is handed on.
  EXPECT_EQ(depacketizer.push({cat({{0x90}, {0x01, 0x02}}), 1, 10, true}, out), Outcome::accepted);
  EXPECT_EQ(depacketizer.push({cat({{0x10}, DELTA_FRAME}), 2, 20, true}, out), Outcome::accepted);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(depacketizer.waiting_for_keyframe());
  EXPECT_EQ(depacketizer.push({key, 3, 30, true}, out), Outcome::accepted);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(depacketizer.waiting_for_keyframe());
  EXPECT_EQ(depacketizer.malformed_packets(), 0u);
}

// Each packet breaks the format: dropped and counted, its unit with it, and
// the next keyframe brings pictures back.
TEST(Av1Depacketizer, MalformedPacketsAreDroppedAndCounted) {
  // The cases break the aggregation header, element lengths, LEB128 limits, fragment state, and
  // the OBU header or its size field.
  const Bytes key_unit = cat({{0x28}, with_length(SEQUENCE), KEY_FRAME});
  struct Case {
    std::string name;
    Bytes payload;
  } cases[] = {
      {"empty payload", {}},
      {"aggregation header only", {0x10}},
      {"W=2 with one element", cat({{0x20}, with_length(DELTA_FRAME)})},
      {"length beyond the payload", cat({{0x00, 0x09}, DELTA_FRAME})},
      {"LEB128 cut short", {0x00, 0x80}},
      {"LEB128 over 8 bytes", {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {"zero-length element", cat({{0x00, 0x00}, with_length(DELTA_FRAME)})},
      {"continuation with nothing to continue", cat({{0x90}, DELTA_FRAME})},
      {"fragment continued past the marker", cat({{0x50}, DELTA_FRAME})},
      {"forbidden bit", {0x10, 0xb0, 0x20}},
      {"extension flag without its byte", {0x10, 0x34}},
      {"size field disagrees with the element", {0x10, 0x32, 0x05, 0x20}},
      {"frame without payload", {0x10, 0x30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case feeds the bad packet, then a delta unit that must not be handed on, then the
    // keyframe unit, which must be the only unit out.
    const Fed fed = feed({{c.payload}, {cat({{0x10}, DELTA_FRAME})}, {key_unit}});
    // Only the first packet is reported malformed, and the count rises exactly once.
    EXPECT_EQ(fed.outcomes[0], Outcome::malformed);
    EXPECT_EQ(fed.malformed, 1u);
    EXPECT_EQ(fed.units, std::vector<Bytes>{unit_of({SEQUENCE, KEY_FRAME})});
  }
}

}  // namespace

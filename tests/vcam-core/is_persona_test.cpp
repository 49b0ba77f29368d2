// The persona marker in participant metadata, and disconnect reason names.
#include <gtest/gtest.h>

#include "tests/vcam-core/test_support.hpp"

namespace vcam {
namespace {

// `depth` counts the top object as level 1, so nested(128, ...) wraps the value in 127 arrays.
std::string nested(std::size_t depth, std::string_view inner) {
  // `depth` levels in all: the top object, then arrays.
  std::string text = R"({"role":"persona","x":)";
  for (std::size_t i = 1; i < depth; ++i)
    text += '[';
  text += inner;
  for (std::size_t i = 1; i < depth; ++i)
    text += ']';
  return text + "}";
}

struct MarkerCase {
  std::string metadata;
  bool persona;
};

// Only a top-level object whose last "role" key is the exact string persona counts; the whole text
// must be one such object with only JSON blanks around it.
TEST(IsPersona, ReadsTheRoleOfTheTopLevelObject) {
  const std::vector<MarkerCase> cases = {
      {R"({"role":"persona"})", true},
      {R"({"role":"persona","name":"x"})", true},
      {" \t\r\n{\"role\" : \"persona\"}\n\r\t ", true},
      {R"({"name":"x","role":"persona","extra":{"deep":[1,2,{"role":"host"}]}})", true},
      {R"({"role":"host","role":"persona"})", true},  // the last one counts
      {R"({"role":"persona","role":"host"})", false},
      {R"({"role":"Persona"})", false},
      {R"({"role":"persona "})", false},
      {R"({"role":["persona"]})", false},
      {R"({"role":{"role":"persona"}})", false},
      {R"({"Role":"persona"})", false},
      {R"({"inner":{"role":"persona"}})", false},
      {R"([{"role":"persona"}])", false},
      {R"("persona")", false},
      {R"({"role":"persona"} x)", false},
      {R"({"role":"persona"}{})", false},
      {"{\"role\":\"persona\"}\x0b", false},          // only blanks, tabs, CR and LF may follow
      {"\xEF\xBB\xBF{\"role\":\"persona\"}", false},  // no byte-order mark either
      {R"({"role":"persona")", false},
      {R"({"role":"persona",})", false},
      {R"({"role":"persona"} // note)", false},
      {R"({"role":"persona","n":1e999})", false},        // number out of range
      {"{\"role\":\"persona\",\"x\":\"\xFF\"}", false},  // broken UTF-8
      {"", false},
      {"   ", false},
      {"null", false},
      {"not json", false},
      {nested(128, "1"), true},
      {nested(129, "1"), false},
      {nested(100000, "1"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_persona_metadata(c.metadata), c.persona)
        << "metadata: " << c.metadata.substr(0, 80);
  }
}

TEST(IsPersona, HandlesHugeMetadata) {
  // The string value is 8 << 20 = 8,388,608 bytes long.
  std::string big = R"({"role":"persona","blob":")" + std::string(8 << 20, 'a') + "\"}";
  EXPECT_TRUE(is_persona_metadata(big));
  // Replacing the closing brace with ] leaves the object unclosed, so the same huge text must be
  // rejected.
  big.back() = ']';
  EXPECT_FALSE(is_persona_metadata(big));
}

TEST(IsPersona, ReadsTheParticipantsCurrentMetadata) {
  room::fake::Participant participant("p", R"({"role":"host"})");
  // The check reads the participant's metadata at call time, so a later set_metadata changes the
  // answer.
  EXPECT_FALSE(is_persona(participant));
  participant.set_metadata(R"({"role":"persona"})");
  EXPECT_TRUE(is_persona(participant));
}

TEST(DisconnectReason, NamesFollowTheProtocolCodes) {
  EXPECT_EQ(disconnect_reason_name(0), "UnknownReason");
  EXPECT_EQ(disconnect_reason_name(1), "ClientInitiated");
  EXPECT_EQ(disconnect_reason_name(2), "DuplicateIdentity");
  EXPECT_EQ(disconnect_reason_name(9), "SignalClose");
  EXPECT_EQ(disconnect_reason_name(14), "ConnectionTimeout");
  EXPECT_EQ(disconnect_reason_name(16), "AgentError");
  // Codes past the last known one, up to the largest 32-bit value, all fall back to UnknownReason.
  EXPECT_EQ(disconnect_reason_name(17), "UnknownReason");
  EXPECT_EQ(disconnect_reason_name(4294967295u), "UnknownReason");
}

}  // namespace
}  // namespace vcam

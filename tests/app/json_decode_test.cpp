#include <gtest/gtest.h>

#include "app/src/json_decode.hpp"

namespace {

using app::PersonaItem;
using app::SessionState;
using nlohmann::json;

struct Case {
  const char* payload;
  std::variant<SessionState, std::string> expected;  // stored record or failure text
};

class SessionStateReading : public ::testing::TestWithParam<Case> {};

TEST_P(SessionStateReading, StoresTheRecordOrGivesTheExactText) {
  const auto& c = GetParam();
  auto result = app::decode_session_state(json::parse(c.payload));
  if (std::holds_alternative<std::string>(c.expected)) {
    ASSERT_FALSE(result) << c.payload;
    EXPECT_EQ(result.error(), std::get<std::string>(c.expected)) << c.payload;
  } else {
    ASSERT_TRUE(result) << c.payload << ": " << result.error();
    EXPECT_EQ(*result, std::get<SessionState>(c.expected)) << c.payload;
  }
}

SessionState state(std::optional<std::string> status, bool busy, std::optional<std::string> active,
                   std::vector<PersonaItem> personas) {
  return SessionState{std::move(status), busy, std::move(active), std::move(personas)};
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, SessionStateReading,
    ::testing::Values(
        Case{R"({"busy":false,"personas":[]})", state({}, false, {}, {})},
        Case{R"({"status":"live","busy":true,"activePersonaId":"p2","personas":[{"id":"p1","name":"Ava"},["p2","Bo"]],"extra":{"x":1}})",
             state("live", true, "p2", {{"p1", "Ava"}, {"p2", "Bo"}})},
        Case{R"({"status":null,"busy":false,"activePersonaId":null,"personas":[]})", state({}, false, {}, {})},
        Case{R"([null,true,null,[]])", state({}, true, {}, {})},
        Case{R"(["idle",false,"a",[["a",""]]])", state("idle", false, "a", {{"a", ""}})},
        // duplicates reduce to the last occurrence
        Case{R"({"busy":"no","busy":true,"personas":[]})", state({}, true, {}, {})},
        Case{R"([null,true,null])", "invalid length 3, expected struct SessionState with 4 elements"},
        // element 2 is activePersonaId: it fails on its own before the count does
        Case{R"([null,true,[]])", "invalid type: sequence, expected a string"},
        Case{R"([])", "invalid length 0, expected struct SessionState with 4 elements"},
        Case{R"([5])", "invalid type: integer `5`, expected a string"},
        Case{R"([null,true,null,[],1])", "invalid length 5, expected fewer elements in array"},
        Case{R"({"busy":"no","personas":[]})", "invalid type: string \"no\", expected a boolean"},
        Case{R"({"busy":null,"personas":[]})", "invalid type: null, expected a boolean"},
        Case{R"({"personas":[]})", "missing field `busy`"},
        Case{R"({"busy":true})", "missing field `personas`"},
        Case{R"({})", "missing field `busy`"},
        Case{R"({"busy":true,"personas":[{"id":"p1"}]})", "missing field `name`"},
        Case{R"({"busy":true,"personas":[{"name":"x"}]})", "missing field `id`"},
        Case{R"({"busy":true,"personas":[{}]})", "missing field `id`"},
        Case{R"({"busy":true,"personas":[["a"]]})", "invalid length 1, expected struct PersonaItem with 2 elements"},
        Case{R"({"busy":true,"personas":[["a","b","c"]]})", "invalid length 3, expected fewer elements in array"},
        Case{R"({"busy":true,"personas":[7]})", "invalid type: integer `7`, expected struct PersonaItem"},
        Case{R"({"busy":true,"personas":{}})", "invalid type: map, expected a sequence"},
        Case{R"({"busy":true,"personas":[{"id":1,"name":2}]})", "invalid type: integer `1`, expected a string"},
        // ascending key order decides which failure is reported first
        Case{R"({"status":5,"busy":"x","personas":[]})", "invalid type: string \"x\", expected a boolean"},
        Case{R"({"status":5,"activePersonaId":false,"busy":true,"personas":[]})",
             "invalid type: boolean `false`, expected a string"},
        Case{R"({"busy":true,"personas":[],"status":-3})", "invalid type: integer `-3`, expected a string"},
        Case{R"({"busy":true,"personas":[],"status":1.5})", "invalid type: floating point `1.5`, expected a string"},
        Case{R"({"busy":true,"personas":[],"status":2.0})", "invalid type: floating point `2.0`, expected a string"},
        Case{R"({"busy":true,"personas":[],"status":1e21})",
             "invalid type: floating point `1000000000000000000000.0`, expected a string"},
        Case{R"({"busy":true,"personas":[],"status":[]})", "invalid type: sequence, expected a string"},
        Case{R"({"busy":true,"personas":[],"status":"a\"b\\c\n"})", state("a\"b\\c\n", true, {}, {})},
        Case{R"({"busy":"a\"b\n","personas":[]})", "invalid type: string \"a\\\"b\\n\", expected a boolean"},
        Case{R"("text")", "invalid type: string \"text\", expected struct SessionState"},
        Case{R"(true)", "invalid type: boolean `true`, expected struct SessionState"},
        Case{R"(null)", "invalid type: null, expected struct SessionState"},
        Case{R"(18446744073709551615)", "invalid type: integer `18446744073709551615`, expected struct SessionState"}));

}  // namespace

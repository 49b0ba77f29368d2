/*
 * Pins the exact behaviour of the session state decoder and of two text helpers that shape its
 * error messages. Each table row either gives the decoded record or the precise failure text,
 * which fixes message wording, the order of checks and number formatting. A SessionState arrives
 * either as an object with named fields or as a four-element array in the order status, busy,
 * activePersonaId, personas. Persona items likewise take an object form or a two-element array of
 * id and name.
 */
#include <gtest/gtest.h>

#include "app/src/debug_text.hpp"
#include "app/src/json_decode.hpp"

namespace {

using app::PersonaItem;
using app::SessionState;
using nlohmann::json;

struct Case {
  const char* payload;
  // Holds either the record a successful decode must equal, or the exact failure text.
  std::variant<SessionState, std::string> expected;  // stored record or failure text
};

class SessionStateReading : public ::testing::TestWithParam<Case> {};

TEST_P(SessionStateReading, StoresTheRecordOrGivesTheExactText) {
  const auto& c = GetParam();
  // The payload first goes through nlohmann parsing, whose default object keeps its keys sorted
  // and keeps only the last of any duplicate keys. That is why key order and duplicates in the
  // rows behave as they do.
  auto result = app::decode_session_state(json::parse(c.payload));
  // A string alternative demands a failure with exactly that text; a record demands success and
  // equality.
  if (std::holds_alternative<std::string>(c.expected)) {
    ASSERT_FALSE(result) << c.payload;
    EXPECT_EQ(result.error(), std::get<std::string>(c.expected)) << c.payload;
  } else {
    ASSERT_TRUE(result) << c.payload << ": " << result.error();
    EXPECT_EQ(*result, std::get<SessionState>(c.expected)) << c.payload;
  }
}

// Builds a record in field order; an empty optional stands for an absent or null field.
SessionState state(std::optional<std::string> status, bool busy, std::optional<std::string> active,
                   std::vector<PersonaItem> personas) {
  return SessionState{std::move(status), busy, std::move(active), std::move(personas)};
}

// Unknown keys such as extra are ignored, and null counts as absent for the optional fields.
// Arrays shorter than four fail on their length, while longer ones fail on the extra element.
// Numbers in messages use the full-digit float form, so 1e21 appears as a 1 followed by 21 zeros
// and ".0".
INSTANTIATE_TEST_SUITE_P(
    Payloads, SessionStateReading,
    ::testing::Values(
        Case{R"({"busy":false,"personas":[]})", state({}, false, {}, {})},
        Case{
            R"({"status":"live","busy":true,"activePersonaId":"p2","personas":[{"id":"p1","name":"Ava"},["p2","Bo"]],"extra":{"x":1}})",
            state("live", true, "p2", {{"p1", "Ava"}, {"p2", "Bo"}})},
        Case{R"({"status":null,"busy":false,"activePersonaId":null,"personas":[]})",
             state({}, false, {}, {})},
        Case{R"([null,true,null,[]])", state({}, true, {}, {})},
        Case{R"(["idle",false,"a",[["a",""]]])", state("idle", false, "a", {{"a", ""}})},
        // duplicates reduce to the last occurrence
        Case{R"({"busy":"no","busy":true,"personas":[]})", state({}, true, {}, {})},
        Case{R"([null,true,null])",
             "invalid length 3, expected struct SessionState with 4 elements"},
        // element 2 is activePersonaId: it fails on its own before the count does
        Case{R"([null,true,[]])", "invalid type: sequence, expected a string"},
        Case{R"([])", "invalid length 0, expected struct SessionState with 4 elements"},
        Case{R"([5])", "invalid type: integer `5`, expected a string"},
        Case{R"([null,true,null,[],1])", "invalid length 5, expected fewer elements in array"},
        Case{R"({"busy":"no","personas":[]})", "invalid type: string \"no\", expected a boolean"},
        Case{R"({"busy":null,"personas":[]})", "invalid type: null, expected a boolean"},
        Case{R"({"personas":[]})", "missing field `busy`"},
        Case{R"({"busy":true})", "missing field `personas`"}, Case{R"({})", "missing field `busy`"},
        Case{R"({"busy":true,"personas":[{"id":"p1"}]})", "missing field `name`"},
        Case{R"({"busy":true,"personas":[{"name":"x"}]})", "missing field `id`"},
        Case{R"({"busy":true,"personas":[{}]})", "missing field `id`"},
        Case{R"({"busy":true,"personas":[["a"]]})",
             "invalid length 1, expected struct PersonaItem with 2 elements"},
        Case{R"({"busy":true,"personas":[["a","b","c"]]})",
             "invalid length 3, expected fewer elements in array"},
        Case{R"({"busy":true,"personas":[7]})",
             "invalid type: integer `7`, expected struct PersonaItem"},
        Case{R"({"busy":true,"personas":{}})", "invalid type: map, expected a sequence"},
        Case{R"({"busy":true,"personas":[{"id":1,"name":2}]})",
             "invalid type: integer `1`, expected a string"},
        // ascending key order decides which failure is reported first
        Case{R"({"status":5,"busy":"x","personas":[]})",
             "invalid type: string \"x\", expected a boolean"},
        Case{R"({"status":5,"activePersonaId":false,"busy":true,"personas":[]})",
             "invalid type: boolean `false`, expected a string"},
        Case{R"({"busy":true,"personas":[],"status":-3})",
             "invalid type: integer `-3`, expected a string"},
        Case{R"({"busy":true,"personas":[],"status":1.5})",
             "invalid type: floating point `1.5`, expected a string"},
        Case{R"({"busy":true,"personas":[],"status":2.0})",
             "invalid type: floating point `2.0`, expected a string"},
        Case{R"({"busy":true,"personas":[],"status":1e21})",
             "invalid type: floating point `1000000000000000000000.0`, expected a string"},
        Case{R"({"busy":true,"personas":[],"status":1e23})",
             "invalid type: floating point `100000000000000000000000.0`, expected a string"},
        Case{R"({"busy":true,"personas":[],"status":[]})",
             "invalid type: sequence, expected a string"},
        Case{R"({"busy":"\u2028","personas":[]})",
             "invalid type: string \"\\u{2028}\", expected a boolean"},
        Case{R"({"busy":true,"personas":[],"status":"a\"b\\c\n"})",
             state("a\"b\\c\n", true, {}, {})},
        Case{R"({"busy":"a\"b\n","personas":[]})",
             "invalid type: string \"a\\\"b\\n\", expected a boolean"},
        Case{R"("text")", "invalid type: string \"text\", expected struct SessionState"},
        Case{R"(true)", "invalid type: boolean `true`, expected struct SessionState"},
        Case{R"(null)", "invalid type: null, expected struct SessionState"},
        Case{R"(18446744073709551615)",
             "invalid type: integer `18446744073709551615`, expected struct SessionState"}));

// Each value must render as its shortest round-tripping digits written out in full, with no
// exponent and with ".0" added to whole numbers.
struct FloatCase {
  double value;
  std::string text;
};

class FloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, ShortestDigitsWrittenOut) {
  EXPECT_EQ(app::float_text(GetParam().value), GetParam().text);
}

// 5e-324 is the smallest subnormal: 323 zeros after the point, then 5. The largest double is 17
// significant digits followed by 292 zeros, 309 digits before the point.
INSTANTIATE_TEST_SUITE_P(
    Numbers, FloatText,
    ::testing::Values(
        FloatCase{1.5, "1.5"}, FloatCase{2.0, "2.0"}, FloatCase{0.1, "0.1"},
        FloatCase{-0.0025, "-0.0025"}, FloatCase{-0.0, "-0.0"}, FloatCase{123456.789, "123456.789"},
        FloatCase{1e-7, "0.0000001"},
        // not the exact binary values 99999999999999991611392 and 18446744073709551616
        FloatCase{1e23, "100000000000000000000000.0"},
        FloatCase{18446744073709551616.0, "18446744073709552000.0"},
        FloatCase{5e-324, "0." + std::string(323, '0') + "5"},
        FloatCase{1.7976931348623157e308, "17976931348623157" + std::string(292, '0') + ".0"}));

struct QuotedCase {
  std::string text;
  std::string quoted;
};

class DebugQuoted : public ::testing::TestWithParam<QuotedCase> {};

TEST_P(DebugQuoted, EscapesWhatWouldNotShowAsItself) {
  EXPECT_EQ(app::debug_quoted(GetParam().text), GetParam().quoted);
}

// A byte that is not UTF-8 is replaced by the U+FFFD character and shown as that character rather
// than escaped.
INSTANTIATE_TEST_SUITE_P(
    Strings, DebugQuoted,
    ::testing::Values(QuotedCase{"no", R"("no")"}, QuotedCase{"a\"b\\c'", R"("a\"b\\c'")"},
                      QuotedCase{"\t\r\n", R"("\t\r\n")"},
                      QuotedCase{std::string("\0\x01\x7f", 3), R"("\0\u{1}\u{7f}")"},
                      QuotedCase{"\u00e9\u2026 \U0001F600", "\"\u00e9\u2026 \U0001F600\""},
                      // separators, format characters, unassigned and private-use code points
                      QuotedCase{"\u2028\u2029", R"("\u{2028}\u{2029}")"},
                      QuotedCase{"soft\u00adhyphen", R"("soft\u{ad}hyphen")"},
                      QuotedCase{"\ufeffbom", R"("\u{feff}bom")"},
                      QuotedCase{"a\u00a0b", R"("a\u{a0}b")"},
                      QuotedCase{"\u0378\ue000", R"("\u{378}\u{e000}")"},
                      // grapheme extenders, leading or not
                      QuotedCase{"\u0301a", R"("\u{301}a")"},
                      QuotedCase{"e\u0301", R"("e\u{301}")"},
                      // a byte that is no UTF-8
                      QuotedCase{"a\xff"
                                 "b",
                                 "\"a\ufffdb\""}));

}  // namespace

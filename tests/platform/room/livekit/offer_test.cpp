// Pure parts of the client: the signalling address, the offer's track
// mapping, and the wire form of our messages.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/room/livekit/offer.hpp"
#include "platform/room/livekit/signal.pb.h"
#include "platform/room/livekit/signal_url.hpp"

namespace {

using room::livekit::parse_offer;
using room::livekit::signal_urls;

// One accepted room address with the rtc and validate prefixes it must produce; each prefix is
// followed by the same query.
struct UrlCase {
  const char* address;
  const char* rtc_prefix;
  const char* validate_prefix;
  bool loopback;
};

class SignalUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(SignalUrlTest, BuildsRtcAndValidateAddresses) {
  const UrlCase& c = GetParam();
  // The token "a.b+c" holds a plus, which must reach the query as %2B; a bare "+" in a query
  // string would be read back as a space.
  auto urls = signal_urls(c.address, "a.b+c", true);
  ASSERT_TRUE(urls) << urls.error();
  const std::string query =
      "access_token=a.b%2Bc&auto_subscribe=1&adaptive_stream=0&sdk=cpp&version=1.0.2"
      "&protocol=17&client_protocol=0";
  EXPECT_EQ(urls->rtc, std::string(c.rtc_prefix) + query);
  // The validate address swaps ws for http and wss for https, and puts /validate after the rtc
  // path.
  EXPECT_EQ(urls->validate, std::string(c.validate_prefix) + query);
  EXPECT_EQ(urls->loopback, c.loopback);
  // The host text carries no part of the token.
  EXPECT_EQ(urls->host.find("a.b"), std::string::npos);
}

// A trailing slash is not doubled before rtc, and a path prefix such as /lk/ is kept in front of
// it.
INSTANTIATE_TEST_SUITE_P(
    Addresses, SignalUrlTest,
    ::testing::Values(UrlCase{"wss://rooms.example.net", "wss://rooms.example.net/rtc?",
                              "https://rooms.example.net/rtc/validate?", false},
                      UrlCase{"wss://rooms.example.net/", "wss://rooms.example.net/rtc?",
                              "https://rooms.example.net/rtc/validate?", false},
                      UrlCase{"wss://rooms.example.net:7443/lk/",
                              "wss://rooms.example.net:7443/lk/rtc?",
                              "https://rooms.example.net:7443/lk/rtc/validate?", false},
                      UrlCase{"ws://127.0.0.1:7880", "ws://127.0.0.1:7880/rtc?",
                              "http://127.0.0.1:7880/rtc/validate?", true},
                      UrlCase{"ws://localhost:7880/", "ws://localhost:7880/rtc?",
                              "http://localhost:7880/rtc/validate?", true},
                      // http and https stand for ws and wss
                      UrlCase{"https://rooms.example.net", "wss://rooms.example.net/rtc?",
                              "https://rooms.example.net/rtc/validate?", false},
                      UrlCase{"http://localhost:7880", "ws://localhost:7880/rtc?",
                              "http://localhost:7880/rtc/validate?", true}));

TEST(SignalUrl, ResumeNamesTheParticipantAndWhy) {
  // The participant sid "PA_a&b" holds an ampersand, which must be escaped to %26, or it would
  // start a new query parameter; the 3 comes out as reconnect_reason=3.
  auto urls = signal_urls("wss://rooms.example.net", "t", true, room::livekit::Resume{"PA_a&b", 3});
  ASSERT_TRUE(urls);
  EXPECT_TRUE(urls->rtc.ends_with("&client_protocol=0&reconnect=1&sid=PA_a%26b&reconnect_reason=3"))
      << urls->rtc;
}

TEST(SignalUrl, RefusesWhatIsNoRoomAddress) {
  // No address, no scheme, an unknown scheme, and a scheme with no host each give an error instead
  // of addresses.
  for (const char* address : {"", "rooms.example.net", "ftp://rooms.example.net", "wss://"}) {
    EXPECT_FALSE(signal_urls(address, "t", true)) << address;
  }
  EXPECT_EQ(signal_urls("ftp://rooms.example.net", "t", true).error(),
            "the room address must begin with ws://, wss://, http:// or https://");
}

TEST(SignalUrl, HostInTextsIsBounded) {
  // A 1<<20 (1,048,576) character host: its text is cut to 200 characters plus an ellipsis, while
  // rtc keeps the whole address.
  const std::string host(1 << 20, 'h');
  auto urls = signal_urls("wss://" + host + ".example", "t", true);
  ASSERT_TRUE(urls);
  EXPECT_EQ(urls->host, std::string(200, 'h') + "\u2026");
  EXPECT_NE(urls->rtc.find(host + ".example/rtc?"),
            std::string::npos);  // the address itself is whole
}

// Four m-lines with mids 0 to 3: the data channel; a sending video whose msid splits at the bar
// into participant PA_p and track TR_v; a sending audio whose msid has no bar, so its track part
// is "stream-track"; and an inactive video with no msid.
constexpr const char* OFFER =
    "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2 3\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=sendonly\r\n"
    "a=msid:PA_p|TR_v TR_v\r\na=ssrc:11 msid:PA_p|TR_v TR_v\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\na=sendonly\r\n"
    "a=ssrc:12 msid:PA_p stream-track\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:3\r\na=inactive\r\n";

TEST(Offer, MapsMidsToTracksAndParticipants) {
  // The map names mid 2 TR_a, and that name wins over the track id in the msid line.
  auto media = parse_offer(OFFER, {{"2", "TR_a"}});
  ASSERT_EQ(media.size(), 4u);
  EXPECT_EQ(media[0].kind, "application");
  EXPECT_EQ(media[1].mid, "1");
  EXPECT_TRUE(media[1].sending());
  EXPECT_EQ(media[1].track_sid, "TR_v");  // from the msid's stream part
  EXPECT_EQ(media[1].participant_sid, "PA_p");
  EXPECT_EQ(media[2].track_sid, "TR_a");  // mid_to_track_id first
  EXPECT_EQ(media[3].direction, "inactive");
  EXPECT_EQ(media[3].track_sid, "");
  // Without the map the msid's track id serves.
  EXPECT_EQ(parse_offer(OFFER, {})[2].track_sid, "stream-track");
  // Index 3 gives mid "3", so m-lines are counted from zero.
  EXPECT_EQ(room::livekit::mid_of_line(OFFER, 3), "3");
}

// Each byte becomes two lowercase hex digits with single spaces between them, so "\x42\x02" reads
// "42 02". Reading through unsigned char keeps bytes above 0x7f from turning negative.
std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes)
    out += fmt::format("{}{:02x}", out.empty() ? "" : " ", b);
  return out;
}

// Each tag byte is (field << 3) | wire type. For leave, 42 is field 8 with length-delimited type,
// 02 is its length, and 10 01 is field 2 holding varint 1. For ping, 82 01 is varint 130, which is
// field 16. For answer, 12 0f is field 2 with length 15, that is 2+6 for "answer", 2+3 for "v=0"
// and 2 for id 7.
TEST(Proto, MatchesTheProtocolsWireForm) {
  lkproto::SignalRequest leave;
  leave.mutable_leave()->set_reason(lkproto::CLIENT_INITIATED);
  EXPECT_EQ(hex(leave.SerializeAsString()), "42 02 10 01");

  lkproto::SignalRequest ping;
  ping.mutable_ping_req()->set_timestamp(123);
  ping.mutable_ping_req()->set_rtt(4);
  EXPECT_EQ(hex(ping.SerializeAsString()), "82 01 04 08 7b 10 04");

  lkproto::SignalRequest answer;
  answer.mutable_answer()->set_type("answer");
  answer.mutable_answer()->set_sdp("v=0");
  answer.mutable_answer()->set_id(7);
  EXPECT_EQ(hex(answer.SerializeAsString()), "12 0f 0a 06 61 6e 73 77 65 72 12 03 76 3d 30 18 07");

  lkproto::SignalResponse response;
  ASSERT_TRUE(response.ParseFromString(std::string("\x42\x02\x10\x04", 4)));
  EXPECT_EQ(response.leave().reason(), lkproto::PARTICIPANT_REMOVED);
  // a2 01 is field 20 with length 5. Inside it, 08 7b is 123, and 10 c8 03 is 72 + 3*128 = 456.
  ASSERT_TRUE(response.ParseFromString(std::string("\xa2\x01\x05\x08\x7b\x10\xc8\x03", 8)));
  EXPECT_EQ(response.pong_resp().last_ping_timestamp(), 123);
  EXPECT_EQ(response.pong_resp().timestamp(), 456);
}

}  // namespace

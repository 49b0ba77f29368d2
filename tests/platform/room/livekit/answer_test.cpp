// Our answer to an offer, as webrtcbin makes it with our choices: the codec
// we can decode when the publisher's first codec is one we cannot, and the
// repair and bandwidth feedback the offer allows.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/room/livekit/media.hpp"

namespace {

using room::livekit::Subscriber;

// AV1 with VP8 as the backup codec, each with RTX, and transport-wide
// congestion control.
constexpr const char* AV1_THEN_VP8 =
    "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 35 36 96 97\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdef012345\r\n"
    "a=fingerprint:sha-256 "
    "00:F2:6A:23:15:76:0D:62:89:D5:B8:B7:B2:7F:F4:1F:8B:4E:B8:89:34:D3:F3:31:F8:AB:7A:A2:BE:8A:"
    "3F:FB\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=msid:PA_p|TR_v TR_v\r\n"
    "a=rtpmap:35 AV1/90000\r\na=rtcp-fb:35 nack\r\na=rtcp-fb:35 nack pli\r\n"
    "a=rtcp-fb:35 transport-cc\r\n"
    "a=rtpmap:36 rtx/90000\r\na=fmtp:36 apt=35\r\n"
    "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
    "a=rtcp-fb:96 transport-cc\r\n"
    "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
    "a=ssrc-group:FID 11 12\r\na=ssrc:11 cname:c\r\na=ssrc:12 cname:c\r\n";

// The subscriber's callbacks run on this thread, as on the signalling thread.
class Worker {
 public:
  // The thread holds the mutex except while a job runs, so post can queue work at any time, and
  // jobs run one at a time in the order they were posted.
  Worker()
      : thread_([this](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          while (true) {
            // The stop-token wait of condition_variable_any also returns when the jthread's
            // destructor requests stop, so destroying a Worker ends this loop without a separate
            // flag.
            cv_.wait(lock, stop, [&] { return !work_.empty(); });
            // On stop, queued work that has not run yet is dropped.
            if (stop.stop_requested())
              return;
            auto work = std::move(work_.front());
            work_.pop_front();
            // The mutex is released while a job runs, so the job itself can post more work without
            // deadlocking.
            lock.unlock();
            work();
            lock.lock();
          }
        }) {}
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    cv_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> work_;
  // Declared last, so it is constructed after, and stopped and joined before, the mutex, condition
  // variable and queue that its loop uses.
  std::jthread thread_;
};

// Returns the SDP that the subscriber produced for the offer, or text starting with "failed: "
// when creation, negotiation or the 10-second wait fails; callers test for that prefix.
std::string answer_to(const std::string& offer) {
  Worker worker;
  std::promise<std::string> answered;
  Subscriber::Callbacks callbacks;
  // Every callback the subscriber posts through here runs on the worker thread.
  callbacks.post = [&](std::function<void()> work) { worker.post(std::move(work)); };
  callbacks.answer_ready = [&](std::string sdp) { answered.set_value(std::move(sdp)); };
  callbacks.negotiation_failed = [&](std::string error) { answered.set_value("failed: " + error); };
  callbacks.local_candidate = [](std::string, std::uint32_t) {};
  callbacks.track = [](std::string, room::TrackKind, std::shared_ptr<room::livekit::FrameFeed>) {};
  callbacks.connection_state = [](bool, bool) {};
  // On failure, the result holds the reason in error(); on success it holds a pointer-like value
  // that is dereferenced to reach the subscriber.
  auto subscriber = Subscriber::create(std::move(callbacks), true, {});
  if (!subscriber)
    return "failed: " + subscriber.error();
  auto answer = answered.get_future();
  // The offer is handed in on the worker thread, the same thread the callbacks run on.
  worker.post([&] { (*subscriber)->answer(offer); });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return "failed: no answer";
  std::string sdp = answer.get();
  std::promise<void> gone;
  // The subscriber is also destroyed on the worker thread, and answer_to waits for that before the
  // worker and the promise, which the callbacks refer to, go out of scope.
  worker.post([&] {
    subscriber->reset();
    gone.set_value();
  });
  gone.get_future().wait();
  return sdp;
}

// A line counts only with CRLF on both sides, so a prefix of a longer line does not match; for the
// same reason, the SDP's very first line can never match.
bool has_line(const std::string& sdp, const std::string& line) {
  return sdp.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Replaces only the first occurrence; from must occur in text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(Answer, TakesTheDecodableCodecWithRetransmissionAndBandwidthFeedback) {
  // First the offer's first codec when we decode it, else the first one we
  // do: never one we cannot decode.
  struct Case {
    std::string offer;
    std::string media;
    std::string payload_type;
    std::string rtx;
    std::string rtpmap;
    std::string refused;
  } cases[] = {
      {AV1_THEN_VP8, "m=video 9 UDP/TLS/RTP/SAVPF 35 36", "35", "36", "AV1/90000", "VP8"},
      {replaced(AV1_THEN_VP8, "AV1/90000", "H265/90000"), "m=video 9 UDP/TLS/RTP/SAVPF 96 97", "96",
       "97", "VP8/90000", "H265"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtpmap);
    const std::string answer = answer_to(c.offer);
    ASSERT_FALSE(answer.starts_with("failed")) << answer;
    EXPECT_TRUE(has_line(answer, c.media)) << answer;
    // The refused codec name is searched for across the whole answer, so no rtpmap or other line
    // may mention it.
    EXPECT_EQ(answer.find(c.refused), std::string::npos) << answer;
    const std::string pt = c.payload_type;
    // For the chosen payload type, the answer must carry its rtpmap, NACK and PLI feedback, the
    // RTX mapping through apt, transport-cc feedback, and the transport-wide congestion control
    // extension at the offered id 3.
    for (const std::string& line :
         {"a=rtpmap:" + pt + " " + c.rtpmap, "a=rtcp-fb:" + pt + " nack",
          "a=rtcp-fb:" + pt + " nack pli", "a=rtpmap:" + c.rtx + " rtx/90000",
          "a=fmtp:" + c.rtx + " apt=" + pt, "a=rtcp-fb:" + pt + " transport-cc",
          std::string("a=extmap:3 http://www.ietf.org/id/"
                      "draft-holmer-rmcat-transport-wide-cc-extensions-01")}) {
      EXPECT_TRUE(has_line(answer, line)) << line << " missing in\n" << answer;
    }
  }
}

}  // namespace

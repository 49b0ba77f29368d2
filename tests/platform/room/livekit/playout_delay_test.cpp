// The playout delay over sequences of pictures at 30 per second: what each
// picture's lateness makes of the delay it is handed on with.
#include "platform/room/livekit/playout_delay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using room::livekit::PlayoutDelay;
using std::chrono::milliseconds;

constexpr milliseconds CAP{250};
constexpr milliseconds FRAME{33};

struct Picture {
  milliseconds at;
  milliseconds lateness;
  milliseconds delay;  // expected
};

struct DelayCase {
  const char* name;
  std::vector<Picture> pictures;
};

class PlayoutDelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(PlayoutDelayTest, FollowsLatePictures) {
  PlayoutDelay delay(CAP);
  for (const Picture& picture : GetParam().pictures) {
    EXPECT_EQ(delay.update(picture.at, picture.lateness), picture.delay)
        << "picture at " << picture.at.count() << " ms, " << picture.lateness.count() << " ms late";
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, PlayoutDelayTest,
                         ::testing::Values(
                             // A clean link: nothing waits, an early picture included.
                             DelayCase{"OnTime",
                                       {{0 * FRAME, milliseconds{0}, milliseconds{0}},
                                        {1 * FRAME, milliseconds{0}, milliseconds{0}},
                                        {2 * FRAME, milliseconds{-5}, milliseconds{0}}}},
                             // A repaired loss: the held-back pictures come together, each less
                             // late than the one before; the delay stays at the first one's
                             // lateness so they go at their own times.
                             DelayCase{"RepairedLoss",
                                       {{0 * FRAME, milliseconds{0}, milliseconds{0}},
                                        {1 * FRAME, milliseconds{100}, milliseconds{100}},
                                        {2 * FRAME, milliseconds{67}, milliseconds{100}},
                                        {3 * FRAME, milliseconds{34}, milliseconds{100}},
                                        {4 * FRAME, milliseconds{2}, milliseconds{100}},
                                        {5 * FRAME, milliseconds{120}, milliseconds{120}}}},
                             // Never more than the jitterbuffer waits.
                             DelayCase{"Capped",
                                       {{0 * FRAME, milliseconds{900}, CAP},
                                        {1 * FRAME, milliseconds{10}, CAP}}},
                             // Held for two seconds after the last late picture, then down by a
                             // twentieth of the stream time: 100 ms after 2 s more.
                             DelayCase{"DecaysAfterTheHold",
                                       {{milliseconds{0}, milliseconds{100}, milliseconds{100}},
                                        {milliseconds{1000}, milliseconds{10}, milliseconds{100}},
                                        {milliseconds{2000}, milliseconds{10}, milliseconds{100}},
                                        {milliseconds{2200}, milliseconds{10}, milliseconds{90}},
                                        {milliseconds{3000}, milliseconds{10}, milliseconds{50}},
                                        {milliseconds{4000}, milliseconds{0}, milliseconds{0}},
                                        {milliseconds{5000}, milliseconds{0}, milliseconds{0}}}},
                             // A picture that needs all of the delay (a keyframe every 1.5 s)
                             // starts the hold again; one late after some decay raises it again.
                             DelayCase{"LatePicturesKeepItUp",
                                       {{milliseconds{0}, milliseconds{40}, milliseconds{40}},
                                        {milliseconds{1500}, milliseconds{40}, milliseconds{40}},
                                        {milliseconds{3000}, milliseconds{5}, milliseconds{40}},
                                        {milliseconds{4000}, milliseconds{5}, milliseconds{15}},
                                        {milliseconds{4100}, milliseconds{30}, milliseconds{30}}}},
                             // Stream time that goes back (a new segment) decays nothing.
                             DelayCase{"TimeGoesBack",
                                       {{milliseconds{5000}, milliseconds{80}, milliseconds{80}},
                                        {milliseconds{0}, milliseconds{0}, milliseconds{80}},
                                        {milliseconds{7000}, milliseconds{0}, milliseconds{80}}}}),
                         [](const auto& c) { return c.param.name; });

}  // namespace

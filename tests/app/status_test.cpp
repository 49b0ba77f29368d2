/*
 * Tests the status events the app sends to its window: the first one from setup, the JSON form of
 * a StatusSnapshot, and the relay that turns camera-state changes into events.
 * Desktop::status_events returns every event sent so far, so tests compare counts before and after
 * an action. The relay tests drive it through vcam commands or through a watch channel fed by
 * hand.
 */
#include <gtest/gtest.h>

#include "app/src/status.hpp"
#include "harness.hpp"
#include "platform/runtime/task.hpp"

namespace {

using app_test::Desktop;
using app_test::Json;

struct FirstStatus {
  bool registered;
  const char* event;
};

class FirstStatusEvent : public ::testing::TestWithParam<FirstStatus> {};

TEST_P(FirstStatusEvent, SetupSendsTheRegistrationResult) {
  Desktop desktop({.camera_registered = GetParam().registered});
  desktop.start();
  auto events = desktop.status_events();
  ASSERT_EQ(events.size(), 1u);
  // Platform and app version are fixed here; only the driver fields follow registration, with
  // driverMessage null when the camera is ready.
  EXPECT_EQ(events[0].dump(), GetParam().event);
  // the tray was refreshed before the event went out
  EXPECT_EQ(desktop.backend->tray("main")->menu_replacements, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Camera, FirstStatusEvent,
    ::testing::Values(
        FirstStatus{
            true,
            R"({"platform":"windows","appVersion":"1.0.2","driver":"ready","driverMessage":null,"vcam":{"state":"idle"}})"},
        FirstStatus{
            false,
            R"({"platform":"windows","appVersion":"1.0.2","driver":"failed","driverMessage":"Nevatro Camera is not registered. Reinstall Nevatro.","vcam":{"state":"idle"}})"}));

TEST(StatusSnapshot, WritesEveryVariantInKeyOrder) {
  // move_to_applications is the one driver status missing from the table below, so its name is
  // checked through the snapshot.
  app::StatusSnapshot snapshot{"windows", "1.0.2-rc.1+b7", app::DriverStatus::move_to_applications,
                               "say \"hi\"", vcam::VcamState::Streaming{640, 360}};
  // Keys come out in a fixed order, the streaming state adds its source size, and the quote inside
  // driverMessage is escaped.
  EXPECT_EQ(
      app::status_snapshot_json(snapshot).dump(),
      R"({"platform":"windows","appVersion":"1.0.2-rc.1+b7","driver":"move_to_applications",)"
      R"("driverMessage":"say \"hi\"","vcam":{"state":"streaming","source_width":640,"source_height":360}})");
  const std::pair<app::DriverStatus, const char*> names[] = {
      {app::DriverStatus::unknown, "unknown"},
      {app::DriverStatus::ready, "ready"},
      {app::DriverStatus::needs_approval, "needs_approval"},
      {app::DriverStatus::needs_reboot, "needs_reboot"},
      {app::DriverStatus::failed, "failed"},
      {app::DriverStatus::unsupported, "unsupported"}};
  // Each remaining status maps to its snake_case name.
  for (const auto& [status, name] : names)
    EXPECT_EQ(app::driver_status_name(status), name);
}

TEST(StatusRelay, EveryPublishBurstEndsWithTheNewestStatus) {
  Desktop desktop({.camera_registered = true});
  // A fake room named studio lets vcam_start get past connecting and on to waiting for a persona.
  desktop.rooms->add_room(std::make_shared<room::fake::Room>("studio"));
  desktop.start();
  const auto before = desktop.status_events().size();

  // idle (the start's own stop), connecting, then waiting for the persona:
  // merged into one to three events, the last one current
  ASSERT_TRUE(desktop.call("vcam_start", Json{{"wsUrl", "wss://r"}, {"token", "t"}}).ok());
  // Polls until the newest event shows the waiting state; only the last event is guaranteed to be
  // current, because earlier states may be merged away.
  ASSERT_TRUE(desktop.backend->wait_for([&] {
    auto events = desktop.status_events();
    return events.size() > before && events.back()["vcam"]["state"] == "waiting_for_persona";
  }));
  const auto after_start = desktop.status_events().size();
  // At most three: one per state passed through, fewer when merged.
  EXPECT_LE(after_start - before, 3u);

  // stopping twice publishes idle twice: the last event is idle, and an
  // unchanged value still counts as a change
  ASSERT_TRUE(desktop.call("vcam_stop").ok());
  ASSERT_TRUE(desktop.backend->wait_for(
      [&] { return desktop.status_events().back()["vcam"]["state"] == "idle"; }));
  const auto after_stop = desktop.status_events().size();
  // A second stop while already idle must still send exactly one event, equal to the one before
  // it.
  ASSERT_TRUE(desktop.call("vcam_stop").ok());
  ASSERT_TRUE(
      desktop.backend->wait_for([&] { return desktop.status_events().size() == after_stop + 1; }));
  auto events = desktop.status_events();
  EXPECT_EQ(events[after_stop], events[after_stop - 1]);
}

TEST(StatusRelay, EndsWhenTheChannelCloses) {
  Desktop desktop;
  desktop.start();
  // A watch channel starting from a default state; the relay gets the receiving end, the desktop's
  // handle and the task's stop token.
  auto [sender, receiver] = rt::Watch<vcam::VcamState>::channel(vcam::VcamState{});
  auto relay =
      rt::spawn([app = desktop.handle(), rx = std::move(receiver)](std::stop_token stop) mutable {
        app::relay_vcam_status(std::move(app), std::move(rx), std::move(stop));
      });
  // One change is left pending before the sender is dropped, which closes the channel.
  sender.send(vcam::VcamState::Connecting{});
  { auto dropped = std::move(sender); }
  relay.join();  // returns once the pending change is handled and the channel is closed
  // The relay's event is delivered through the shell loop, which is drained before counting.
  desktop.backend->run_until_idle();
  // Two events: the one from setup and the one the relay sent for Connecting.
  EXPECT_EQ(desktop.status_events().size(), 2u);
}

}  // namespace

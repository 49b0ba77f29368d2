/*
 * Drives the command bridge through the app_test Desktop harness. Each test starts a desktop,
 * sends commands as the page would, and checks the answer together with its side effects: the
 * stored session, tray menu rebuilds, room joins, status events, opened URLs and log output. A
 * parameterized suite pins exact rejection texts for bad arguments and checks that a rejected call
 * changes nothing. Other tests cover unknown names, decoding beside deeply nested values, ordering
 * of overlapping camera commands, the thread bound for bursts and the install command. start()
 * precedes every call, and run_until_idle or wait_for lets queued work finish before events are
 * counted.
 */
#include <gtest/gtest.h>

#include "app/config/deployment.hpp"
#include "app/src/args.hpp"
#include "app/src/bridge.hpp"
#include "harness.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/workers.hpp"

#include <algorithm>
#include <filesystem>

namespace {

using app_test::Desktop;
using app_test::Json;

// One rejection case: the command name, the body sent (JSON or bytes) and the exact error value
// the call must answer with.
struct Rejection {
  const char* command;
  shell::InvokeBody body;
  std::string text;
};

class ArgumentRejection : public ::testing::TestWithParam<Rejection> {};

// The menu count is read after start, so only the rejected call could change it; no session, menu
// rebuild or room join may follow a refusal.
TEST_P(ArgumentRejection, RejectsWithTheExactTextAndChangesNothing) {
  const auto& c = GetParam();
  Desktop desktop;
  desktop.start();
  const int menus = desktop.backend->tray("main")->menu_replacements;
  auto answer = desktop.call(c.command, c.body);
  // A failed call still carries a value, the error text, which the next line compares as a JSON
  // string.
  ASSERT_FALSE(answer.ok()) << answer.value().dump();
  EXPECT_EQ(answer.value(), Json(c.text));
  EXPECT_FALSE(desktop.session().has_value());
  EXPECT_EQ(desktop.backend->tray("main")->menu_replacements, menus);
  EXPECT_TRUE(desktop.rooms->joins().empty());
}

// Builds a JSON body from text; bytes() builds a binary payload, which every keyed command here
// refuses.
shell::InvokeBody json(const char* text) {
  return Json::parse(text);
}
shell::InvokeBody bytes() {
  return shell::Bytes{1, 2, 3};
}

// A JSON array body counts as missing every key, and keys are matched case-sensitively ("wsurl" is
// not wsUrl). wsUrl is reported before token when both are wrong. A state given as an array is
// read by position, so a list in its third slot fails with "expected a string". A state given as a
// plain string fails as a whole struct.
INSTANTIATE_TEST_SUITE_P(
    Calls, ArgumentRejection,
    ::testing::Values(
        Rejection{
            "dev_log", json("{}"),
            "invalid args `msg` for command `dev_log`: command dev_log missing required key msg"},
        Rejection{"dev_log", json(R"({"msg":5})"),
                  "invalid args `msg` for command `dev_log`: invalid type: integer `5`, expected a "
                  "string"},
        Rejection{
            "dev_log", json(R"([1])"),
            "invalid args `msg` for command `dev_log`: command dev_log missing required key msg"},
        Rejection{"dev_log", bytes(),
                  "invalid args `msg` for command `dev_log`: command dev_log expected a value for "
                  "key msg but the IPC "
                  "call used a bytes payload"},
        Rejection{"vcam_start", json(R"({"wsurl":"wss://r","token":"t"})"),
                  "invalid args `wsUrl` for command `vcam_start`: command vcam_start missing "
                  "required key wsUrl"},
        Rejection{"vcam_start", json("{}"),
                  "invalid args `wsUrl` for command `vcam_start`: command vcam_start missing "
                  "required key wsUrl"},
        Rejection{"vcam_start", json(R"({"wsUrl":"wss://r"})"),
                  "invalid args `token` for command `vcam_start`: command vcam_start missing "
                  "required key token"},
        Rejection{"vcam_start", json(R"({"wsUrl":1.5,"token":"t"})"),
                  "invalid args `wsUrl` for command `vcam_start`: invalid type: floating point "
                  "`1.5`, expected a string"},
        Rejection{"vcam_start", bytes(),
                  "invalid args `wsUrl` for command `vcam_start`: command vcam_start expected a "
                  "value for key wsUrl but "
                  "the IPC call used a bytes payload"},
        Rejection{"tray_update", json("{}"),
                  "invalid args `state` for command `tray_update`: command tray_update missing "
                  "required key state"},
        Rejection{"tray_update", json(R"({"state":{"busy":"no","personas":[]}})"),
                  "invalid args `state` for command `tray_update`: invalid type: string \"no\", "
                  "expected a boolean"},
        // entries are read in key order, not in the order sent
        Rejection{"tray_update", json(R"({"state":{"personas":[{"id":1}],"busy":"no"}})"),
                  "invalid args `state` for command `tray_update`: invalid type: string \"no\", "
                  "expected a boolean"},
        Rejection{"tray_update", json(R"({"state":{"busy":true,"personas":[{"id":"p1"}]}})"),
                  "invalid args `state` for command `tray_update`: missing field `name`"},
        Rejection{"tray_update", json(R"({"state":[null,true,[]]})"),
                  "invalid args `state` for command `tray_update`: invalid type: sequence, "
                  "expected a string"},
        Rejection{"tray_update", json(R"({"state":"live"})"),
                  "invalid args `state` for command `tray_update`: invalid type: string \"live\", "
                  "expected struct "
                  "SessionState"},
        // the access policy refuses names it does not list before the bridge sees them
        Rejection{"vcam_Status", json("{}"), "Command vcam_Status not allowed by ACL"}));

// Json::parse must accept the 200000-deep array, and both decoders must still succeed on the same
// body while that array sits under a key neither of them asks for.
TEST(Arguments, IgnoreDeeplyNestedValuesOfOtherKeys) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  shell::InvokeBody body =
      Json::parse(R"({"msg":"m","state":{"busy":true,"personas":[],"extra":)" + deep + "}}");
  auto session = app::decode_session_arg(body, "tray_update", "state");
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(session->busy);
  EXPECT_EQ(app::decode_text_arg(body, "dev_log", "msg"), "m");
}

// The call is built directly for dispatch_command, bypassing the access policy. The names include
// a wrong-case name, a trailing space, the empty name and a plugin-style name, and dispatch must
// return false for each without using the empty responder.
TEST(Bridge, DeclinesEveryOtherNameWithoutAnswering) {
  Desktop desktop;
  desktop.start();
  for (const char* name : {"vcam_Status", "vcam_status ", "", "plugin:x|y", "tray"}) {
    shell::Invoke call{.command = name,
                       .body = Json::object(),
                       .webview_label = "main",
                       .window_label = "main",
                       .page_url = app_test::kPage,
                       .grants = {},
                       .app = desktop.handle(),
                       .responder = {}};
    EXPECT_FALSE(app::dispatch_command(call)) << name;
  }
}

// The state arrives in array form: null, true, null, empty list map to the SessionState fields in
// that order, and the unknown top-level "extra" key is ignored.
TEST(Bridge, TrayUpdateStoresTheStateRebuildsTheMenuAndAnswersNull) {
  Desktop desktop;
  desktop.start();
  const int menus = desktop.backend->tray("main")->menu_replacements;
  const auto events = desktop.status_events().size();

  auto answer =
      desktop.call("tray_update", Json::parse(R"({"state":[null,true,null,[]],"extra":1})"));
  ASSERT_TRUE(answer.ok()) << answer.value().dump();
  EXPECT_EQ(answer.value(), Json(nullptr));
  EXPECT_EQ(desktop.session(), (app::SessionState{std::nullopt, true, std::nullopt, {}}));
  EXPECT_EQ(desktop.backend->tray("main")->menu_replacements, menus + 1);

  // the same state again still rebuilds the menu; no event either time
  ASSERT_TRUE(
      desktop.call("tray_update", Json::parse(R"({"state":{"busy":true,"personas":[]}})")).ok());
  EXPECT_EQ(desktop.backend->tray("main")->menu_replacements, menus + 2);
  // Draining queued work first means a late status event would still be counted.
  desktop.backend->run_until_idle();
  EXPECT_EQ(desktop.status_events().size(), events);
}

TEST(Bridge, DevLogAnswersNull) {
  Desktop desktop;
  desktop.start();
  auto answer = desktop.call("dev_log", Json{{"msg", ""}});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), Json(nullptr));
}

// With the camera registered the driver reads "ready". The exact dump pins key order, the null
// driverMessage and the idle state, and two calls must give equal snapshots without emitting an
// event.
TEST(Bridge, VcamStatusTwiceGivesEqualSnapshotsAndNoEvent) {
  Desktop desktop({.camera_registered = true});
  desktop.start();
  const auto events = desktop.status_events().size();
  auto first = desktop.call("vcam_status");
  auto second = desktop.call("vcam_status");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(
      first.value().dump(),
      R"({"platform":"windows","appVersion":"1.0.2","driver":"ready","driverMessage":null,"vcam":{"state":"idle"}})");
  EXPECT_EQ(first.value(), second.value());
  desktop.backend->run_until_idle();
  EXPECT_EQ(desktop.status_events().size(), events);
}

// The trace-level capture collects every log message. The fake room is added before start so that
// the first join has a room to connect to.
TEST(Bridge, VcamStartAnswersTheSnapshotAfterTheJoinAndNeverLogsTheToken) {
  logging::Capture capture("trace");
  Desktop desktop;
  desktop.rooms->add_room(std::make_shared<room::fake::Room>("studio"));
  desktop.start();

  auto answer =
      desktop.call("vcam_start", Json{{"wsUrl", "wss://room.example"}, {"token", "tok-SECRET-1"}});
  ASSERT_TRUE(answer.ok()) << answer.value().dump();
  EXPECT_EQ(answer.value()["vcam"], (Json{{"state", "waiting_for_persona"}}));
  ASSERT_EQ(desktop.rooms->joins().size(), 1u);
  EXPECT_EQ(desktop.rooms->joins()[0].address, "wss://room.example");
  EXPECT_EQ(desktop.rooms->joins()[0].token, "tok-SECRET-1");

  // a failed join is rejected with the join's text, which carries no token
  desktop.rooms->add_failure("server said no");
  // add_failure makes the next join fail; the answer is the join's own message behind a fixed
  // prefix.
  auto failed =
      desktop.call("vcam_start", Json{{"wsUrl", "wss://room.example"}, {"token", "tok-SECRET-2"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.value(), Json("could not join the room: server said no"));

  auto stopped = desktop.call("vcam_stop");
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.value()["vcam"], (Json{{"state", "idle"}}));

  // After queued work drains, neither log messages nor status events may contain the token text of
  // either start.
  desktop.backend->run_until_idle();
  for (const auto& message : capture.messages())
    EXPECT_EQ(message.find("tok-SECRET"), std::string::npos) << message;
  for (const auto& event : desktop.status_events())
    EXPECT_EQ(event.dump().find("tok-SECRET"), std::string::npos);
}

// A page that fires starts and then a stop without awaiting them: the last
// command issued decides the end state, and the stop answers last.
TEST(Bridge, CameraCommandsTakeEffectInIssueOrder) {
  // One fake room per start, so the close calls of each joined session can be counted separately.
  constexpr int kStarts = 20;
  Desktop desktop;
  std::vector<std::shared_ptr<room::fake::Room>> rooms;
  for (int i = 0; i < kStarts; ++i) {
    rooms.push_back(std::make_shared<room::fake::Room>("room-" + std::to_string(i)));
    desktop.rooms->add_room(rooms.back());
  }
  desktop.start();
  std::vector<shell::headless::PageCall> starts;
  // invoke returns at once without waiting, so all twenty starts are queued before the stop. Only
  // the stop is awaited through call.
  for (int i = 0; i < kStarts; ++i) {
    starts.push_back(desktop.backend->invoke(
        "main", "vcam_start", Json{{"wsUrl", "wss://room.example"}, {"token", std::to_string(i)}}));
  }
  auto stop = desktop.call("vcam_stop");
  ASSERT_TRUE(stop.ok());
  for (auto& start : starts) {
    EXPECT_TRUE(start.done());  // answered before the stop
    EXPECT_TRUE(start.ok());
  }
  EXPECT_EQ(stop.value()["vcam"], (Json{{"state", "idle"}}));
  EXPECT_EQ(desktop.state->vcam.status(), vcam::VcamState::Idle{});
  ASSERT_EQ(desktop.rooms->joins().size(), std::size_t{kStarts});
  // Joins are recorded in issue order, which the token i in each position shows.
  for (int i = 0; i < kStarts; ++i) {
    EXPECT_EQ(desktop.rooms->joins()[i].token, std::to_string(i));
    EXPECT_EQ(rooms[i]->close_calls(), 1) << i;  // every session was left, the last by the stop
  }
}

// Threads of this process, from the kernel's list.
std::size_t thread_count() {
  // Each entry of /proc/self/task is one thread of this process, so this works only where that
  // directory exists.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// A burst of camera commands queues on the bounded workers.
TEST(Bridge, BurstOfCallsRunsOnBoundedThreads) {
  // The 2000 stops are issued without waiting. The thread count is sampled on each poll of
  // wait_for and the peak kept, so a spike between polls goes unseen.
  constexpr int kCalls = 2000;
  Desktop desktop;
  desktop.start();
  const std::size_t before = thread_count();
  std::vector<shell::headless::PageCall> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(desktop.backend->invoke("main", "vcam_stop"));
  std::size_t most = before;
  ASSERT_TRUE(desktop.backend->wait_for([&] {
    most = std::max(most, thread_count());
    return std::all_of(calls.begin(), calls.end(), [](const auto& call) { return call.done(); });
  }));
  // The bound allows the threads present before the burst plus the worker pool's maximum.
  EXPECT_LE(most, before + rt::workers().max_workers());
  for (const auto& call : calls)
    EXPECT_TRUE(call.ok());
}

TEST(Bridge, VcamInstallRetestsWhileNotFailedAndOpensTheDownloadPageWhileFailed) {
  Desktop desktop({.camera_registered = true});
  desktop.start();
  auto events = desktop.status_events().size();

  // While the driver is not failed, install runs a new registration test, emits one status event
  // and opens no page.
  auto ready = desktop.call("vcam_install");
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready.value()["driver"], "ready");
  ASSERT_TRUE(
      desktop.backend->wait_for([&] { return desktop.status_events().size() == events + 1; }));
  EXPECT_TRUE(desktop.backend->opened_urls().empty());

  // the registration goes away: the next test records the failure and emits
  std::filesystem::remove_all(desktop.root / "config");
  auto failed = desktop.call("vcam_install");
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed.value()["driver"], "failed");
  EXPECT_EQ(failed.value()["driverMessage"],
            "Nevatro Camera is not registered. Reinstall Nevatro.");
  ASSERT_TRUE(
      desktop.backend->wait_for([&] { return desktop.status_events().size() == events + 2; }));

  // while failed: the download page on every call (also when it cannot be
  // opened), no new test, no event
  desktop.register_camera();
  for (bool opener_fails : {false, true}) {
    desktop.backend->fail_open_url(opener_fails ? std::optional<std::string>("no handler")
                                                : std::nullopt);
    auto again = desktop.call("vcam_install");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), failed.value());
  }
  desktop.backend->run_until_idle();
  EXPECT_EQ(desktop.status_events().size(), events + 2);
  // Exactly one URL is recorded. The call that first found the failure opened nothing, and the
  // open that was made to fail is not listed, yet its call still answered ok.
  EXPECT_EQ(desktop.backend->opened_urls(),
            std::vector<std::string>{std::string(app_config::DOWNLOAD_PAGE_URL)});
}

}  // namespace

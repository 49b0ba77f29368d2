// Calls from pages: admission, dispatch, answers; events to listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/runtime/task.hpp"
#include "tests/platform/shell/fixture.hpp"

namespace {

using shell::Json;
using shell_test::Harness;

// Records what reached the application's command handler.
struct Dispatch {
  // Holds the command names in the order the handler received them. Tests compare it to prove that
  // refused calls never reached the handler.
  std::vector<std::string> seen;
  std::vector<shell::Invoke> parked;  // answered later by the test
};

// Each test gets a fresh harness with window "main" open on kPage, already started and run until
// idle.
struct IpcTest : ::testing::Test {
  Harness h;
  // A shared_ptr lets the handler lambda kept by the builder and the test share one record.
  std::shared_ptr<Dispatch> dispatch = std::make_shared<Dispatch>();

  void SetUp() override {
    auto b = h.builder();
    // Returning true means handled. Returning false declines the name, which the page receives as
    // "Command … not found".
    b.invoke_handler([d = dispatch](shell::Invoke& call) {
      d->seen.push_back(call.command);
      if (call.command == "greet") {
        const Json* args = call.json();
        // The handler echoes the name (null when the body is not JSON), the page URL, the window
        // label and how many grants admitted the call.
        call.responder.resolve(Json{{"hello", args ? (*args)["name"] : Json()},
                                    {"from", call.page_url},
                                    {"window", call.window_label},
                                    {"grants", call.grants.size()}});
        return true;
      }
      if (call.command == "bytes") {
        auto* bytes = std::get_if<shell::Bytes>(&call.body);
        call.responder.resolve(bytes ? Json(bytes->size()) : Json("not bytes"));
        return true;
      }
      if (call.command == "later") {
        // Answered from another thread, as an asynchronous command would.
        std::thread([call = std::move(call)]() mutable {
          call.responder.resolve(Json("done later"));
        }).detach();
        return true;
      }
      // The test at the end shows that the core then answers "command drop ended without an
      // answer".
      if (call.command == "drop")
        return true;  // handled, but the responder goes unanswered
      return false;
    });
    h.build(b);
    // The main window is opened before start so that start's run_until_idle also settles its page.
    h.open_main();
    h.start();
  }
};

TEST_F(IpcTest, AdmittedCallReachesTheHandlerWithItsContext) {
  // Of the two grants for greet, only the remote one fits kPage, hence grants is 1.
  auto answer = h.call("greet", Json{{"name", "Ada"}});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(
      answer.value(),
      (Json{{"hello", "Ada"}, {"from", shell_test::kPage}, {"window", "main"}, {"grants", 1}}));

  // After main navigates to an app page, the handler sees page_url as "local".
  h.backend->navigate("main", "/index.html", true);
  auto local = h.call("greet", Json{{"name", "Bo"}});
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local.value()["from"], "local");
}

TEST_F(IpcTest, AuthorityRefusesBeforeAnyDispatch) {
  struct Case {
    const char* label;
    const char* page;
    const char* command;
  };
  const Case cases[] = {
      {"main", "http://app.example/streaming", "greet"},  // wrong scheme
      {"main", "https://evil.example/", "greet"},         // wrong host
      {"other", shell_test::kPage, "greet"},              // wrong window
      {"main", shell_test::kPage, "not_listed"},          // no grant at all
      {"main", shell_test::kPage, "plugin:event|emit"},   // plugin command not granted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.page + " " + c.command);
    auto call = h.backend->invoke_from(c.label, c.page, false, c.command);
    ASSERT_TRUE(h.backend->wait_for([&] { return call.done(); }));
    EXPECT_FALSE(call.ok());
    // Every refusal yields the same ACL text, whatever the reason (scheme, host, window or missing
    // grant).
    EXPECT_EQ(call.value(), Json(std::string("Command ") + c.command + " not allowed by ACL"));
  }
  EXPECT_TRUE(dispatch->seen.empty());
}

TEST_F(IpcTest, ArgumentsNestedTooDeeplyAreRejectedBeforeDispatch) {
  auto nested = [](std::size_t depth) {
    return Json::parse(std::string(depth, '[') + std::string(depth, ']'));
  };
  // The exact limit still passes. The body is JSON, not bytes, so the handler answers "not bytes";
  // the error text shows the limit as 256.
  auto deepest = h.call("bytes", nested(shell::MAX_ARGUMENT_DEPTH));
  ASSERT_TRUE(deepest.ok());
  EXPECT_EQ(deepest.value(), "not bytes");

  for (std::size_t depth : {shell::MAX_ARGUMENT_DEPTH + 1, std::size_t{200000}}) {
    auto answer = h.call("bytes", nested(depth));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.value(), "invalid args for command bytes: nested deeper than 256 levels");
  }
  // within an object too, and only for admitted calls
  auto in_object = h.call("greet", Json{{"name", "x"}, {"extra", nested(256)}});
  EXPECT_EQ(in_object.value(), "invalid args for command greet: nested deeper than 256 levels");
  // Admission is checked before depth, so a refused call gets the ACL text even at depth 300.
  auto refused = h.call("not_listed", nested(300));
  EXPECT_EQ(refused.value(), "Command not_listed not allowed by ACL");
  // Only the first bytes call, at the exact limit, was dispatched.
  EXPECT_EQ(dispatch->seen, std::vector<std::string>{"bytes"});
}

TEST_F(IpcTest, DeclinedNamesAreRejectedAsNotFound) {
  // vcam_Status and missing are granted, but the handler declines them; no case folding makes
  // vcam_Status match anything.
  for (const char* name : {"vcam_Status", "missing", "plugin:opener|open_url"}) {
    SCOPED_TRACE(name);
    auto answer = h.call(name);
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(answer.value(), Json(std::string("Command ") + name + " not found"));
  }
  // The opener plugin is not registered here: only the app's names reach its handler.
  EXPECT_EQ(dispatch->seen, (std::vector<std::string>{"vcam_Status", "missing"}));
}

TEST_F(IpcTest, RawBytesPayloadReachesTheHandler) {
  // The five raw bytes reach the handler as Bytes, including 0 and 255, and it answers with their
  // count.
  auto answer = h.call("bytes", shell::Bytes{1, 2, 3, 0, 255});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), Json(5));
}

TEST_F(IpcTest, AnswerFromAnotherThreadArrivesOnce) {
  auto answer = h.call("later");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), Json("done later"));
}

TEST_F(IpcTest, UnansweredCallIsRejectedRatherThanLeftHanging) {
  auto answer = h.call("drop");
  EXPECT_FALSE(answer.ok());
  EXPECT_EQ(answer.value(), Json("command drop ended without an answer"));
}

// listen returns the handler's id. When admitted is given, it also captures the page call's
// answer, whose value must equal that id.
TEST_F(IpcTest, EventsReachExactlyTheHandlersThatStillListen) {
  Harness& x = h;
  shell::headless::PageCall admitted;
  const auto first = x.backend->listen("main", "vcam-status", &admitted);
  const auto second = x.backend->listen("main", "vcam-status");
  const auto other = x.backend->listen("main", "tray-command");
  ASSERT_TRUE(x.backend->wait_for([&] { return admitted.done(); }));
  x.backend->run_until_idle();
  ASSERT_TRUE(admitted.ok());
  EXPECT_EQ(admitted.value(), Json(first));

  // n1 is emitted while both vcam-status handlers listen, and second is removed before n2, so
  // second receives only n1.
  ASSERT_TRUE(x.handle().emit("vcam-status", Json{{"n", 1}}).has_value());
  x.backend->unlisten("main", "vcam-status", second);
  x.backend->run_until_idle();
  // From a worker thread: delivered on the main loop.
  std::thread([&] { (void)x.handle().emit("vcam-status", Json{{"n", 2}}); }).join();
  x.backend->run_until_idle();

  EXPECT_EQ(x.backend->received("main", "vcam-status", first),
            (std::vector<Json>{{{"n", 1}}, {{"n", 2}}}));
  EXPECT_EQ(x.backend->received("main", "vcam-status", second), (std::vector<Json>{{{"n", 1}}}));
  EXPECT_TRUE(x.backend->received("main", "tray-command", other).empty());

  // A new document drops the old one's handlers.
  x.backend->navigate("main", "https://app.example/other");
  // After navigation, first stops receiving, and its count stays at the two events from the old
  // document.
  x.backend->run_until_idle();
  (void)x.handle().emit("vcam-status", Json{{"n", 3}});
  x.backend->run_until_idle();
  EXPECT_EQ(x.backend->received("main", "vcam-status", first).size(), 2u);
}

TEST_F(IpcTest, EmitToReachesOnlyTheTargetAndChecksTheName) {
  auto extra =
      shell::WindowBuilder(h.handle(), "side", shell::WebviewUrl::app("/index.html")).build();
  ASSERT_TRUE(extra.has_value());
  const auto in_main = h.backend->listen("main", "tray-command");
  const auto in_side = h.backend->listen("side", "tray-command");
  h.backend->run_until_idle();

  ASSERT_TRUE(h.handle().emit_to("main", "tray-command", Json{{"action", "stop"}}).has_value());
  ASSERT_TRUE(h.handle().emit_to("side", "tray-command", Json{{"action", "start"}}).has_value());
  h.backend->run_until_idle();
  EXPECT_EQ(h.backend->received("main", "tray-command", in_main),
            (std::vector<Json>{{{"action", "stop"}}}));
  EXPECT_EQ(h.backend->received("side", "tray-command", in_side),
            (std::vector<Json>{{{"action", "start"}}}));
  // Exactly two events were delivered, which shows emit_to did not broadcast to other windows.
  EXPECT_EQ(h.backend->events().size(), 2u);

  // An empty name, a space, a quote or a dot is rejected, while letters, digits and - / : _ are
  // accepted.
  for (const char* bad : {"", "has space", "quote\"", "dot.name"}) {
    EXPECT_FALSE(h.handle().emit(bad, Json()).has_value()) << bad;
  }
  EXPECT_TRUE(h.handle().emit("a-b/c:d_e9", Json()).has_value());
}

TEST_F(IpcTest, ListenWithBadArgumentsIsRejected) {
  // Rejected inputs are: no event, a missing handler, a bad event name, and a negative handler id.
  // A raw Bytes body is refused as well.
  for (const Json& args :
       {Json::object(), Json{{"event", "x"}}, Json{{"event", "bad name"}, {"handler", 1}},
        Json{{"event", "x"}, {"handler", -1}}}) {
    auto answer = h.call("plugin:event|listen", args);
    EXPECT_FALSE(answer.ok()) << args.dump();
  }
  auto bytes = h.call("plugin:event|listen", shell::Bytes{1});
  EXPECT_FALSE(bytes.ok());
}

}  // namespace

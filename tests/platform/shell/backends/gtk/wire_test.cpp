/*
 * Tests the GTK backend's wire helpers. parse_page_request turns a page's JSON text into a command
 * with a JSON or byte body, or into an error text. is_committed_document decides, as the cases
 * show, by scheme, host and effective port. answer_text and event_script build the texts sent back
 * to a page. Further tests cover webview addresses and asset content types, accelerators mapped to
 * GDK keys and masks, and menu_nodes turning a Menu into a tree. Each parameterised suite names
 * its cases from their own fields, so a failure shows which input broke.
 */
#include "platform/shell/backends/gtk/wire.hpp"
#include "platform/shell/backends/gtk/web_context.hpp"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace shell::gtk {
namespace {

// Exactly one of command and error is set per case, and the test chooses its branch by whether
// command is non-null.
struct RequestCase {
  const char* name;
  std::string text;
  const char* command;  // when read
  const char* error;    // when not
};

class PageRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(PageRequestTest, ReadsOrNamesTheProblem) {
  const auto& c = GetParam();
  // The result behaves like an expected value: it is true when read, and error() holds the text
  // otherwise.
  auto request = parse_page_request(c.text);
  if (c.command) {
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->command, c.command);
  } else {
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), c.error);
  }
}

// The lambda at the end turns each case's name into the test's suffix, so names must stay valid
// gtest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Wire, PageRequestTest,
    ::testing::Values(
        RequestCase{"json_payload", R"({"id":7,"cmd":"vcam_start","payload":{"wsUrl":"wss://x"}})",
                    "vcam_start", nullptr},
        RequestCase{"no_payload_is_empty_object", R"({"id":1,"cmd":"vcam_status"})", "vcam_status",
                    nullptr},
        RequestCase{"bytes", R"({"id":2,"cmd":"upload","bytes":"AQID"})", "upload", nullptr},
        // the depth of the arguments is the shell core's to judge, alike for every backend
        RequestCase{"deep",
                    R"({"id":6,"cmd":"x","payload":)" + std::string(100000, '[') +
                        std::string(100000, ']') + "}",
                    "x", nullptr},
        RequestCase{"not_json", "{", nullptr, "the request is not valid JSON"},
        RequestCase{"array", "[1]", nullptr, "the request is not a JSON object"},
        // what JSON.stringify writes for a string cut inside an emoji
        RequestCase{"lone_high_surrogate", R"({"id":3,"cmd":"x","payload":{"s":"x\ud83d"}})",
                    nullptr, "the request holds a lone UTF-16 surrogate in a string"},
        RequestCase{"lone_low_surrogate", R"({"id":3,"cmd":"x","payload":["\udc00x"]})", nullptr,
                    "the request holds a lone UTF-16 surrogate in a string"},
        RequestCase{"number_overflow", R"({"id":3,"cmd":"x","payload":{"n":-1e400}})", nullptr,
                    "the request holds a number outside the range of a double"},
        RequestCase{"no_command", R"({"id":4})", nullptr, "the request names no command"},
        RequestCase{"command_not_text", R"({"id":4,"cmd":5})", nullptr,
                    "the request names no command"},
        RequestCase{"bad_base64", R"({"id":5,"cmd":"x","bytes":"A$=="})", nullptr,
                    "the request's bytes are not base64"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(Wire, CommittedDocument) {
  // the same document after a history or fragment change
  EXPECT_TRUE(is_committed_document("https://a.example/x?y#z", "https://a.example/"));
  EXPECT_TRUE(is_committed_document("https://a.example:443/", "https://a.example/"));
  EXPECT_TRUE(
      is_committed_document("nevatro://localhost/other.html", "nevatro://localhost/index.html"));
  // another document: the one being left for a pending navigation, or a stale one
  EXPECT_FALSE(is_committed_document("http://127.0.0.1:3000/", "http://localhost:3000/"));
  EXPECT_FALSE(is_committed_document("http://localhost:3001/", "http://localhost:3000/"));
  EXPECT_FALSE(is_committed_document("http://a.example/", "https://a.example/"));
  EXPECT_FALSE(is_committed_document("https://evil.example/", "nevatro://localhost/index.html"));
  EXPECT_FALSE(is_committed_document("https://a.example/", ""));
  EXPECT_FALSE(is_committed_document("", "https://a.example/"));
}

// The repeated key "b" keeps its last value 2. The base64 text "AP8=" decodes to the two bytes
// 0x00 and 0xff.
TEST(Wire, RequestBodies) {
  auto json = parse_page_request(
      R"({"id":1,"cmd":"tray_update","payload":{"state":{"busy":false},"b":1,"b":2}})");
  ASSERT_TRUE(json);
  // The body is a variant of Json or Bytes; std::get throws bad_variant_access on the wrong
  // alternative, which fails the test.
  const Json& body = std::get<Json>(json->body);
  EXPECT_EQ(json->command, "tray_update");
  EXPECT_EQ(body.at("state").at("busy"), false);
  EXPECT_EQ(body.at("b"), 2);  // a repeated key keeps its last value

  auto bytes = parse_page_request(R"({"id":2,"cmd":"x","bytes":"AP8="})");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<Bytes>(bytes->body), (Bytes{0x00, 0xff}));
}

// answer_text writes the fields in the order id, ok, value. A false ok carries the error text as
// value.
TEST(Wire, AnswerAndEventTexts) {
  EXPECT_EQ(answer_text(3, IpcAnswer{true, Json(nullptr)}), R"({"id":3,"ok":true,"value":null})");
  EXPECT_EQ(answer_text(4, IpcAnswer{false, Json("Command x not allowed by ACL")}),
            R"({"id":4,"ok":false,"value":"Command x not allowed by ACL"})");
  // Text that is not UTF-8 is replaced, never thrown on.
  EXPECT_NO_THROW(answer_text(5, IpcAnswer{true, Json(std::string("\xff\xfe"))}));

  // The list {11, 12} is written as a JavaScript array literal followed by forEach, and the
  // event's own JSON holds event, id and payload.
  EventDelivery delivery{"vcam-status", 9, {11, 12}, Json::parse(R"({"vcam":{"state":"idle"}})")};
  std::string script = event_script(delivery);
  EXPECT_NE(script.find(R"({"event":"vcam-status","id":9,"payload":{"vcam":{"state":"idle"}}})"),
            std::string::npos);
  EXPECT_NE(script.find("[11,12].forEach"), std::string::npos);
}

// A leading slash is optional in app paths, and both forms give the same address. External URLs
// pass through unchanged. is_app_uri wants the exact scheme, and an unknown extension falls back
// to application/octet-stream.
TEST(Wire, WebviewAddresses) {
  EXPECT_EQ(webview_address(WebviewUrl::app("/index.html")), "nevatro://localhost/index.html");
  EXPECT_EQ(webview_address(WebviewUrl::app("index.html")), "nevatro://localhost/index.html");
  EXPECT_EQ(webview_address(WebviewUrl::external(*url::parse("http://localhost:3000/a?b"))),
            "http://localhost:3000/a?b");
  EXPECT_TRUE(is_app_uri("nevatro://localhost/index.html"));
  EXPECT_FALSE(is_app_uri("nevatrox://localhost/"));
  EXPECT_FALSE(is_app_uri("https://nevatro.example/"));
  EXPECT_EQ(asset_content_type("/index.html"), "text/html");
  EXPECT_EQ(asset_content_type("/blob"), "application/octet-stream");
}

struct AcceleratorCase {
  const char* text;
  unsigned key;
  unsigned modifiers;
};

class AcceleratorTest : public ::testing::TestWithParam<AcceleratorCase> {};

// Parsing and GDK mapping are separate steps. The cases show CmdOrCtrl becoming GDK_CONTROL_MASK,
// Alt becoming GDK_MOD1_MASK, and Enter becoming GDK_KEY_Return.
TEST_P(AcceleratorTest, MapsToGdk) {
  auto parsed = Accelerator::parse(GetParam().text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  auto gdk = gdk_accelerator(*parsed);
  ASSERT_TRUE(gdk);
  EXPECT_EQ(gdk->key, GetParam().key);
  EXPECT_EQ(gdk->modifiers, GetParam().modifiers);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, AcceleratorTest,
    ::testing::Values(AcceleratorCase{"CmdOrCtrl+Q", GDK_KEY_q, GDK_CONTROL_MASK},
                      AcceleratorCase{"Shift+Alt+F4", GDK_KEY_F4, GDK_SHIFT_MASK | GDK_MOD1_MASK},
                      AcceleratorCase{"Super+PageDown", GDK_KEY_Page_Down, GDK_SUPER_MASK},
                      AcceleratorCase{"Ctrl+Space", GDK_KEY_space, GDK_CONTROL_MASK},
                      AcceleratorCase{"Ctrl+Enter", GDK_KEY_Return, GDK_CONTROL_MASK},
                      AcceleratorCase{"Ctrl+1", GDK_KEY_1, GDK_CONTROL_MASK}),
    [](const auto& test_case) {
      // Each character outside letters and digits becomes '_', so "CmdOrCtrl+Q" names its case
      // CmdOrCtrl_Q. The unsigned char cast avoids undefined behaviour in isalnum for negative
      // chars.
      std::string name = test_case.param.text;
      for (auto& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
          c = '_';
      }
      return name;
    });

TEST(Wire, MenuNodesKeepOrderKindsAndFlags) {
  Menu menu;
  // An item built with false for its third argument comes out with enabled false (see nodes[0]).
  ASSERT_TRUE(menu.append(*menu_item("info", "Session: live", false)));
  ASSERT_TRUE(menu.append(Separator{}));
  Submenu personas{"personas", "Persona", true, {}};
  ASSERT_TRUE(personas.append(CheckMenuItem{"persona:", "None (original face)", true, true}));
  ASSERT_TRUE(personas.append(CheckMenuItem{"persona:a:b", "A_b", false, false}));
  ASSERT_TRUE(menu.append(personas));
  ASSERT_TRUE(menu.append(*menu_item("quit", "Quit Nevatro", true, "CmdOrCtrl+Q")));

  // menu_nodes keeps append order and nests submenu children. Texts such as "A_b" and ids with
  // colons come through verbatim.
  auto nodes = menu_nodes(menu);
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0].kind, MenuNode::Kind::item);
  EXPECT_FALSE(nodes[0].enabled);
  EXPECT_FALSE(nodes[0].accelerator);
  EXPECT_EQ(nodes[1].kind, MenuNode::Kind::separator);
  ASSERT_EQ(nodes[2].kind, MenuNode::Kind::submenu);
  ASSERT_EQ(nodes[2].children.size(), 2u);
  EXPECT_EQ(nodes[2].children[0].kind, MenuNode::Kind::check);
  EXPECT_TRUE(nodes[2].children[0].checked);
  EXPECT_EQ(nodes[2].children[1].id, "persona:a:b");
  EXPECT_EQ(nodes[2].children[1].text, "A_b");
  EXPECT_FALSE(nodes[2].children[1].enabled);
  // Only the item given "CmdOrCtrl+Q" carries an accelerator, and its key maps to GDK_KEY_q.
  ASSERT_TRUE(nodes[3].accelerator);
  EXPECT_EQ(nodes[3].accelerator->key, static_cast<unsigned>(GDK_KEY_q));
}

}  // namespace
}  // namespace shell::gtk

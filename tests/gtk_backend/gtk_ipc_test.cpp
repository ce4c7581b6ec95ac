#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/backends/gtk/ipc.hpp"

namespace harvelo::fw::gtk {
namespace {

// Only scheme harvelo with host exactly localhost counts. Scheme and host match regardless of
// case. A host that merely starts with localhost, a port, user info, or any other scheme is
// refused.
TEST(GtkIpcOrigin, RecognisesOnlyTheApplicationOrigin) {
  struct Case {
    const char* uri;
    bool local;
  };
  const Case cases[] = {
      {"harvelo://localhost/", true},
      {"harvelo://localhost", true},
      {"harvelo://localhost/feed/compact", true},
      {"harvelo://localhost?x=1", true},
      {"HARVELO://LOCALHOST/index.html", true},
      {"harvelo://localhost.evil.com/", false},
      {"harvelo://localhost:8080/", false},
      {"harvelo://user@localhost/", false},
      {"harvelo://other/", false},
      {"https://localhost/", false},
      {"http://harvelo.localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_origin(c.uri), c.local) << c.uri;
}

// The path comes back with its percent escapes intact and with query and fragment cut off. An
// empty path becomes "/", and any URI outside the origin gives nullopt.
TEST(GtkIpcOrigin, RequestPathKeepsEncodingAndDropsQuery) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"harvelo://localhost/", "/"},
      {"harvelo://localhost", "/"},
      {"harvelo://localhost/feed/compact", "/feed/compact"},
      {"harvelo://localhost/assets/index-abc.js?v=2#x", "/assets/index-abc.js"},
      {"harvelo://localhost/a%20b.svg", "/a%20b.svg"},
      {"harvelo://other/index.html", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app_request_path(c.uri), c.path) << c.uri;
}

// Paths with or without a leading slash are joined under the origin with one slash; an empty path
// gives the root.
TEST(GtkIpcOrigin, WindowUrlIsUnderTheOrigin) {
  EXPECT_EQ(app_url("index.html"), "harvelo://localhost/index.html");
  EXPECT_EQ(app_url("/feed/compact"), "harvelo://localhost/feed/compact");
  EXPECT_EQ(app_url(""), "harvelo://localhost/");
}

// What a hostile page can post to the raw message handler, whatever the bridge module checks:
// values nested past the limit are refused while parsing, before anything copies them.
TEST(GtkIpcCall, RefusesValuesNestedTooDeeply) {
  // Builds {"cmd":cmd,"args":{key:[[…]]}} with depth brackets; the doubled braces in the format
  // string are literal braces.
  auto message = [](std::string_view cmd, std::string_view key, size_t depth) {
    return fmt::format(R"({{"cmd":"{}","args":{{"{}":{}{}}}}})", cmd, key, std::string(depth, '['),
                       std::string(depth, ']'));
  };
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // The call object and its args object add two levels of their own: 126 arrays plus 2 is 128 and
  // passes, 127 plus 2 is 129 and fails. The limit therefore counts from the message root.
  const Case cases[] = {
      {"broadcast_alert, 100,000 levels", message("broadcast_alert", "alert", 100'000), false},
      {"broadcast_alert, 300,000 levels", message("broadcast_alert", "alert", 300'000), false},
      {"plugin:event|emit, 300,000 levels", message("plugin:event|emit", "payload", 300'000), false},
      {"unterminated, 300,000 levels", R"({"cmd":"x","args":)" + std::string(300'000, '{'), false},
      {"126 levels under the message and its arguments", message("broadcast_alert", "alert", 126), true},
      {"127 levels under them: 129 in all", message("broadcast_alert", "alert", 127), false},
  };
  for (const auto& c : cases) {
    auto call = parse_call(c.text);
    EXPECT_EQ(call.ok(), c.accepted) << c.name;
    // The unterminated text may fail as a syntax error, so its error text is not checked.
    if (!call.ok() && c.name.find("unterminated") == std::string::npos) {
      EXPECT_EQ(call.error().text, "invalid args: nested too deeply (more than 128 levels)") << c.name;
    }
  }
}

TEST(GtkIpcCall, ParsesJsonArguments) {
  auto call = parse_call(R"({"cmd":"set_pip_geometry","args":{"x":1.5,"y":2}})");
  ASSERT_TRUE(call) << call.error().text;
  EXPECT_EQ(call.value().command, "set_pip_geometry");
  // With an args field, the body variant holds Json.
  ASSERT_TRUE(std::holds_alternative<Json>(call.value().body));
  EXPECT_EQ(std::get<Json>(call.value().body), (Json{{"x", 1.5}, {"y", 2}}));
}

TEST(GtkIpcCall, MissingOrNullArgumentsBecomeAnEmptyObject) {
  // Absent args and explicit null args both become an empty object.
  for (const char* text : {R"({"cmd":"quit_app"})", R"({"cmd":"quit_app","args":null})"}) {
    auto call = parse_call(text);
    ASSERT_TRUE(call) << text;
    EXPECT_EQ(std::get<Json>(call.value().body), Json::object()) << text;
  }
}

TEST(GtkIpcCall, DecodesBase64Bytes) {
  // A "bytes" field carries base64 text, and the body then holds the decoded bytes instead of
  // Json.
  auto call = parse_call(R"({"cmd":"upload","bytes":"AQID+g=="})");
  ASSERT_TRUE(call) << call.error().text;
  ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(call.value().body));
  EXPECT_EQ(std::get<std::vector<uint8_t>>(call.value().body), (std::vector<uint8_t>{1, 2, 3, 250}));
}

TEST(GtkIpcCall, RejectsMalformedMessages) {
  // Refused are text that is not JSON, a top level that is not an object, a cmd that is missing,
  // empty or not a string, and a bytes field that is not a string or not valid base64.
  for (const char* text :
       {"", "not json", "[]", R"("cmd")", R"({"args":{}})", R"({"cmd":""})", R"({"cmd":5})", R"({"cmd":"x","bytes":5})",
        R"({"cmd":"x","bytes":"!!!!"})", R"({"cmd":"x","bytes":"AQI"})"}) {
    EXPECT_FALSE(parse_call(text)) << text;
  }
}

TEST(GtkIpcReply, OkAndErrShapes) {
  // A success puts its value under "ok", even when that value is null; a failure puts its message
  // under "err".
  EXPECT_EQ(Json::parse(reply_text(InvokeAnswer::success(Json{{"a", 1}}))), (Json{{"ok", {{"a", 1}}}}));
  EXPECT_EQ(Json::parse(reply_text(InvokeAnswer::success(nullptr))), (Json{{"ok", nullptr}}));
  EXPECT_EQ(Json::parse(reply_text(InvokeAnswer::failure("Command x not found"))),
            (Json{{"err", "Command x not found"}}));
}

TEST(GtkIpcReply, AnOrderedAnswerKeepsItsKeyOrder) {
  // Compared as text, since parsing into Json would sort the keys and hide their order.
  EXPECT_EQ(reply_text(InvokeAnswer::success_ordered(OrderedJson{{"version", "1"}, {"currentVersion", "0"}})),
            R"({"ok":{"version":"1","currentVersion":"0"}})");
}

TEST(GtkIpcReply, ErrorIsAlwaysAString) {
  // Built by hand as a failure whose value is an object; reply_text must still turn it into a
  // string under "err".
  InvokeAnswer odd{false, Json{{"code", 3}}, std::nullopt};
  Json reply = Json::parse(reply_text(odd));
  ASSERT_TRUE(reply["err"].is_string());
}

TEST(GtkIpcScript, JsonIsAsciiSoLineSeparatorsCannotBreakTheScript) {
  std::string text = script_json(Json("a\u2028b\u2029c\u00e9"));
  EXPECT_EQ(text.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(text.find("\xE2\x80\xA9"), std::string::npos);
  EXPECT_NE(text.find("\\u2028"), std::string::npos);
  EXPECT_EQ(Json::parse(text), Json("a\u2028b\u2029c\u00e9"));
}

TEST(GtkIpcScript, InvalidUtf8IsReplacedInsteadOfThrowing) {
  // A byte that is not valid UTF-8 must not make script_json throw.
  EXPECT_NO_THROW((void)script_json(Json(std::string("bad \xFF byte"))));
}

TEST(GtkIpcScript, TransportCarriesTheLabelAsAJsonString) {
  // The label is inserted as a JSON string, so its quote is escaped and no placeholder is left.
  // The script also names the harvelo handler and defines a non-enumerable property.
  std::string script = transport_script("pi\"p");
  EXPECT_NE(script.find(R"(label: "pi\"p")"), std::string::npos);
  EXPECT_EQ(script.find("{LABEL}"), std::string::npos);
  EXPECT_NE(script.find("handlers.harvelo"), std::string::npos);
  EXPECT_NE(script.find("enumerable: false"), std::string::npos);
}

TEST(GtkIpcSwitches, AutoplayOnlyWithTheExactSwitch) {
  // The exact switch counts anywhere among space-separated switches; another value, or no switches
  // at all, gives false.
  EXPECT_TRUE(wants_autoplay(std::string("--autoplay-policy=no-user-gesture-required")));
  EXPECT_TRUE(wants_autoplay(std::string("--foo  --autoplay-policy=no-user-gesture-required")));
  EXPECT_FALSE(wants_autoplay(std::string("--autoplay-policy=user-gesture-required")));
  EXPECT_FALSE(wants_autoplay(std::nullopt));
}

TEST(GtkIpcListeners, AddRemoveAndClear) {
  ListenerRegistry registry;
  // Each entry is filed under its event name with two numbers; for_event lists the pairs of one
  // event in the order they were added.
  registry.add("a", 1, 10);
  registry.add("a", 2, 20);
  registry.add("b", 3, 30);
  EXPECT_EQ(registry.for_event("a"), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 10}, {2, 20}}));
  // remove answers true only when it removed an entry, so a second removal, or a removal under the
  // wrong event, gives false.
  EXPECT_TRUE(registry.remove("a", 1));
  EXPECT_FALSE(registry.remove("a", 1));
  EXPECT_FALSE(registry.remove("b", 1));
  EXPECT_EQ(registry.for_event("a"), (std::vector<std::pair<uint64_t, uint64_t>>{{2, 20}}));
  registry.add("a", 4, 30);
  registry.remove_handler("a", 30);  // by callback: the one of "b" stays
  EXPECT_EQ(registry.for_event("a"), (std::vector<std::pair<uint64_t, uint64_t>>{{2, 20}}));
  EXPECT_EQ(registry.for_event("b"), (std::vector<std::pair<uint64_t, uint64_t>>{{3, 30}}));
  registry.clear();
  EXPECT_TRUE(registry.for_event("b").empty());
  EXPECT_TRUE(registry.empty());
}

TEST(GtkIpcCall, AMessageOverTheCapIsRefusedBeforeParsing) {
  const std::string head = R"({"cmd":"plugin:log|log","args":{"message":")", tail = R"("}})";
  // head plus filler plus tail comes to exactly kMaxMessageBytes, the largest size accepted.
  std::string fits = head + std::string(kMaxMessageBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), kMaxMessageBytes);
  EXPECT_TRUE(parse_call(fits));
  // One byte more, or a text that is not even JSON: the same refusal, without reading it.
  for (const std::string& text :
       {head + std::string(kMaxMessageBytes, 'x') + tail, std::string(kMaxMessageBytes + 1, '[')}) {
    auto call = parse_call(text);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().text, "invalid call: the message is larger than 1048576 bytes");
  }
  // The page's transport refuses it first, with the same text.
  const std::string script = transport_script("main");
  // The transport script holds the same byte limit and the same message text, so the page refuses
  // an oversized call before sending it.
  EXPECT_NE(script.find("message.length > 1048576"), std::string::npos);
  EXPECT_NE(script.find(R"("invalid call: the message is larger than 1048576 bytes")"), std::string::npos);
}

TEST(GtkIpcCall, AMessageWithTooManyValuesIsRefusedWhileItIsRead) {
  // The call object, its command, its arguments and the array count four values.
  auto message = [](size_t items) {
    // Makes items zeros in the paths array; with the four values noted above, kMaxMessageValues -
    // 4 items fills the cap exactly, and one item more goes over.
    std::string text = R"({"cmd":"plugin:path|join","args":{"paths":[)";
    for (size_t i = 0; i < items; ++i) text += i ? ",0" : "0";
    return text + "]}}";
  };
  EXPECT_TRUE(parse_call(message(kMaxMessageValues - 4)));
  for (size_t items : {kMaxMessageValues - 3, size_t(200'000)}) {
    auto call = parse_call(message(items));
    ASSERT_FALSE(call) << items;
    EXPECT_EQ(call.error().text, "invalid call: the message holds more than 10000 values");
  }
  // Depth is still told as depth.
  auto deep = parse_call(R"({"cmd":"x","args":{"a":)" + std::string(300, '[') + std::string(300, ']') + "}}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text, "invalid args: nested too deeply (more than 128 levels)");
}

}  // namespace
}  // namespace harvelo::fw::gtk

/*
 * Tests the nesting limit of parse_json, the text of its errors, and that accepted values come
 * back whole. The helpers build text that is deep in arrays, deep in objects, or wide but shallow.
 * Table cases check where the limit falls and that a depth refusal carries kJsonTooDeep and
 * satisfies too_deep. Syntax errors must fail without looking like depth errors.
 */
#include "framework/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace harvelo::fw {
namespace {

// Writes depth copies of open, then inner, then depth copies of close, so nested(2) gives "[[]]";
// reserve makes room for exactly that length.
std::string nested(size_t depth, char open = '[', char close = ']', std::string_view inner = "") {
  std::string text;
  text.reserve(depth * 2 + inner.size());
  for (size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// nested_objects(2) gives {"a":{"a":1}}, so depth counts object levels with a number at the
// bottom.
std::string nested_objects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// flat(3) gives "[0,[0],[0]]": count items, but never more than two levels, so size alone must not
// trip the depth limit.
std::string flat(size_t count) {
  std::string text = "[0";
  for (size_t i = 1; i < count; ++i) text += ",[0]";
  return text + "]";
}

TEST(JsonLimit, DepthIsCheckedWhileParsing) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // 128 levels pass and 129 fail for arrays and objects alike; one array around 128 objects also
  // makes 129, so the two kinds count toward the same limit.
  const Case cases[] = {
      {"128 arrays", nested(128), true},
      {"129 arrays", nested(129), false},
      {"128 objects", nested_objects(128), true},
      {"129 objects", nested_objects(129), false},
      {"mixed, 129 levels", "[" + nested_objects(128) + "]", false},
      {"100,000 arrays (the alert of a hostile page)", nested(100'000), false},
      {"300,000 arrays", nested(300'000), false},
      {"60,000 arrays without their ends", std::string(60'000, '['), false},
      {"wide but flat", flat(100'000), true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    EXPECT_EQ(parsed.ok(), c.accepted) << c.name;
    // The unterminated text only has to be refused, because it can end as a syntax error instead
    // of a depth error.
    if (!c.accepted && c.name.find("without") == std::string::npos) {
      EXPECT_EQ(parsed.error().text, kJsonTooDeep) << c.name;
      EXPECT_TRUE(too_deep(parsed.error())) << c.name;
    }
  }
}

TEST(JsonLimit, SyntaxErrorsAreReportedWithoutTheLibraryPrefix) {
  struct Case {
    std::string text;
    std::string starts_with;
  };
  const Case cases[] = {
      {"", "syntax error"},     {"{", "syntax error"},        {R"({"a":1} x)", "syntax error"},
      {"[1,]", "syntax error"}, {"\"\xff\"", "syntax error"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_FALSE(too_deep(parsed.error())) << c.text;
    EXPECT_NE(parsed.error().text.find(c.starts_with), std::string::npos) << c.text << ": " << parsed.error().text;
    // The parser's own message prefix must be stripped, leaving only the readable reason.
    EXPECT_EQ(parsed.error().text.find("[json.exception"), std::string::npos) << parsed.error().text;
  }
}

TEST(JsonLimit, AcceptedValuesAreWhole) {
  auto parsed = parse_json(R"( {"cmd":"x","args":{"alert":[1,{"b":null}],"n":1.5}} )");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  EXPECT_EQ(parsed.value(),
            (Json{{"cmd", "x"}, {"args", {{"alert", Json::array({1, Json{{"b", nullptr}}})}, {"n", 1.5}}}}));
  // A limit of its own for a caller that needs less.
  EXPECT_FALSE(parse_json("[[1]]", 1).ok());
  EXPECT_TRUE(parse_json("[1]", 1).ok());
  // A bare number has no nesting, so even a limit of 0 accepts it; "[1]" is one level and fits a
  // limit of 1, while "[[1]]" needs two.
  EXPECT_TRUE(parse_json("1", 0).ok());
}

}  // namespace
}  // namespace harvelo::fw

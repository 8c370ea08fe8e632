// The JSON every scenario and report is held in, and the bounded reader of scenario text: key
// order and lookups of large objects, and what the reader refuses before it builds a value.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sim/base/JsonText.h"
#include "sim/components/Components.h"
#include "sim/scenario/World.h"

namespace {

using sim::Json;

// Insertion order, lookups and erasures of an object far past the size where it gets an index,
// checked against a reference map at every step.
TEST(JsonObject, LargeObjectKeepsOrderAndLookupsThroughErasures) {
  Json object = Json::object();
  std::map<std::string, int> reference;
  for (int i = 0; i < 200; ++i) {
    object["k" + std::to_string(i * 7 % 200)] = i;
    reference["k" + std::to_string(i * 7 % 200)] = i;
  }
  auto agrees = [&](const Json& o) {
    ASSERT_EQ(o.size(), reference.size());
    for (const auto& [key, value] : reference) {
      ASSERT_TRUE(o.contains(key)) << key;
      ASSERT_EQ(o.at(key), value) << key;
    }
    EXPECT_FALSE(o.contains("k200"));
  };
  agrees(object);
  EXPECT_EQ(object.begin().key(), "k0");
  EXPECT_EQ(std::next(object.begin()).key(), "k7");  // the order keys were added in
  for (int i = 0; i < 200; i += 3) {
    object.erase("k" + std::to_string(i));
    reference.erase("k" + std::to_string(i));
  }
  agrees(object);
  object["k0"] = -1;  // added again: at the end
  reference["k0"] = -1;
  agrees(object);
  EXPECT_EQ(std::prev(object.end()).key(), "k0");
  const Json copy = object;
  agrees(copy);
  EXPECT_EQ(copy, object);
  // Erasing down below the indexed size keeps lookups right.
  while (reference.size() > 3) {
    object.erase(reference.begin()->first);
    reference.erase(reference.begin());
  }
  agrees(object);
}

TEST(JsonText, LimitsAreCheckedWhileReading) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const struct {
    const char* what;
    std::string text;
    const char* error;  // empty: accepted
  } kCases[] = {
      {"64 levels", nested(64), ""},
      {"65 levels", nested(65), "nesting deeper than 64 levels"},
      {"deep under keys", R"({"a": {"b": )" + nested(63) + "}}", "a.b[0][0]"},
      {"key twice", R"({"x": {"y": 1, "y": 2}})", "x.y: given twice in one object"},
      {"key twice at the top", R"({"y": 1, "y": 1})", "y: given twice in one object"},
      {"NUL in a key", R"({"a\u0000": 1})", R"(key "a\u0000" holds a NUL)"},
      {"newline in a key", R"({"a": {"b\nc": 1}})", R"(a: key "b\nc" holds a NUL, control)"},
      {"non-ASCII key", R"({"\u00e9": 1})", R"(key "\u00e9" holds)"},
      {"non-ASCII value", R"({"description": "caf\u00e9"})", ""},
      {"syntax", R"({"a": })", "parse error at line 1, column 7"},
      {"number no value holds", "[1e400]", "number overflow parsing '1e400' (at byte"},
      {"malformed UTF-8", "[\"\xff\"]", "ill-formed UTF-8 byte; last read: '\"\\xFF'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    try {
      (void)sim::ParseJsonText(c.text);
      EXPECT_STREQ(c.error, "");
    } catch (const sim::JsonTextError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
      EXPECT_NE(std::string(c.error), "") << message;
      EXPECT_TRUE(sim::IsPrintableAscii(message)) << message;
    }
  }
  // A value read below a key path counts from the path's depth.
  EXPECT_NO_THROW(sim::ParseJsonText(nested(60), sim::JsonTextLimits{64, 4, true}));
  EXPECT_THROW(sim::ParseJsonText(nested(61), sim::JsonTextLimits{64, 4, true}),
               sim::JsonTextError);
}

// A scenario built in memory is held to the same shape when a World is made from it.
TEST(JsonText, WorldRefusesDeepOrNonAsciiScenariosBuiltInMemory) {
  Json deep = 1;
  for (int i = 0; i < 100; ++i) deep = Json::array({deep});
  const struct {
    const char* what;
    Json scenario;
    const char* error;
  } kCases[] = {
      {"deep", {{"description", deep}}, "description[0][0]"},
      {"non-ASCII key", {{"pch", {{"\xc3\xa9", 1}}}}, R"(pch: key "\u00e9" holds)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    try {
      sim::World world(sim::MakeComponents, c.scenario);
      ADD_FAILURE() << "accepted";
    } catch (const sim::ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

}  // namespace

/*
 * Checks the lenient member readers with tables of keys run against one parsed object. The first
 * test covers how a key is matched, the second what each typed reader makes of every kind of
 * value.
 */
#include "base/json_member.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::json {
namespace {

TEST(JsonMember, FindsTheKeyAsWrittenThenByPolicyInAnyCase) {
  // Holds both spellings of name, so the exact one must win although Name comes first, and only
  // one spelling of Id, which the fallback has to find.
  const Json record = parse(R"({"Name":"upper","name":"exact","Id":"only upper","n":null})");
  struct Case {
    Json obj;
    std::string key;
    KeyMatch match;
    Json want;  // null: nothing found
  };
  const Case cases[] = {
      {record, "name", KeyMatch::exact, "exact"},
      {record, "name", KeyMatch::exact_then_any_case, "exact"},
      {record, "id", KeyMatch::exact, nullptr},
      {record, "id", KeyMatch::exact_then_any_case, "only upper"},
      {record, "ID", KeyMatch::exact_then_any_case, "only upper"},
      {record, "missing", KeyMatch::exact_then_any_case, nullptr},
      {Json("name"), "name", KeyMatch::exact_then_any_case, nullptr},
      {Json::array({1}), "name", KeyMatch::exact, nullptr},
      {Json(), "name", KeyMatch::exact, nullptr},
  };
  for (const auto& c : cases) {
    const Json* found = find_member(c.obj, c.key, c.match);
    // A miss is turned into a null value here, so that one expected column serves both functions.
    EXPECT_EQ(found == nullptr ? Json() : *found, c.want) << c.key;
    EXPECT_EQ(member_or_null(c.obj, c.key, c.match), c.want) << c.key;
  }
  // The table above sees null for a null member and for a missing one; only the pointer tells them
  // apart.
  EXPECT_NE(find_member(record, "n"), nullptr);  // a null member is found
}

TEST(JsonMember, ReadsAMemberOfAnotherTypeAsEmpty) {
  // Here 2.9 is cut to 2, while 1e300 does not fit 64 bits and reads as 0.
  const Json o = parse(R"({"s":"text","b":true,"i":42,"f":2.9,"big":1e300,"neg":-7,"null":null,"list":[1]})");
  struct Case {
    std::string key;
    std::string text;
    bool flag;
    std::int64_t number;
  };
  const Case cases[] = {
      {"s", "text", false, 0}, {"b", "", true, 0},     {"i", "", false, 42},
      {"f", "", false, 2},     {"big", "", false, 0},  {"neg", "", false, -7},
      {"null", "", false, 0},  {"list", "", false, 0}, {"missing", "", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(string_member(o, c.key), c.text) << c.key;
    EXPECT_EQ(bool_member(o, c.key), c.flag) << c.key;
    EXPECT_EQ(int_member(o, c.key), c.number) << c.key;
  }
  EXPECT_EQ(string_member(o, "S", KeyMatch::exact_then_any_case), "text");
  EXPECT_EQ(string_member(o, "S"), "");
  EXPECT_TRUE(bool_member(o, "B", KeyMatch::exact_then_any_case));
  EXPECT_EQ(int_member(o, "I", KeyMatch::exact_then_any_case), 42);
  // A text that equals the key is still not an object, so nothing is found.
  EXPECT_EQ(string_member(Json("s"), "s"), "");
}

}  // namespace
}  // namespace corvane::json

/*
 * Checks that both ways of building an object keep a key's first place, take its last value and
 * append new keys at the end, and that a builder can be used again after take.
 */
#include "base/json_object_builder.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::json {
namespace {

TEST(ObjectBuilder, KeepsFirstPlacesAndLastValues) {
  ObjectBuilder b;
  EXPECT_TRUE(b.empty());
  b["z"] = 1;
  b["a"] = 2;
  b["z"] = 3;
  b["m"]["inner"] = true;
  EXPECT_FALSE(b.empty());
  EXPECT_EQ(b.take().dump(), R"({"z":3,"a":2,"m":{"inner":true}})");
  EXPECT_TRUE(b.empty());
  b["x"] = 1;
  EXPECT_EQ(b.take().dump(), R"({"x":1})");
}

TEST(SetMember, ReplacesInPlaceAndAppendsNewKeys) {
  Json o = json::parse(R"({"a":1,"b":{"c":[1,2]}})");
  // Two members and twenty new keys give the 22 checked below; the nested value of b must survive
  // any growth.
  for (int i = 0; i < 20; ++i) set_member(o, "k" + std::to_string(i), i);
  set_member(o, "a", "x");
  EXPECT_EQ(o["a"], "x");
  EXPECT_EQ(o["b"].dump(), R"({"c":[1,2]})");
  EXPECT_EQ(o.begin().key(), "a");
  EXPECT_EQ(o.size(), 22u);
  EXPECT_EQ(o["k19"], 19);
  Json none;
  set_member(none, "z", true);
  EXPECT_EQ(none.dump(), R"({"z":true})");
}

}  // namespace
}  // namespace corvane::json

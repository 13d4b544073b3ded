/*
 * Compares the index with the object's own look-up for present, null, missing and empty keys, and
 * checks that values other than objects index as having no members.
 */
#include "base/json_object_index.h"

#include <gtest/gtest.h>

namespace corvane::json {
namespace {

TEST(ObjectIndex, FindsMembersAsTheObjectDoes) {
  const Json object = Json::parse(R"({"b":1,"a":{"x":true},"c":null})");
  const ObjectIndex index(object);
  for (const char* key : {"a", "b", "c", "d", ""}) {
    const Json* direct = object.contains(key) ? &object.at(key) : nullptr;
    EXPECT_EQ(index[key], direct ? *direct : Json()) << key;
    if (direct) {
      // Equal addresses show that the index refers to the object's own member and not to a copy.
      EXPECT_EQ(&index[key], direct) << key;
    }
  }
  for (const Json& other : {Json(), Json::array({1}), Json("a")}) EXPECT_TRUE(ObjectIndex(other)["a"].is_null());
}

}  // namespace
}  // namespace corvane::json

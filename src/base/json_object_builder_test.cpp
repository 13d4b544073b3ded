#include "base/json_object_builder.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane::json

/*
 * Runs patches written as JSON text against parsed targets and compares the results as parsed
 * values, so spacing in the literals does not matter. One table holds patches that apply, another
 * those that fail on the way, where both the message and the target left behind are checked.
 * Between them stands the test of the top-level names.
 */
#include "pim/patch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvane::pim {
namespace {

TEST(PimApplyPatch, Table) {
  struct Case {
    const char* name;
    const char* target;
    const char* patch;
    const char* want;
  } cases[] = {
      {"sets a top-level member", R"({"title":"a"})", R"({"title":"b"})", R"({"title":"b"})"},
      {"null deletes", R"({"title":"a","start":"x"})", R"({"title":null})", R"({"start":"x"})"},
      {"null on an absent member changes nothing", R"({"a":1})", R"({"b":null})", R"({"a":1})"},
      {"creates the objects on the way", R"({"title":"t"})", R"({"locations/l1/name":"Room 1"})",
       R"({"title":"t","locations":{"l1":{"name":"Room 1"}}})"},
      {"a null member on the way becomes an object", R"({"locations":null})", R"({"locations/l1/name":"R"})",
       R"({"locations":{"l1":{"name":"R"}}})"},
      {"keeps siblings", R"({"alerts":{"a1":{"x":1},"a2":{"x":2}}})", R"({"alerts/a1/x":5})",
       R"({"alerts":{"a1":{"x":5},"a2":{"x":2}}})"},
      {"replaces a whole value", R"({"alerts":{"a1":{"x":1}}})", R"({"alerts":{"a9":{}}})", R"({"alerts":{"a9":{}}})"},
      {"~1 is a slash", R"({})", R"({"links/a~1b":1})", R"({"links":{"a/b":1}})"},
      {"~0 is a tilde", R"({})", R"({"x~0y":1})", R"({"x~y":1})"},
      {"~01 is a tilde and a one, not a slash", R"({})", R"({"k~01":1})", R"({"k~1":1})"},
      {"several members", R"({"a":1})", R"({"b/c":2,"a":null})", R"({"b":{"c":2}})"},
  };
  for (const auto& c : cases) {
    // Parsed anew for each row, as apply_patch changes it in place.
    Json target = json::parse(c.target);
    apply_patch(target, json::parse(c.patch));
    EXPECT_EQ(target, json::parse(c.want)) << c.name;
  }
}

// The names are expected in the order the patch writes them; sorted, "a/b" would come first. A
// deletion counts as a change too, so "x~0y" with null is listed as "x~y".
TEST(PimPatchedMembers, FirstSegmentOfEachPath) {
  EXPECT_EQ(patched_members(json::parse(R"({"title":"a","locations/l1/name":"R","a~1b/c":1,"x~0y":null})")),
            (std::vector<std::string>{"title", "locations", "a/b", "x~y"}));
  // A value that is not an object gives an empty list rather than an error.
  EXPECT_TRUE(patched_members(Json()).empty());
}

// The last row shows that the message quotes the path as written, "x~0y/z", but the member
// unescaped, "x~y".
TEST(PimApplyPatch, PathThroughANonObjectFails) {
  struct Case {
    const char* target;
    const char* patch;
    const char* error;
    const char* after;  // earlier members stay applied
  } cases[] = {
      {R"({"title":"text"})", R"({"title/sub":1})", R"(patch "title/sub": "title" is not an object)",
       R"({"title":"text"})"},
      {R"({"a":{"b":[1]}})", R"({"a/b/c":1})", R"(patch "a/b/c": "b" is not an object)", R"({"a":{"b":[1]}})"},
      {R"({"x~y":5})", R"({"new":true,"x~0y/z":1})", R"(patch "x~0y/z": "x~y" is not an object)",
       R"({"x~y":5,"new":true})"},
  };
  for (const auto& c : cases) {
    Json target = json::parse(c.target);
    try {
      apply_patch(target, json::parse(c.patch));
      // Without this, a patch that throws nothing would skip the check of the message unnoticed.
      ADD_FAILURE() << c.patch << " was applied";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.error);
    }
    // Stands after the catch, because the target is compared as the exception left it: in the last
    // row "new" was set before the failing path and has to stay.
    EXPECT_EQ(target, json::parse(c.after)) << c.patch;
  }
}

}  // namespace
}  // namespace corvane::pim

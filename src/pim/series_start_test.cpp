#include "pim/series_start.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace corvane::pim {
namespace {

// A weekly Monday-and-Wednesday series at 10:00 Berlin, starting Monday
// 2026-03-02, with one excluded, one re-titled, one moved instance and one
// added date.
Json series() {
  return json::parse(R"({
    "start": "2026-03-02T10:00:00", "timeZone": "Europe/Berlin", "duration": "PT1H",
    "recurrenceRules": [{"frequency": "weekly", "byDay": [{"day": "mo"}, {"day": "we"}]}],
    "recurrenceOverrides": {
      "2026-03-04T10:00:00": {"excluded": true},
      "2026-03-09T10:00:00": {"title": "Renamed", "start": "2026-03-09T10:00:00"},
      "2026-03-30T10:00:00": {"start": "2026-03-31T15:00:00"},
      "2026-04-03T10:00:00": {}
    }})");
}

struct MoveCase {
  const char* name;
  const char* patch;
  const char* want_overrides;  // "null": none left
};

TEST(SeriesStart, OverridesFollowTheStart) {
  const MoveCase cases[] = {
      {"an hour later: every id moves, the re-titled instance's own start too, the moved one keeps its own",
       R"({"start": "2026-03-02T11:00:00"})",
       R"({"2026-03-04T11:00:00": {"excluded": true},
           "2026-03-09T11:00:00": {"title": "Renamed", "start": "2026-03-09T11:00:00"},
           "2026-03-30T11:00:00": {"start": "2026-03-31T15:00:00"},
           "2026-04-03T11:00:00": {}})"},
      // Across the change to summer time the wall clock moves, not the instant.
      {"a week later and earlier in the day", R"({"start": "2026-03-09T08:30:00"})",
       R"({"2026-03-11T08:30:00": {"excluded": true},
           "2026-03-16T08:30:00": {"title": "Renamed", "start": "2026-03-16T08:30:00"},
           "2026-04-06T08:30:00": {"start": "2026-03-31T15:00:00"},
           "2026-04-10T08:30:00": {}})"},
      // Monday to Tuesday: the rule's days stay, so shifted ids name no instance.
      {"a day later drops what matches no instance, keeps added dates", R"({"start": "2026-03-03T10:00:00"})",
       R"({"2026-04-04T10:00:00": {}})"},
      // Same wall clock in London: the ids follow the series, the moved
      // instance keeps its instant (15:00 Berlin is 14:00 London).
      {"another zone", R"({"timeZone": "Europe/London", "start": "2026-03-02T10:00:00"})",
       R"({"2026-03-04T10:00:00": {"excluded": true},
           "2026-03-09T10:00:00": {"title": "Renamed", "start": "2026-03-09T10:00:00"},
           "2026-03-30T10:00:00": {"start": "2026-03-31T14:00:00"},
           "2026-04-03T10:00:00": {}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json before = series();
    Json after = before;
    const Json patch = json::parse(c.patch);
    for (const auto& [k, v] : patch.items()) after[k] = v;
    follow_series_start(before, after);
    const Json want = json::parse(c.want_overrides);
    if (want.is_null()) {
      EXPECT_FALSE(after.contains("recurrenceOverrides")) << after.dump();
    } else {
      EXPECT_EQ(after["recurrenceOverrides"], want) << after["recurrenceOverrides"].dump();
    }
  }
}

TEST(SeriesStart, LeavesOtherChangesAlone) {
  const char* patches[] = {
      R"({"title": "Only the title"})",
      // The change chose the instances itself.
      R"({"start": "2026-03-02T11:00:00", "recurrenceOverrides": {"2026-03-04T11:00:00": {"excluded": true}}})",
      // No longer a series.
      R"({"start": "2026-03-02T11:00:00", "recurrenceRules": null})",
  };
  for (const char* p : patches) {
    SCOPED_TRACE(p);
    Json before = series();
    Json after = before;
    const Json patch = json::parse(p);
    for (const auto& [k, v] : patch.items()) {
      if (v.is_null()) {
        after.erase(k);
      } else {
        after[k] = v;
      }
    }
    const Json want = after;
    EXPECT_TRUE(follow_series_start(before, after).empty());
    EXPECT_EQ(after, want);
  }
}

}  // namespace
}  // namespace corvane::pim

#include "pim/series_start.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "pim/event.h"
#include "pim/recurrence.h"
#include "pim/zone.h"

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

// A weekly Wednesday-and-Friday series whose zone changes while the two
// zones are an hour closer than at the series start: every instance keeps
// its place, a moved one the instant it was moved to.
TEST(SeriesStart, ExceptionsFollowTheirInstancesIntoAnotherZone) {
  struct Case {
    const char* name;
    const char* before;  // timeZone, start and recurrenceOverrides
    const char* after;   // the new timeZone and start
    const char* want_overrides;
  } cases[] = {
      {"Berlin to New York in March, same instant",
       R"({"timeZone": "Europe/Berlin", "start": "2026-03-04T10:00:00", "recurrenceOverrides": {
           "2026-03-18T10:00:00": {"start": "2026-03-19T15:00:00"}, "2026-03-20T10:00:00": {"excluded": true}}})",
       R"({"timeZone": "America/New_York", "start": "2026-03-04T04:00:00"})",
       R"({"2026-03-18T04:00:00": {"start": "2026-03-19T10:00:00"}, "2026-03-20T04:00:00": {"excluded": true}})"},
      {"Berlin to New York in March, same wall clock",
       R"({"timeZone": "Europe/Berlin", "start": "2026-03-04T10:00:00", "recurrenceOverrides": {
           "2026-03-18T10:00:00": {"start": "2026-03-19T15:00:00"}, "2026-03-20T10:00:00": {"excluded": true}}})",
       R"({"timeZone": "America/New_York", "start": "2026-03-04T10:00:00"})",
       R"({"2026-03-18T10:00:00": {"start": "2026-03-19T10:00:00"}, "2026-03-20T10:00:00": {"excluded": true}})"},
      {"New York to Berlin in March, same instant",
       R"({"timeZone": "America/New_York", "start": "2026-03-04T10:00:00", "recurrenceOverrides": {
           "2026-03-18T10:00:00": {"start": "2026-03-19T15:00:00"}, "2026-03-20T10:00:00": {"excluded": true}}})",
       R"({"timeZone": "Europe/Berlin", "start": "2026-03-04T16:00:00"})",
       R"({"2026-03-18T16:00:00": {"start": "2026-03-19T20:00:00"}, "2026-03-20T16:00:00": {"excluded": true}})"},
      {"Berlin to New York in October, same instant",
       R"({"timeZone": "Europe/Berlin", "start": "2026-10-07T10:00:00", "recurrenceOverrides": {
           "2026-10-28T10:00:00": {"start": "2026-10-29T15:00:00"}, "2026-10-30T10:00:00": {"excluded": true}}})",
       R"({"timeZone": "America/New_York", "start": "2026-10-07T04:00:00"})",
       R"({"2026-10-28T04:00:00": {"start": "2026-10-29T10:00:00"}, "2026-10-30T04:00:00": {"excluded": true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json before = json::parse(c.before);
    before["duration"] = "PT1H";
    before["recurrenceRules"] = json::parse(R"([{"frequency": "weekly", "byDay": [{"day": "we"}, {"day": "fr"}]}])");
    Json after = before;
    const Json change = json::parse(c.after);
    for (const auto& [k, v] : change.items()) after[k] = v;
    const auto renamed = follow_series_start(before, after);
    EXPECT_EQ(after["recurrenceOverrides"], json::parse(c.want_overrides)) << after["recurrenceOverrides"].dump();
    EXPECT_EQ(renamed.size(), 2u);
  }
}

// A weekly series of six Thursdays from 2026-03-05 (over the clock changes
// of Europe, North America, Sydney and Santiago) keeps all six when its start
// moves, its end moving as its instance ids do, whether the end was written
// as the last instance's time or as a date (its last moment).
TEST(SeriesStart, TheEndMovesWithTheSeries) {
  struct Case {
    const char* name;
    const char* before;  // start, timeZone, showWithoutTime
    const char* until;
    const char* after;
    const char* want_until;
  } cases[] = {
      {"an hour later, until the last instance", R"({"start": "2026-03-05T09:00:00", "timeZone": "Europe/Berlin"})",
       "2026-04-09T09:00:00", R"({"start": "2026-03-05T10:00:00"})", "2026-04-09T10:00:00"},
      {"an hour later, until a date", R"({"start": "2026-03-05T09:00:00", "timeZone": "Europe/Berlin"})",
       "2026-04-09T23:59:59", R"({"start": "2026-03-05T10:00:00"})", "2026-04-09T10:00:00"},
      {"a day later, until a date", R"({"start": "2026-03-05T09:00:00", "timeZone": "Europe/Berlin"})",
       "2026-04-09T23:59:59", R"({"start": "2026-03-06T09:00:00"})", "2026-04-10T09:00:00"},
      {"Berlin to New York, same wall clock", R"({"start": "2026-03-05T09:00:00", "timeZone": "Europe/Berlin"})",
       "2026-04-09T09:00:00", R"({"timeZone": "America/New_York"})", "2026-04-09T09:00:00"},
      {"Berlin to New York, same instant", R"({"start": "2026-03-05T09:00:00", "timeZone": "Europe/Berlin"})",
       "2026-04-09T09:00:00", R"({"timeZone": "America/New_York", "start": "2026-03-05T03:00:00"})",
       "2026-04-09T03:00:00"},
      {"Sydney to Santiago, same wall clock", R"({"start": "2026-03-05T09:00:00", "timeZone": "Australia/Sydney"})",
       "2026-04-09T09:00:00", R"({"timeZone": "America/Santiago"})", "2026-04-09T09:00:00"},
      {"Sydney to Santiago, same instant, until a date",
       R"({"start": "2026-03-05T09:00:00", "timeZone": "Australia/Sydney"})", "2026-04-09T23:59:59",
       R"({"timeZone": "America/Santiago", "start": "2026-03-04T19:00:00"})", "2026-04-08T19:00:00"},
      {"all day, a day later", R"({"start": "2026-03-05T00:00:00", "showWithoutTime": true})", "2026-04-09T00:00:00",
       R"({"start": "2026-03-06T00:00:00"})", "2026-04-10T00:00:00"},
      {"timed to all day", R"({"start": "2026-03-05T09:00:00", "timeZone": "Europe/Berlin"})", "2026-04-09T09:00:00",
       R"({"start": "2026-03-05T00:00:00", "showWithoutTime": true})", "2026-04-09T00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json before = json::parse(c.before);
    before["duration"] = "PT1H";
    before["recurrenceRules"] = Json::array({Json{{"frequency", "weekly"}, {"until", c.until}}});
    Json after = before;
    const Json change = json::parse(c.after);
    for (const auto& [k, v] : change.items()) after[k] = v;
    follow_series_start(before, after);
    EXPECT_EQ(after["recurrenceRules"], Json::array({Json{{"frequency", "weekly"}, {"until", c.want_until}}}));

    Event moved = json::from_json<Event>(after);
    const Zone zone = moved.show_without_time ? nullptr : load_location(moved.time_zone, nullptr);
    const auto starts = expand(parse_local(moved.start, zone), zone, 0, moved.recurrence_rules,
                               parse_local("2026-01-01", nullptr), parse_local("2027-01-01", nullptr));
    EXPECT_EQ(starts.size(), 6u);
  }
}

// A rule that names its days keeps them: the series moves only on the clock,
// and its end with it.
TEST(SeriesStart, TheEndOfARuleWithItsOwnDaysMovesOnTheClock) {
  struct Case {
    const char* name;
    const char* after;
    const char* want_until;
  } cases[] = {
      {"Sydney to Santiago at the same instant, the evening before",
       R"({"timeZone": "America/Santiago", "start": "2026-03-04T19:00:00"})", "2026-04-09T19:00:00"},
      {"an hour later", R"({"start": "2026-03-05T10:00:00"})", "2026-04-09T10:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json before = json::parse(R"({"start": "2026-03-05T09:00:00", "timeZone": "Australia/Sydney", "duration": "PT1H",
      "recurrenceRules": [{"frequency": "weekly", "byDay": [{"day": "th"}], "until": "2026-04-09T09:00:00"}]})");
    Json after = before;
    const Json change = json::parse(c.after);
    for (const auto& [k, v] : change.items()) after[k] = v;
    follow_series_start(before, after);
    EXPECT_EQ(after["recurrenceRules"][0]["until"], c.want_until);

    Event moved = json::from_json<Event>(after);
    const Zone zone = load_location(moved.time_zone, nullptr);
    const auto starts = expand(parse_local(moved.start, zone), zone, 0, moved.recurrence_rules,
                               parse_local("2026-01-01", nullptr), parse_local("2027-01-01", nullptr));
    EXPECT_EQ(starts.size(), 6u);
  }
}

// The end is found from the rule's last periods, not by walking the series:
// a long one moves its end as a short one does, and a rule with no instance
// in its last two periods keeps its end.
TEST(SeriesStart, TheEndOfALongSeriesMovesWithoutWalkingIt) {
  struct Case {
    const char* rule;
    const char* want_until;
  } cases[] = {
      {R"({"frequency": "daily", "until": "2076-03-05T09:00:00"})", "2076-03-05T10:00:00"},
      {R"({"frequency": "daily", "interval": 3, "until": "2126-03-07T09:00:00"})", "2126-03-06T10:00:00"},
      {R"({"frequency": "yearly", "byMonth": ["2"], "byMonthDay": [29], "until": "2035-03-01T00:00:00"})",
       "2035-03-01T00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Json before = json::parse(R"({"start": "2026-03-05T09:00:00", "timeZone": "Europe/Berlin"})");
    before["recurrenceRules"] = Json::array({json::parse(c.rule)});
    Json after = before;
    after["start"] = "2026-03-05T10:00:00";
    follow_series_start(before, after);
    EXPECT_EQ(after["recurrenceRules"][0]["until"], c.want_until);
  }
}

// A rule the change set itself, or one without an end, keeps what it says.
TEST(SeriesStart, AnEndTheChangeSetOrThatIsNotThereStays) {
  Json before = json::parse(R"({"start": "2026-03-05T09:00:00", "timeZone": "Europe/Berlin",
    "recurrenceRules": [{"frequency": "weekly", "until": "2026-04-09T09:00:00"}, {"frequency": "daily", "count": 3}]})");
  Json after = before;
  after["start"] = "2026-03-05T10:00:00";
  after["recurrenceRules"][0]["until"] = "2026-04-02T09:00:00";
  Json want = after;
  follow_series_start(before, after);
  EXPECT_EQ(after, want);

  after = before;
  after["start"] = "2026-03-05T10:00:00";
  follow_series_start(before, after);
  EXPECT_EQ(after["recurrenceRules"][1], before["recurrenceRules"][1]);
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

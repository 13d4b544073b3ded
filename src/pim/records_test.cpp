/*
 * Pins the JSON text of the record types as whole strings, so that a renamed key, a changed key
 * order or a changed rule for leaving out empty values fails here. The later tests read an Event
 * from a JSCalendar object and check its joined location text, its rule normalization, the in_any
 * map test and the zone lookup with its fallback. Several tests are tables whose rows pair an
 * input, or its encoded text, with the wanted result, checked in one loop. Each test builds its
 * own values, so none needs another to run first.
 */
#include "pim/records.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "pim/event.h"
#include "pim/zone.h"
#include "support/instant_at.h"

#include <date/tz.h>

namespace corvane::pim {
namespace {

using ::corvane::testing::at;

// Two omission rules meet here: the booleans of the listing, sortOrder and every right are written
// even when false or 0, while empty strings, maps and lists, an absent owner and a false
// freeBusyOnly leave no key at all.
TEST(PimJson, CalendarWritesFixedKeysAndOmitsEmptyOnes) {
  Calendar bare;
  bare.id = "c1";
  bare.name = "Work";
  EXPECT_EQ(json::encode(bare),
            R"({"id":"c1","name":"Work","sortOrder":0,"isVisible":false,"isDefault":false,"isSubscribed":false,)"
            R"("myRights":{"mayReadFreeBusy":false,"mayReadItems":false,"mayWriteAll":false,"mayDelete":false,)"
            R"("mayShare":false,"mayAdmin":false}})");

  // Starts from the bare calendar, so isDefault and isSubscribed stay false and must still be
  // written between the filled keys.
  Calendar full = bare;
  full.description = "d";
  full.color = "#ff0000";
  full.sort_order = 3;
  full.is_visible = true;
  full.time_zone = "Europe/Berlin";
  full.my_rights.may_read_items = true;
  full.share_with = {{"bob@example.org", {{"mayReadItems", true}}}};
  full.share_names = {{"bob@example.org", "Bob"}};
  // The empty name must vanish inside the nested object too, leaving only the email key.
  full.owner = CalendarOwner{"", "ann@example.org"};
  full.free_busy_only = true;
  full.right_names = {"mayReadItems"};
  full.online_meeting_providers = {"teamsForBusiness"};
  std::string text = json::encode(full);
  EXPECT_EQ(text, R"({"id":"c1","name":"Work","description":"d","color":"#ff0000","sortOrder":3,"isVisible":true,)"
                  R"("isDefault":false,"isSubscribed":false,"timeZone":"Europe/Berlin",)"
                  R"("myRights":{"mayReadFreeBusy":false,"mayReadItems":true,"mayWriteAll":false,"mayDelete":false,)"
                  R"("mayShare":false,"mayAdmin":false},"shareWith":{"bob@example.org":{"mayReadItems":true}},)"
                  R"("shareNames":{"bob@example.org":"Bob"},"owner":{"email":"ann@example.org"},"freeBusyOnly":true,)"
                  R"("rightNames":["mayReadItems"],"onlineMeetingProviders":["teamsForBusiness"]})");
  // Comparing the text after a second encoding catches a key that is written but not read back:
  // its value would be lost in decoding and missing from the new text.
  EXPECT_EQ(json::encode(json::decode<Calendar>(text)), text);
}

TEST(PimJson, GoldenForms) {
  AddressBook book;
  book.id = "b1";
  book.name = "Contacts";
  book.is_default = true;
  book.my_rights.may_read = true;

  // The +02:00 offset must survive into the text; an Instant turned into UTC on the way would
  // print 07:00:00Z and fail.
  Occurrence occ;
  occ.event_id = "e1";
  occ.calendar_id = "c1";
  occ.title = "Standup";
  occ.start = at("2024-05-06T09:00:00+02:00");
  occ.end = at("2024-05-06T09:15:00+02:00");
  occ.recurring = true;

  // Fills the members that occ leaves empty. Two keys differ from their member names: free_busy
  // becomes freeBusyStatus and is_private becomes private. The two cut flags stay false and so
  // have no key.
  Occurrence marked = occ;
  marked.location = "Room 1";
  marked.recurrence_id = "2024-05-06T09:00:00";
  marked.free_busy = "busy";
  marked.status = "confirmed";
  marked.has_alerts = true;
  marked.is_private = true;

  // known is written even when false, whereas noAccess appears only when true.
  Availability unknown;
  unknown.email = "x@example.org";

  Availability busy;
  busy.email = "ann@example.org";
  busy.name = "Ann";
  busy.known = true;
  busy.no_access = true;
  // The first period has an empty title and so no title key; the second shows the key.
  busy.busy = {{at("2024-05-06T08:00:00Z"), at("2024-05-06T09:00:00Z"), "tentative", ""},
               {at("2024-05-06T10:00:00Z"), at("2024-05-06T11:00:00Z"), "busy", "Review"}};
  busy.error = "partial";

  // These are positional initializers, so a member inserted or moved in Rule shifts the values
  // after it. The empty id of a new rule is left out, but the empty target of the foreign rule is
  // written as "".
  Rule rule{"", "Boss", "from", "boss@example.org", "moveToFolder", "f-important", true, true};
  Rule foreign{"r1", "Old", "subject", "x", "delete", "", false, false, true, true};

  // Five of the optional members are written as null when absent, but externalAudience and
  // externalTextBody are left out. In the second value externalTextBody is present and empty, so
  // it is written as "" and not dropped.
  Vacation off;
  Vacation on{true, "2024-07-01T00:00:00Z", std::nullopt, "Away", "Back soon", std::nullopt, "all", ""};

  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {json::encode(book), R"({"id":"b1","name":"Contacts","sortOrder":0,"isDefault":true,"myRights":{"mayRead":true,)"
                           R"("mayWrite":false,"mayDelete":false,"mayShare":false,"mayAdmin":false}})"},
      {json::encode(occ), R"({"eventId":"e1","calendarId":"c1","title":"Standup","start":"2024-05-06T09:00:00+02:00",)"
                          R"("end":"2024-05-06T09:15:00+02:00","allDay":false,"recurring":true})"},
      {json::encode(marked),
       R"({"eventId":"e1","calendarId":"c1","title":"Standup","start":"2024-05-06T09:00:00+02:00",)"
       R"("end":"2024-05-06T09:15:00+02:00","allDay":false,"location":"Room 1","recurring":true,)"
       R"("recurrenceId":"2024-05-06T09:00:00","freeBusyStatus":"busy","status":"confirmed",)"
       R"("hasAlerts":true,"private":true})"},
      // "busy" is a list the page iterates: [] even when empty, never null.
      {json::encode(unknown), R"({"email":"x@example.org","known":false,"busy":[]})"},
      {json::encode(std::vector<Availability>{unknown}), R"([{"email":"x@example.org","known":false,"busy":[]}])"},
      {json::encode(busy),
       R"({"email":"ann@example.org","name":"Ann","known":true,"noAccess":true,"busy":[)"
       R"({"start":"2024-05-06T08:00:00Z","end":"2024-05-06T09:00:00Z","status":"tentative"},)"
       R"({"start":"2024-05-06T10:00:00Z","end":"2024-05-06T11:00:00Z","status":"busy","title":"Review"}],)"
       R"("error":"partial"})"},
      {json::encode(DirectoryEntry{"Ann", "ann@example.org", "person", "", ""}),
       R"({"name":"Ann","email":"ann@example.org","kind":"person"})"},
      {json::encode(DirectoryEntry{"Ann", "ann@example.org", "contact", "CTO", "IT"}),
       R"({"name":"Ann","email":"ann@example.org","kind":"contact","jobTitle":"CTO","department":"IT"})"},
      {json::encode(rule), R"({"name":"Boss","field":"from","value":"boss@example.org","action":"moveToFolder",)"
                           R"("target":"f-important","stop":true,"enabled":true})"},
      {json::encode(foreign), R"({"id":"r1","name":"Old","field":"subject","value":"x","action":"delete","target":"",)"
                              R"("stop":false,"enabled":false,"foreign":true,"readOnly":true})"},
      {json::encode(off),
       R"({"isEnabled":false,"fromDate":null,"toDate":null,"subject":null,"textBody":null,"htmlBody":null})"},
      {json::encode(on), R"({"isEnabled":true,"fromDate":"2024-07-01T00:00:00Z","toDate":null,"subject":"Away",)"
                         R"("textBody":"Back soon","htmlBody":null,"externalAudience":"all","externalTextBody":""})"},
      {json::encode(OnlineMeeting{"teamsForBusiness", "https://example.org/j/1"}),
       R"({"provider":"teamsForBusiness","joinUrl":"https://example.org/j/1"})"},
      {json::encode(RecurrenceRule{"weekly"}), R"({"frequency":"weekly"})"},
      {json::encode(
           RecurrenceRule{"monthly", 2, 5, "2024-12-31T00:00:00", {{"fr", -1}, {"mo", 0}}, {1, -1}, {"3"}, {-1}, "su"}),
       R"({"frequency":"monthly","interval":2,"count":5,"until":"2024-12-31T00:00:00",)"
       R"("byDay":[{"day":"fr","nthOfPeriod":-1},{"day":"mo"}],"byMonthDay":[1,-1],"byMonth":["3"],)"
       R"("bySetPosition":[-1],"firstDayOfWeek":"su"})"},
  };
  // EXPECT rather than ASSERT lets every row be checked after a mismatch; rows carry no label, so
  // the printed texts tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PimJson, VacationReadsNullsAsAbsent) {
  auto v = json::decode<Vacation>(
      R"({"isEnabled":true,"fromDate":null,"toDate":"2024-07-14T00:00:00Z","subject":"","externalTextBody":null})");
  EXPECT_TRUE(v.is_enabled);
  EXPECT_FALSE(v.from_date);
  EXPECT_EQ(v.to_date, "2024-07-14T00:00:00Z");
  ASSERT_TRUE(v.subject);  // an empty text is not an absent one
  EXPECT_EQ(*v.subject, "");
  EXPECT_FALSE(v.external_text_body);
}

TEST(PimEvent, ReadsTheMembersItUsesFromAJSCalendarObject) {
  auto ev = json::decode<Event>(R"({
    "@type": "Event", "uid": "u1", "id": "e1", "calendarIds": {"c1": true, "c2": false},
    "title": "Standup", "start": "2024-05-06T09:00:00", "timeZone": "Europe/Berlin", "duration": "PT15M",
    "showWithoutTime": false,
    "recurrenceRule": {"@type": "RecurrenceRule", "frequency": "weekly", "byDay": [{"day": "mo"}]},
    "recurrenceOverrides": {"2024-05-13T09:00:00": {"excluded": true}},
    "excludedRecurrenceRules": null,
    "locations": {"l1": {"@type": "Location", "name": "Room 1", "description": "x"}},
    "freeBusyStatus": "busy", "privacy": "private",
    "alerts": {"a1": {"trigger": {"offset": "-PT5M"}}},
    "participants": {"p1": {"email": "ann@example.org"}}})");
  EXPECT_EQ(ev.id, "e1");
  EXPECT_EQ(ev.calendar_ids, (std::map<std::string, bool>{{"c1", true}, {"c2", false}}));
  EXPECT_EQ(ev.duration, "PT15M");
  // Decoding leaves the single rule where it was read and the list empty; only normalize() below
  // moves it. The ASSERT guards the dereference on the next line.
  ASSERT_TRUE(ev.recurrence_rule);
  EXPECT_EQ(ev.recurrence_rule->by_day.at(0).day, "mo");
  EXPECT_TRUE(ev.recurrence_rules.empty());
  // Overrides stay raw JSON in the event and are converted one by one, which lets expand_event log
  // and get past a malformed one.
  EXPECT_EQ(ev.recurrence_overrides.at("2024-05-13T09:00:00")["excluded"], true);
  EXPECT_EQ(ev.locations.at("l1").name, "Room 1");
  EXPECT_EQ(ev.alerts.at("a1")["trigger"]["offset"], "-PT5M");

  // Title and start must be absent, not empty: expand_event replaces the series' value whenever
  // one of them is set.
  auto o = json::from_json<Override>(ev.recurrence_overrides.at("2024-05-13T09:00:00"));
  EXPECT_TRUE(o.excluded);
  EXPECT_FALSE(o.title);
  EXPECT_FALSE(o.start);

  // The written form keeps every key but the single-rule one when it is absent.
  ev.normalize();
  Json written = json::to_json(ev);
  EXPECT_FALSE(written.contains("recurrenceRule"));
  EXPECT_EQ(written["recurrenceRules"][0]["frequency"], "weekly");
  EXPECT_TRUE(written["excludedRecurrenceRules"].is_null());
  // status is not in the input, yet its key must be written.
  for (const char* key : {"id", "calendarIds", "title", "start", "timeZone", "duration", "showWithoutTime",
                          "recurrenceOverrides", "locations", "freeBusyStatus", "status", "privacy", "alerts"}) {
    EXPECT_TRUE(written.contains(key)) << key;
  }
}

TEST(PimEvent, Location) {
  Event ev;
  // The ids run a, b, c, so joining in map order would give "Zoo; Annex"; the wanted text shows
  // that names are sorted and the empty one skipped.
  ev.locations = {{"a", {"Zoo"}}, {"b", {""}}, {"c", {"Annex"}}};
  EXPECT_EQ(ev.location(), "Annex; Zoo");
  ev.locations = {{"a", {""}}};
  EXPECT_EQ(ev.location(), "");
  // The first bytes are 0x42 for B, 0x62 for b and 0xC3 for Ä.
  ev.locations = {{"a", {"b"}}, {"b", {"B"}}, {"c", {"Ä"}}};  // byte order: upper case first, UTF-8 last
  EXPECT_EQ(ev.location(), "B; b; Ä");
}

TEST(PimEvent, Normalize) {
  RecurrenceRule daily{"daily"};
  RecurrenceRule weekly{"weekly"};
  // A non-empty list wins over the single rule, which is then dropped: weekly with daily gives
  // weekly alone. The single rule is used only when the list is empty, and is cleared in all four
  // rows.
  struct Case {
    std::vector<RecurrenceRule> rules;
    std::optional<RecurrenceRule> single;
    std::vector<std::string> want;
  } cases[] = {
      {{}, daily, {"daily"}},
      {{weekly}, daily, {"weekly"}},
      {{weekly}, std::nullopt, {"weekly"}},
      {{}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Event ev;
    ev.recurrence_rules = c.rules;
    ev.recurrence_rule = c.single;
    ev.normalize();
    std::vector<std::string> got;
    for (const auto& r : ev.recurrence_rules) got.push_back(r.frequency);
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(ev.recurrence_rule);
  }
}

TEST(PimInAny, Table) {
  using M = std::map<std::string, bool>;
  // An id marked false counts as absent, on either side. In the fifth row c1 has no partner but c3
  // does, so the search must go on past the first id.
  struct Case {
    M a, b;
    bool want;
  } cases[] = {
      {{{"c1", true}}, {{"c1", true}}, true},
      {{{"c1", true}, {"c2", false}}, {{"c2", true}}, false},
      {{{"c1", false}}, {{"c1", true}}, false},
      {{{"c1", true}}, {{"c1", false}}, false},
      {{{"c1", true}, {"c3", true}}, {{"c2", true}, {"c3", true}}, true},
      {{}, {{"c1", true}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_any(c.a, c.b), c.want);
}

TEST(PimLoadLocation, KnownNamesAndFallbacks) {
  // With a null fallback, a failed lookup could not pass for a found zone.
  Zone utc = load_location("UTC", nullptr);
  ASSERT_NE(utc, nullptr);
  // Here the fallback is UTC, so a non-null result alone proves little; the name check shows that
  // Berlin was really found.
  Zone berlin = load_location("Europe/Berlin", utc);
  ASSERT_NE(berlin, nullptr);
  EXPECT_EQ(berlin.name(), "Europe/Berlin");
  // Empty, unknown and path-like names all give back the fallback. event_zone relies on this: it
  // passes the display zone, in which an event with an unknown zone name is then expanded.
  EXPECT_EQ(load_location("", berlin), berlin);
  EXPECT_EQ(load_location("Mars/Olympus_Mons", berlin), berlin);
  EXPECT_EQ(load_location("../../etc/passwd", berlin), berlin);
}

}  // namespace
}  // namespace corvane::pim

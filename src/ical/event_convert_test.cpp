/*
 * Checks how a stored calendar object reads into the JSON event map and how a changed map is
 * written back over it. A typical test parses a VCALENDAR text with cal_of, reads it with
 * event_to_js, changes the map directly or by a patch, writes it with event_from_js, and then
 * inspects the written components or reads them a second time. Where stored exceptions have to
 * follow a moved series, pim::follow_series_start runs between the change and the write, because
 * the writer needs its table of old and new recurrence ids. The tests share nothing but constant
 * texts, which are parsed anew for each use.
 */
#include "ical/event_convert.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "ical/json_equal.h"
#include "pim/event.h"
#include "pim/patch.h"
#include "pim/recurrence.h"
#include "pim/series_start.h"
#include "support/failure.h"

namespace corvane::ical {
namespace {

using ::corvane::testing::error_text;

// Wraps body in the smallest calendar around it. The body must consist of whole components with
// CRLF after every line, since END:VCALENDAR is appended directly. The components keep their order
// as children, and tests rely on this: kMeeting gives the VTIMEZONE as children[0], the master as
// children[1] and its exception as children[2].
Component cal_of(const std::string& body) {
  return parse_one("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + body + "END:VCALENDAR\r\n",
                   "VCALENDAR");
}

// A weekly meeting as a CalDAV server stores it, with a client's extras.
const char* kMeeting =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nX-LIC-LOCATION:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\n"
    "TZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
    "END:STANDARD\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nUID:meet-1@example.org\r\nDTSTAMP:20240101T000000Z\r\nSEQUENCE:2\r\n"
    "SUMMARY:Team sync\r\nDESCRIPTION:Weekly\\, short\r\nX-CUSTOM;X-P=1:keep me\r\n"
    "DTSTART;TZID=Europe/Berlin:20240301T100000\r\nDTEND;TZID=Europe/Berlin:20240301T103000\r\n"
    "RRULE:FREQ=WEEKLY;BYDAY=FR\r\n"
    "EXDATE;TZID=Europe/Berlin:20240308T100000,20240315T100000\r\n"
    "RDATE;TZID=Europe/Berlin:20240320T100000\r\n"
    "CATEGORIES:work\r\n"
    "ORGANIZER;CN=Ann;SCHEDULE-AGENT=SERVER:mailto:ann@example.org\r\n"
    "ATTENDEE;CN=Bob;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;X-NUM-GUESTS=0:mailto:bob@example.org\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:x\r\nX-WR-ALARMUID:1\r\nEND:VALARM\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:meet-1@example.org\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240322T100000\r\n"
    "DTSTAMP:20240101T000000Z\r\nSEQUENCE:2\r\nSUMMARY:Team sync\r\nDESCRIPTION:Weekly\\, short\r\n"
    "DTSTART;TZID=Europe/Berlin:20240322T110000\r\nDTEND;TZID=Europe/Berlin:20240322T113000\r\n"
    "CATEGORIES:special\r\n"
    "ORGANIZER;CN=Ann;SCHEDULE-AGENT=SERVER:mailto:ann@example.org\r\n"
    "ATTENDEE;CN=Bob;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:bob@example.org\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:x\r\nEND:VALARM\r\n"
    "END:VEVENT\r\n";

// An override holds just what differs from the master. The exception of 22 March repeats the
// title, description, people and alarm, so 11:00 in place of 10:00 is all that remains in its
// patch. Its category differs too, "special" against "work", but that is not reported in the map;
// the writing tests check that it survives there. An EXDATE line with two values gives two
// excluded entries, and an RDATE gives an empty patch.
TEST(EventConvert, ToJsWithOverrides) {
  Json m = event_to_js(cal_of(kMeeting));
  EXPECT_EQ(m["uid"], "meet-1@example.org");
  EXPECT_EQ(m["start"], "2024-03-01T10:00:00");
  EXPECT_EQ(m["timeZone"], "Europe/Berlin");
  EXPECT_EQ(m["duration"], "PT30M");
  EXPECT_EQ(m["description"], "Weekly, short");
  EXPECT_EQ(m["sequence"], 2);
  EXPECT_EQ(m["organizerCalendarAddress"], "mailto:ann@example.org");
  EXPECT_EQ(canonical(m["recurrenceRules"]), R"([{"byDay":[{"day":"fr"}],"frequency":"weekly"}])");
  EXPECT_EQ(canonical(m["recurrenceOverrides"]), canonical(json::parse(R"({
    "2024-03-08T10:00:00":{"excluded":true},
    "2024-03-15T10:00:00":{"excluded":true},
    "2024-03-20T10:00:00":{},
    "2024-03-22T10:00:00":{"start":"2024-03-22T11:00:00"}})")));
}

// Override keys are local times in the master's zone: the EXDATE 09:00Z on 8 March becomes 10:00,
// as Berlin is at +0100 then. The RDATE given as a period and the two unreadable dates add no
// entry and raise no error. The exception of 1 March has the master's own start, so its patch
// holds no start. The one of 15 March starts at its own recurrence id, yet start is listed because
// it differs from the master's; its absent description becomes null, which takes away the
// inherited one.
TEST(EventConvert, OverrideKeysAndPatches) {
  Json m = event_to_js(cal_of(
      "BEGIN:VEVENT\r\nUID:u\r\nSUMMARY:S\r\nDESCRIPTION:D\r\nDTSTART;TZID=Europe/Berlin:20240301T100000\r\n"
      "RRULE:FREQ=WEEKLY\r\nEXDATE:20240308T090000Z\r\nRDATE;VALUE=PERIOD:20240309T090000Z/PT1H\r\nEXDATE:bad\r\n"
      "END:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240301T100000\r\nSUMMARY:Other\r\nDESCRIPTION:D\r\n"
      "DTSTART;TZID=Europe/Berlin:20240301T100000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240315T100000\r\nSUMMARY:S\r\n"
      "DTSTART;TZID=Europe/Berlin:20240315T100000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:bad\r\nDTSTART:20240315T100000\r\nEND:VEVENT\r\n"));
  EXPECT_EQ(canonical(m["recurrenceOverrides"]), canonical(json::parse(R"({
    "2024-03-08T10:00:00":{"excluded":true},
    "2024-03-01T10:00:00":{"title":"Other"},
    "2024-03-15T10:00:00":{"description":null,"start":"2024-03-15T10:00:00"}})")));
}

// Keyed collections keep the order and ids of their lines; a key given twice
// keeps its first place and its last value.
TEST(EventConvert, KeyedCollectionsKeepOrderAndIds) {
  // Ids come from the position of a line, counting lines that produce no entry of their own. Ann
  // is the second attendee but also the organizer, so her reply is merged into "o" and a2 stays
  // unused, while Bob remains a3. In the same way the alarm without a trigger leaves a gap at a2.
  // Later patches address entries by these ids, so renumbering them would direct a change to the
  // wrong line.
  Json m = event_to_js(
      cal_of("BEGIN:VTIMEZONE\r\nTZID:Own\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
             "DTSTART:20001029T030000\r\nRDATE:20011028T030000,20001029T030000\r\nRDATE:19991031T030000\r\n"
             "END:STANDARD\r\nEND:VTIMEZONE\r\n"
             "BEGIN:VEVENT\r\nUID:u\r\nDTSTART;TZID=Own:20240301T100000\r\n"
             "CATEGORIES:zeta,alpha,zeta\r\nCATEGORIES:mid,,alpha\r\n"
             "ORGANIZER;CN=Ann:mailto:ann@example.org\r\n"
             "ATTENDEE;CN=Zed:mailto:zed@example.org\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:ann@example.org\r\n"
             "ATTENDEE;CN=Bob:mailto:bob@example.org\r\n"
             "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n"
             "BEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM\r\n"
             "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=END:PT0S\r\nEND:VALARM\r\n"
             "END:VEVENT\r\n"));
  // Joins the keys in iteration order with a space after each, so that one string comparison
  // checks the ids, their order and their number.
  auto keys = [](const Json& object) {
    std::string out;
    for (auto it = object.begin(); it != object.end(); ++it) out += it.key() + " ";
    return out;
  };
  EXPECT_EQ(keys(m["keywords"]), "zeta alpha mid ");
  EXPECT_EQ(keys(m["participants"]), "o a1 a3 ");
  EXPECT_EQ(m["participants"]["o"]["participationStatus"], "accepted");
  EXPECT_EQ(m["participants"]["a3"]["name"], "Bob");
  EXPECT_EQ(keys(m["alerts"]), "a1 a3 ");
  EXPECT_EQ(m["alerts"]["a1"]["action"], "email");
  EXPECT_EQ(m["alerts"]["a3"]["trigger"]["relativeTo"], "end");
  const Json& standard = m["timeZones"]["/Own"]["standard"][0];
  // The order is that of the RDATE lines, neither sorted by year nor altered by 2000-10-29 also
  // being the DTSTART of this block.
  EXPECT_EQ(keys(standard["recurrenceOverrides"]), "2001-10-28T03:00:00 2000-10-29T03:00:00 1999-10-31T03:00:00 ");
}

TEST(EventConvert, Durations) {
  // Without a usable end a timed event lasts PT0S and an all-day one P1D; an end before the start
  // also gives PT0S. An all-day DTEND is exclusive, so 1 to 4 March is P3D. Ends in another zone
  // are compared as moments: 09:00 in Berlin is 08:00Z and 04:00 in New York is 09:00Z, hence
  // PT1H. A stored DURATION keeps PT24H apart from P1D, as the two end at different times when the
  // clock changes.
  struct Case {
    const char* props;
    const char* duration;
  } cases[] = {
      {"DTSTART:20240301T090000Z\r\n", "PT0S"},
      {"DTSTART;VALUE=DATE:20240301\r\n", "P1D"},
      {"DTSTART;VALUE=DATE:20240301\r\nDTEND;VALUE=DATE:20240304\r\n", "P3D"},
      {"DTSTART;VALUE=DATE:20240301\r\nDURATION:PT1H\r\n", "P1D"},
      {"DTSTART;TZID=Europe/Berlin:20240301T090000\r\nDTEND;TZID=America/New_York:20240301T040000\r\n", "PT1H"},
      {"DTSTART:20240301T090000\r\nDTEND:20240301T103000Z\r\n", "PT1H30M"},
      {"DTSTART:20240301T090000\r\nDURATION:P1DT2H\r\n", "P1DT2H"},
      {"DTSTART:20240301T090000\r\nDTEND:20240301T080000\r\n", "PT0S"},
      {"DTSTART:20240301T090000\r\nDTEND:garbage\r\n", "PT0S"},
      // Across the change to summer time: days on the wall clock, hours exact.
      {"DTSTART;TZID=Europe/Berlin:20260328T120000\r\nDTEND;TZID=Europe/Berlin:20260329T120000\r\n", "P1D"},
      {"DTSTART;TZID=Europe/Berlin:20260327T120000\r\nDTEND;TZID=Europe/Berlin:20260330T120000\r\n", "P3D"},
      {"DTSTART;TZID=Europe/Berlin:20260328T120000\r\nDTEND;TZID=Europe/Berlin:20260329T130000\r\n", "P1DT1H"},
      {"DTSTART;TZID=Europe/Berlin:20261024T120000\r\nDTEND;TZID=Europe/Berlin:20261025T120000\r\n", "P1D"},
      {"DTSTART;TZID=Europe/Berlin:20260328T120000\r\nDURATION:PT24H\r\n", "PT24H"},
      {"DTSTART;TZID=Europe/Berlin:20260328T120000\r\nDURATION:P1W\r\n", "P7D"},
  };
  for (const auto& c : cases) {
    // The event has no UID, DTSTAMP or SUMMARY: for reading, a DTSTART is enough.
    Json m = event_to_js(cal_of(std::string("BEGIN:VEVENT\r\n") + c.props + "END:VEVENT\r\n"));
    EXPECT_EQ(m["duration"], c.duration) << c.props;
  }
}

// Covers the exact texts of the errors, in both directions. Reading needs a VCALENDAR with a
// VEVENT that has a valid DTSTART. This is stricter than for exceptions and excluded dates, where
// an unreadable value is passed over.
TEST(EventConvert, Errors) {
  EXPECT_EQ(error_text([] { event_to_js(parse_one("BEGIN:VCARD\r\nEND:VCARD\r\n", "VCARD")); }),
            "not a VCALENDAR object");
  EXPECT_EQ(error_text([] { event_to_js(cal_of("")); }), "no VEVENT in calendar object");
  EXPECT_EQ(error_text([] { event_to_js(cal_of("BEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\n")); }),
            "VEVENT without DTSTART");
  EXPECT_EQ(error_text([] { event_to_js(cal_of("BEGIN:VEVENT\r\nDTSTART:2024-03-01\r\nEND:VEVENT\r\n")); }),
            "invalid date-time \"2024-03-01\"");
  // Maps that cannot be written as a new event. The offending value is quoted in the message, so a
  // caller can show which member was wrong. A zone name shaped like a path gets the same answer as
  // any other unknown name.
  struct Case {
    const char* map;
    const char* error;
  } cases[] = {
      {R"({"title":"x"})", "event start is missing"},
      {R"({"start":"2024-03-01T10:00:00","timeZone":"Mars/Olympus"})", "unknown time zone \"Mars/Olympus\""},
      {R"({"start":"2024-03-01T10:00:00","timeZone":"../../etc/passwd"})", "unknown time zone \"../../etc/passwd\""},
      {R"({"start":"tomorrow"})", "invalid start \"tomorrow\""},
      {R"({"start":"2024-03-01T10:00:00","duration":"1h"})", "invalid duration \"1h\""},
      {R"({"start":"2024-03-01T10:00:00","recurrenceOverrides":{"next week":{}}})",
       "invalid recurrence id \"next week\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { event_from_js(json::parse(c.map), nullptr); }), c.error) << c.map;
  }
  // A member of the wrong JSON type fails while the map is converted, before the start is examined
  // as a date. Only the prefix is compared: rfind with position 0 can match nowhere but at the
  // beginning, so a result of 0 means the message starts with it.
  EXPECT_EQ(error_text([] { event_from_js(json::parse(R"({"start":5})"), nullptr); }).rfind("invalid event: ", 0), 0u);
}

// Property names in the order they are stored, repeated ones included, so that a comparison also
// catches a property written twice or in another place.
std::vector<std::string> names_of(const Component& c) {
  std::vector<std::string> out;
  for (const auto& p : c.props) out.push_back(p.name);
  return out;
}

// One map that exercises the choices made for a new object. The location with an empty name, the
// rule with an empty frequency and the keyword set to false are all left out. The participant is
// both owner and attendee and so yields an ORGANIZER and an ATTENDEE. The three overrides take
// three forms: excluded becomes an EXDATE, an empty patch an RDATE, and a patch with a member a
// VEVENT of its own.
TEST(EventConvert, NewEvent) {
  Component cal = event_from_js(json::parse(R"({
    "title":"Launch","description":"d","start":"2024-03-31T01:30:00","timeZone":"Europe/Berlin","duration":"PT1H",
    "locations":{"b":{"name":"Room B"},"a":{"name":"Room A"},"c":{"name":""}},
    "recurrenceRules":[{"frequency":"weekly","byDay":[{"day":"su"}]},{"frequency":""}],
    "keywords":{"b":true,"a,x":true,"c":false},
    "participants":{"p1":{"email":"ann@x","roles":{"owner":true,"attendee":true},"participationStatus":"accepted"}},
    "alerts":{"a1":{"action":"display","trigger":{"@type":"OffsetTrigger","offset":"-PT5M"}}},
    "recurrenceOverrides":{"2024-04-14T01:30:00":{"excluded":true},"2024-04-20T01:30:00":{},
                           "2024-04-07T01:30:00":{"title":"Special"}}})"),
                                nullptr);
  // The zone definition, the master and one exception. The excluded and the added date are
  // properties of the master and add no component. The assertion must stop the test here, as the
  // lines below index into children.
  ASSERT_EQ(cal.children.size(), 3u);
  EXPECT_EQ(cal.children[0].name, "VTIMEZONE");
  EXPECT_EQ(cal.text("VERSION"), "2.0");
  EXPECT_EQ(cal.text("PRODID"), "-//Corvane//Corvane Groupware//EN");
  const Component& ev = cal.children[1];
  EXPECT_EQ(names_of(ev),
            (std::vector<std::string>{"UID", "DTSTAMP", "CREATED", "LAST-MODIFIED", "SUMMARY", "DESCRIPTION",
                                      "LOCATION", "DTSTART", "DTEND", "RRULE", "TRANSP", "CLASS", "CATEGORIES",
                                      "ORGANIZER", "ATTENDEE", "SEQUENCE", "EXDATE", "RDATE"}));
  // The map gives no uid, so one is made for the object; its length can be checked but not its
  // value. The exception has to carry the same one, which is compared further down.
  EXPECT_EQ(ev.text("UID").size(), 36u);
  EXPECT_EQ(ev.prop("DTSTART")->value, "20240331T013000");
  EXPECT_EQ(ev.prop("DTSTART")->param("TZID"), "Europe/Berlin");
  // On 31 March 2024 the clocks in Berlin go from 02:00 straight to 03:00. One exact hour after
  // 01:30 is therefore 03:30 on the wall clock; adding to the local digits would give 02:30, a
  // time that does not exist that day.
  EXPECT_EQ(ev.prop("DTEND")->value, "20240331T033000");
  EXPECT_EQ(ev.text("SEQUENCE"), "0");
  EXPECT_EQ(ev.text("TRANSP"), "OPAQUE");
  EXPECT_EQ(ev.text("CLASS"), "PUBLIC");
  // Neither list follows the order of the map, which names "b" first. In CATEGORIES below, the
  // comma inside "a,x" is escaped, since a bare comma separates values there.
  EXPECT_EQ(ev.text("LOCATION"), "Room A; Room B");
  EXPECT_EQ(ev.prop("CATEGORIES")->value, "a\\,x,b");
  EXPECT_EQ(ev.prop("RRULE")->value, "FREQ=WEEKLY;BYDAY=SU");
  EXPECT_EQ(ev.prop("ORGANIZER")->value, "mailto:ann@x");
  EXPECT_EQ(ev.prop("EXDATE")->value, "20240414T013000");
  EXPECT_EQ(ev.prop("RDATE")->value, "20240420T013000");
  ASSERT_EQ(ev.children.size(), 1u);
  const Component& exc = cal.children[2];
  EXPECT_EQ(exc.text("SUMMARY"), "Special");
  EXPECT_EQ(exc.prop("RECURRENCE-ID")->value, "20240407T013000");
  EXPECT_EQ(exc.text("UID"), ev.text("UID"));
  // The exception stands for a single instance, so it must not repeat the rule, but it is complete
  // otherwise: the description, which its patch does not mention, is copied from the master.
  EXPECT_EQ(exc.prop("RRULE"), nullptr);
  EXPECT_EQ(exc.text("DESCRIPTION"), "d");

  // The written object reads back as the same event.
  Json back = event_to_js(cal);
  EXPECT_EQ(back["title"], "Launch");
  EXPECT_EQ(back["duration"], "PT1H");
  // The override went in with a title alone and comes back with a start as well. Reading compares
  // the exception's DTSTART of 7 April with the master's of 31 March and reports the difference,
  // even though it equals the override's own key.
  EXPECT_EQ(canonical(back["recurrenceOverrides"]), canonical(json::parse(R"({
    "2024-04-14T01:30:00":{"excluded":true},"2024-04-20T01:30:00":{},
    "2024-04-07T01:30:00":{"title":"Special","start":"2024-04-07T01:30:00"}})")));
}

// Finds the event by name, because an event in a named zone is written with its VTIMEZONE ahead of
// it. The result refers into cal, so pass a named object that outlives it, never a temporary. A
// calendar without a VEVENT makes at(0) throw.
const Component& first_event(const Component& cal) { return *cal.children_named("VEVENT").at(0); }

// The end written for a duration: days keep the time of day across a
// daylight-saving change, hours are exact.
TEST(EventConvert, TimedEndAcrossDaylightSaving) {
  // Berlin loses an hour on 29 March 2026 and gains one on 25 October. From noon the day before,
  // P1D ends at noon both times, while PT24H ends at 13:00 in March and at 11:00 in October. In
  // P1DT1H the day is added first on the wall clock and the hour after it, which gives 13:00.
  struct Case {
    const char* start;
    const char* duration;
    const char* end;
  } cases[] = {
      {"2026-03-28T12:00:00", "P1D", "20260329T120000"},   {"2026-03-28T12:00:00", "PT24H", "20260329T130000"},
      {"2026-03-25T12:00:00", "P1W", "20260401T120000"},   {"2026-10-24T12:00:00", "P1DT1H", "20261025T130000"},
      {"2026-10-24T12:00:00", "PT24H", "20261025T110000"},
  };
  for (const auto& c : cases) {
    Json m = {{"start", c.start}, {"timeZone", "Europe/Berlin"}, {"duration", c.duration}};
    Component cal = event_from_js(m, nullptr);
    const Component& ev = first_event(cal);
    EXPECT_EQ(ev.prop("DTEND")->value, c.end) << c.start << " " << c.duration;
  }
}

TEST(EventConvert, AllDayWriting) {
  // An all-day end is the first day that no longer belongs to the event: three days from 1 March
  // end on 4 March. A duration shorter than a day cannot be expressed with dates, so PT2H is
  // written as one whole day.
  struct Case {
    const char* duration;
    const char* end;
  } cases[] = {{"P3D", "20240304"}, {"PT2H", "20240302"}, {"", "20240302"}};
  for (const auto& c : cases) {
    Json m = {{"start", "2024-03-01T00:00:00"}, {"showWithoutTime", true}, {"duration", c.duration}};
    Component cal = event_from_js(m, nullptr);
    // Dates carry no zone, so no VTIMEZONE is written and the event is the first child.
    const Component& ev = cal.children[0];
    EXPECT_EQ(ev.prop("DTSTART")->value, "20240301");
    EXPECT_EQ(ev.prop("DTSTART")->param("VALUE"), "DATE");
    EXPECT_EQ(ev.prop("DTEND")->value, c.end) << c.duration;
  }
}

// The calendar's text without the properties that a write stamps anew or moves to the end of the
// event, so that two objects can be compared whole. UID is among them for its place, not its
// value, so a test that cares about the uid has to check it separately. Everything else must match
// in bytes and order. The filter works on physical lines and would leave the continuation of a
// folded one in place; the values dropped in these tests are too short to fold.
std::string without_volatile(const Component& cal) {
  std::string out;
  for (const auto& line : split(cal.bytes(), '\n')) {
    if (line.rfind("DTSTAMP", 0) == 0 || line.rfind("LAST-MODIFIED", 0) == 0 || line.rfind("CREATED", 0) == 0 ||
        line.rfind("UID", 0) == 0) {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

// Writing an unchanged map over its source must lose nothing the map cannot express: X-CUSTOM,
// X-NUM-GUESTS, the alarm's X-WR-ALARMUID, X-LIC-LOCATION in the zone and the exception's own
// category.
TEST(EventConvert, UnchangedRoundTripKeepsEverything) {
  Component stored = cal_of(kMeeting);
  Component written = event_from_js(event_to_js(stored), &stored);
  EXPECT_EQ(without_volatile(written), without_volatile(stored));
  const Component& master = written.children[1];
  // The four maintained properties stand last and in this order, whatever their place was in the
  // stored text, where UID and DTSTAMP came first.
  size_t n = master.props.size();
  EXPECT_EQ(master.props[n - 4].name, "UID");
  EXPECT_EQ(master.props[n - 3].name, "DTSTAMP");
  EXPECT_EQ(master.props[n - 2].name, "CREATED");  // it was missing
  EXPECT_EQ(master.props[n - 1].name, "LAST-MODIFIED");
  EXPECT_EQ(master.text("UID"), "meet-1@example.org");
}

// Written from the members a change touched alone, an object comes out as
// it does from the whole stored map.
TEST(EventConvert, ChangedMembersWriteWhatTheWholeMapWrites) {
  // Each patch takes another path through the writer: a plain change, a value equal to the stored
  // one, a start that moves the series together with its exception, an entry added inside a map, a
  // new organizer, and two members at once with one removed.
  const char* patches[] = {
      R"({"title":"Renamed"})",
      R"({"title":"Team sync"})",
      R"({"start":"2024-03-01T11:00:00"})",
      R"({"participants/p9":{"calendarAddress":"mailto:cy@example.org","roles":{"attendee":true}}})",
      R"({"organizerCalendarAddress":"mailto:zed@example.org"})",
      R"({"alerts":null,"description":"Other"})",
  };
  for (const char* text : patches) {
    const Json patch = json::parse(text);
    const Component stored = cal_of(kMeeting);
    const Json whole = event_to_js(stored);
    Json after = whole;
    pim::apply_patch(after, patch);
    const auto renamed = pim::follow_series_start(whole, after);
    // The reference result comes from the overload that clones stored. Handing it whole spares a
    // second reading of the object.
    const std::string want = without_volatile(event_from_js(after, &stored, renamed, &whole));

    // Builds the reduced map of old values that ChangedMembers requires. Every member that may
    // differ between whole and after has to be in it, because the writer takes any other to be as
    // it was.
    Json before = Json::object();
    for (const auto& key : pim::patched_members(patch)) before[key] = member(whole, key.c_str());
    // These are added whether the patch names them or not. Following a moved start can alter the
    // overrides as well, so a patch with nothing but "start" may touch more members than
    // patched_members reports.
    for (const char* key : {"start", "timeZone", "showWithoutTime", "recurrenceRules", "recurrenceOverrides"}) {
      before[key] = member(whole, key);
    }
    // This overload writes over the object it is given, so it gets a clone, and stored stays
    // intact.
    EXPECT_EQ(without_volatile(event_from_js(after, stored.clone(), renamed, ChangedMembers{before})), want) << text;
  }
}

// Attendees as a server may store them, one line each: `params` goes before
// the address of each.
std::string attendees(int n, const std::string& params, const std::string& local = "p") {
  std::string out;
  // The text in params directly follows the property name, so it must be empty or begin with its
  // own semicolon. The running number keeps the addresses distinct; with equal ones the lines
  // could not stand for separate people.
  for (int i = 0; i < n; ++i) out += "ATTENDEE" + params + ":mailto:" + local + std::to_string(i) + "@example.org\r\n";
  return out;
}

// A bound refuses an object early only when the attendees written are alone
// larger: an object written at exactly the bound is never refused, and
// neither is a change that makes a large object smaller.
TEST(EventConvert, ABoundRefusesOnlyObjectsSurelyLargerThanIt) {
  const std::string head = "BEGIN:VEVENT\r\nUID:u\r\nDTSTART:20250303T100000Z\r\nDURATION:PT1H\r\n";
  // Long enough that an attendee line passes the 75 octets at which iCalendar folds lines. The
  // octets that folding adds then count towards the size, and an estimate has to cope with them.
  const std::string long_local(90, 'l');
  Json unwritten = Json::object();  // no address, or no part as an attendee
  // Eighty participants that produce no ATTENDEE line: forty have no address, and forty are owners
  // only, with long addresses. An estimate that counted them would refuse an object that fits.
  for (int i = 0; i < 40; ++i) {
    unwritten["n" + std::to_string(i)] = {{"name", "nobody"}, {"roles", {{"attendee", true}}}};
    unwritten["o" + std::to_string(i)] = {{"calendarAddress", "mailto:" + long_local + "@example.org"},
                                          {"roles", {{"owner", true}}}};
  }
  const struct {
    const char* name;
    std::string stored;
    Json patch;
    // Whether the change must be refused when the bound is the size of the stored object. It is
    // true where sixty attendee lines grow, so that they alone exceed the old total, and false
    // where the result fits into it.
    bool refused_at_stored_size;
  } cases[] = {
      {"bare attendees gain their role and status", head + attendees(60, "") + "END:VEVENT\r\n",
       Json{{"organizerCalendarAddress", "mailto:me@example.org"}}, true},
      {"kept parameters, names to quote, folded lines",
       head + attendees(60, ";CN=\"Doe, Jane\";SCHEDULE-AGENT=CLIENT;X-A=1", long_local) + "END:VEVENT\r\n",
       Json{{"organizerCalendarAddress", "mailto:me@example.org"}}, true},
      {"participants that write no attendee", head + attendees(60, ";ROLE=CHAIR;PARTSTAT=ACCEPTED") + "END:VEVENT\r\n",
       Json{{"participants",
             [&] {
               Json p = unwritten;
               p["a1"] = {{"calendarAddress", "mailto:a@example.org"}, {"roles", {{"optional", true}}}};
               return p;
             }()}},
       false},
      {"a change that drops most attendees",
       head + attendees(60, ";ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED") + "END:VEVENT\r\n",
       Json{{"participants", {{"a1", {{"calendarAddress", "mailto:a@example.org"}, {"roles", {{"attendee", true}}}}}}}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Component stored = cal_of(c.stored);
    // Measured on the serialized text, folding included, as the bound is in octets written.
    const std::size_t stored_size = stored.bytes().size();
    const Json whole = event_to_js(stored);
    Json after = whole;
    pim::apply_patch(after, c.patch);
    Json before = Json::object();
    // The patches here touch only the organizer or the participants, so the members that describe
    // the series need not be added as in the test above.
    for (const auto& key : pim::patched_members(c.patch)) before[key] = member(whole, key.c_str());
    // Each call gets its own clone, since the object passed in is used up by the write. A bound of
    // 0 means no limit, which gives the true size to test against.
    auto write = [&](std::size_t bound) {
      return event_from_js(after, stored.clone(), {}, ChangedMembers{before}, bound).bytes().size();
    };
    const std::size_t size = write(0);
    // The bound is inclusive: an object of exactly this many octets is written.
    EXPECT_EQ(write(size), size);
    if (c.refused_at_stored_size) {
      // Makes sure the refusal expected next is justified, the result really being larger than the
      // bound.
      EXPECT_GT(size, stored_size);
      try {
        write(stored_size);
        // Reached only if the write did not throw. The handler then also requires the particular
        // error, so that a failure for some other reason does not pass as a refusal.
        ADD_FAILURE() << "written";
      } catch (const Error& e) {
        EXPECT_TRUE(is(e, ErrLargerThanBound)) << e.what();
      }
    } else {
      EXPECT_EQ(write(stored_size), size);
    }
  }
  // A new event is held to the bound as well.
  Json fresh = {{"title", "new"}, {"start", "2025-03-03T10:00:00"}, {"duration", "PT1H"}};
  for (int i = 0; i < 60; ++i) {
    fresh["participants"]["a" + std::to_string(i)] = {
        {"calendarAddress", "mailto:p" + std::to_string(i) + "@example.org"}, {"roles", {{"attendee", true}}}};
  }
  const std::size_t size = event_from_js(fresh, nullptr).bytes().size();
  EXPECT_EQ(event_from_js(fresh, nullptr, {}, nullptr, size).bytes().size(), size);
  // Half the size is far enough below for the attendees alone to exceed it. A bound just under the
  // size would prove nothing, as the early check may let such an object through.
  EXPECT_THROW(event_from_js(fresh, nullptr, {}, nullptr, size / 2), Error);
}

// The exception's patch holds only a start, so it has to take on the new title while keeping its
// own time. A title is not a change that attendees must answer again, hence SEQUENCE stays at 2 in
// the master.
TEST(EventConvert, TitleChangeRebuildsExceptionsWithoutRaisingSequence) {
  Component stored = cal_of(kMeeting);
  Json m = event_to_js(stored);
  m["title"] = "Renamed";
  Component written = event_from_js(m, &stored);
  const Component& master = written.children[1];
  EXPECT_EQ(master.text("SUMMARY"), "Renamed");
  EXPECT_EQ(master.text("SEQUENCE"), "2");
  EXPECT_EQ(master.text("X-CUSTOM"), "keep me");
  ASSERT_EQ(written.children.size(), 3u);
  const Component& exc = written.children[2];
  EXPECT_EQ(exc.text("SUMMARY"), "Renamed");
  EXPECT_EQ(exc.prop("DTSTART")->value, "20240322T110000");
  // The exception's own categories survive the rebuilding.
  EXPECT_EQ(exc.text("CATEGORIES"), "special");
  // The stored line held two excluded dates. They are written as one property per date, so the
  // count is of dates, not of the original lines.
  EXPECT_EQ(master.props_named("EXDATE").size(), 2u);
  EXPECT_EQ(master.props_named("RDATE").size(), 1u);
}

// Three alarms of three kinds, each with ids, texts and what its kind holds.
const char* kAlarms[] = {
    "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT15M\r\nATTACH;FMTTYPE=audio/basic:https://example.org/bell.aud\r\n"
    "UID:alarm-1\r\nX-WR-ALARMUID:alarm-1\r\nACKNOWLEDGED:20240301T084500Z\r\nEND:VALARM\r\n",
    "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER;RELATED=END:-PT5M\r\nDESCRIPTION:Bring the slides\r\n"
    "SUMMARY:Slides\r\nATTENDEE;CN=Bob:mailto:bob@example.org\r\nUID:alarm-2\r\nEND:VALARM\r\n",
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20240301T084500Z\r\nDESCRIPTION:Leave now\r\n"
    "UID:alarm-3\r\nACKNOWLEDGED:20240301T084600Z\r\nEND:VALARM\r\n",
};

// One event with the three alarms in array order, so they read as a1, a2 and a3, the ids used in
// the patches below. Its title, "Review", is what a newly added display alarm takes as its
// description.
Component event_with_alarms() {
  std::string body =
      "BEGIN:VEVENT\r\nUID:a@example.org\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Review\r\n"
      "DTSTART;TZID=Europe/Berlin:20240301T100000\r\nDTEND;TZID=Europe/Berlin:20240301T110000\r\n";
  for (const char* a : kAlarms) body += a;
  return cal_of(body + "END:VEVENT\r\n");
}

// Serializes each alarm of the event by itself, so a comparison covers the order of the properties
// and their parameters as well as the values.
std::vector<std::string> alarm_bytes(const Component& vevent) {
  std::vector<std::string> out;
  for (const auto* a : vevent.children_named("VALARM")) out.push_back(a->bytes());
  return out;
}

// Gives the expected text of an alarm whose trigger alone changed. The whole line up to its CRLF
// is replaced, parameters included: "TRIGGER;RELATED=END:-PT5M" becomes "TRIGGER:-PT1H". The alarm
// must contain a trigger line, and trigger_line must come without a line end.
std::string with_trigger(std::string alarm, const std::string& trigger_line) {
  size_t at = alarm.find("TRIGGER");
  return alarm.replace(at, alarm.find("\r\n", at) - at, trigger_line);
}

// A change to one alert, as the event editor writes it, changes that alarm's
// trigger alone; the other alarms stay byte for byte.
TEST(EventConvert, ChangingOneAlertKeepsEveryAlarm) {
  // The patches reach inside an alert by its id and leave its siblings unnamed. The map does not
  // carry sounds, texts or acknowledgements through such a change, so they can only come from the
  // stored alarm matched by that id. When the e-mail alarm is made relative to the start, RELATED
  // has to go too. An alarm with a new id has nothing stored to build on and gets the few
  // properties it needs.
  struct Case {
    const char* name;
    const char* patch;
    std::vector<std::string> want;
  } cases[] = {
      {"the audio alarm's offset",
       R"({"alerts/a1/trigger": {"@type": "OffsetTrigger", "offset": "-PT30M", "relativeTo": "start"}})",
       {with_trigger(kAlarms[0], "TRIGGER:-PT30M"), kAlarms[1], kAlarms[2]}},
      {"the e-mail alarm's offset",
       R"({"alerts/a2/trigger": {"@type": "OffsetTrigger", "offset": "-PT1H", "relativeTo": "start"}})",
       {kAlarms[0], with_trigger(kAlarms[1], "TRIGGER:-PT1H"), kAlarms[2]}},
      {"the acknowledged display alarm's time",
       R"({"alerts/a3/trigger": {"@type": "AbsoluteTrigger", "when": "2024-03-01T08:30:00Z"}})",
       {kAlarms[0], kAlarms[1], with_trigger(kAlarms[2], "TRIGGER;VALUE=DATE-TIME:20240301T083000Z")}},
      {"one alert removed", R"({"alerts/a2": null})", {kAlarms[0], kAlarms[2]}},
      {"one alert added",
       R"({"alerts/a4": {"@type": "Alert", "action": "display",
                         "trigger": {"@type": "OffsetTrigger", "offset": "-PT2H"}}})",
       {kAlarms[0], kAlarms[1], kAlarms[2],
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT2H\r\nDESCRIPTION:Review\r\nEND:VALARM\r\n"}},
      {"every alert removed", R"({"alerts": null})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Component stored = event_with_alarms();
    Json m = event_to_js(stored);
    pim::apply_patch(m, json::parse(c.patch));
    Component written = event_from_js(m, &stored);
    EXPECT_EQ(alarm_bytes(first_event(written)), c.want);
  }
}

// A weekly series moved from Berlin to New York while the two zones are an
// hour closer than at its start: its moved instance stays moved (the stored
// exception with its own properties) and its deleted one deleted.
TEST(EventConvert, SeriesMovedToAnotherZoneKeepsItsExceptions) {
  Component stored = cal_of(
      "BEGIN:VEVENT\r\nUID:s@example.org\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Sync\r\n"
      "DTSTART;TZID=Europe/Berlin:20260304T100000\r\nDTEND;TZID=Europe/Berlin:20260304T110000\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=WE,FR\r\nEXDATE;TZID=Europe/Berlin:20260320T100000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:s@example.org\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Sync\r\n"
      "RECURRENCE-ID;TZID=Europe/Berlin:20260318T100000\r\nX-KEEP:1\r\n"
      "DTSTART;TZID=Europe/Berlin:20260319T150000\r\nDTEND;TZID=Europe/Berlin:20260319T160000\r\nEND:VEVENT\r\n");
  const Json before = event_to_js(stored);
  Json after = before;
  // On 4 March, 10:00 in Berlin is 04:00 in New York, so the series itself keeps its moment. By 18
  // March only New York is on summer time and 10:00 in Berlin is 05:00 there, yet the series
  // recurs at 04:00. Converting the ids as moments would therefore name instances that do not
  // exist.
  after["timeZone"] = "America/New_York";
  after["start"] = "2026-03-04T04:00:00";
  const auto renamed = pim::follow_series_start(before, after);
  Component written = event_from_js(after, &stored, renamed);
  const Json back = event_to_js(written);
  // The ids move with the series to 04:00, whereas the moved instance keeps its real moment: 15:00
  // in Berlin on 19 March is 14:00Z, which is 10:00 in New York.
  EXPECT_EQ(canonical(back["recurrenceOverrides"]), canonical(json::parse(R"({
    "2026-03-18T04:00:00": {"start": "2026-03-19T10:00:00"}, "2026-03-20T04:00:00": {"excluded": true}})")));
  const auto events = written.children_named("VEVENT");
  ASSERT_EQ(events.size(), 2u);
  // X-KEEP is not in the map, so it shows that the stored exception was found under its new id and
  // changed, rather than built from nothing.
  EXPECT_EQ(events[1]->text("X-KEEP"), "1");
  EXPECT_EQ(events[1]->prop("RECURRENCE-ID")->value, "20260318T040000");
}

// A series' end is stored in UTC, or as a date for all-day events: moved
// into another zone or kind of day, the rule is written anew so that the end
// still names the last instance's moment.
TEST(EventConvert, TheEndOfASeriesFollowsItsZone) {
  // The last instance is at 09:00 local time on 9 April. That is 07:00Z in Berlin but 13:00Z in
  // New York, so an end left as stored would fall before it and cut it off. From Sydney the same
  // local time lies on 8 April in UTC, so the date changes along with the hour. The last case has
  // no end to convert, and its text, unknown part included, must stay untouched.
  struct Case {
    const char* name;
    const char* dtstart;
    const char* rrule;
    const char* change;  // members set on the event
    const char* want_rrule;
  } cases[] = {
      {"Berlin to New York", "DTSTART;TZID=Europe/Berlin:20260305T090000", "FREQ=WEEKLY;UNTIL=20260409T070000Z",
       R"({"timeZone": "America/New_York"})", "FREQ=WEEKLY;UNTIL=20260409T130000Z"},
      {"Sydney to Santiago", "DTSTART;TZID=Australia/Sydney:20260305T090000", "FREQ=WEEKLY;UNTIL=20260408T230000Z",
       R"({"timeZone": "America/Santiago"})", "FREQ=WEEKLY;UNTIL=20260409T130000Z"},
      {"to all day", "DTSTART;TZID=Europe/Berlin:20260305T090000", "FREQ=WEEKLY;UNTIL=20260409T070000Z",
       R"({"showWithoutTime": true, "start": "2026-03-05T00:00:00", "duration": "P1D"})", "FREQ=WEEKLY;UNTIL=20260409"},
      {"a rule without an end stays as written", "DTSTART;TZID=Europe/Berlin:20260305T090000",
       "FREQ=WEEKLY;COUNT=6;X-OTHER=1", R"({"timeZone": "America/New_York"})", "FREQ=WEEKLY;COUNT=6;X-OTHER=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Component stored = cal_of(std::string("BEGIN:VEVENT\r\nUID:s@example.org\r\nDTSTAMP:20260101T000000Z\r\n") +
                              c.dtstart + "\r\nDURATION:PT1H\r\nRRULE:" + c.rrule + "\r\nEND:VEVENT\r\n");
    const Json before = event_to_js(stored);
    Json after = before;
    const Json change = json::parse(c.change);
    // Replaces whole members at the top of the map; unlike a patch, a key here is not a path.
    for (const auto& [k, v] : change.items()) after[k] = v;
    const Component written = event_from_js(after, &stored, pim::follow_series_start(before, after));
    const auto events = written.children_named("VEVENT");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->text("RRULE"), c.want_rrule);
  }
}

TEST(EventConvert, SequenceRules) {
  // SEQUENCE rises by one for a new time, a new rule or an added attendee. A reply or a change of
  // privacy leaves it alone, since the others need not answer again.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* master_seq;
    const char* exception_seq;  // exceptions are rebuilt (and take the master's) unless only the rules changed
  } cases[] = {
      {"start moved", [](Json& m) { m["start"] = "2024-03-01T11:00:00"; }, "3", "3"},
      {"rule changed", [](Json& m) { m["recurrenceRules"][0]["interval"] = 2; }, "3", "2"},
      {"attendee added",
       [](Json& m) {
         m["participants"]["x"] = {{"email", "c@x"}, {"roles", {{"attendee", true}}}};
       },
       "3", "3"},
      {"only a reply", [](Json& m) { m["participants"]["a1"]["participationStatus"] = "accepted"; }, "2", "2"},
      {"privacy", [](Json& m) { m["privacy"] = "private"; }, "2", "2"},
  };
  // The object is parsed and read again for every case, so the changes do not add up and the
  // master always starts from 2.
  for (const auto& c : cases) {
    Component stored = cal_of(kMeeting);
    Json m = event_to_js(stored);
    c.change(m);
    Component written = event_from_js(m, &stored);
    EXPECT_EQ(written.children[1].text("SEQUENCE"), c.master_seq) << c.name;
    ASSERT_EQ(written.children.size(), 3u);
    EXPECT_EQ(written.children[2].text("SEQUENCE"), c.exception_seq) << c.name;
  }
  // The reply is still written.
  Component stored = cal_of(kMeeting);
  Json m = event_to_js(stored);
  m["participants"]["a1"]["participationStatus"] = "accepted";
  Component written = event_from_js(m, &stored);
  const Prop* bob = written.children[1].prop("ATTENDEE");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->param("PARTSTAT"), "ACCEPTED");
  // The reply altered one parameter of Bob's line; the parameters that the map does not know have
  // to stay on it, and the organizer's line keeps its own as well.
  EXPECT_EQ(bob->param("X-NUM-GUESTS"), "0");
  EXPECT_EQ(written.children[1].prop("ORGANIZER")->param("SCHEDULE-AGENT"), "SERVER");
}

// A rule is written as structured text on one line. A line break inside a part would end that line
// and turn the rest into components of their own, so the writer throws instead of writing it.
TEST(EventConvert, RuleWithLineBreakIsRefused) {
  Component stored = cal_of(kMeeting);
  Json m = event_to_js(stored);
  m["recurrenceRules"][0]["frequency"] = "weekly\r\nEND:VEVENT\r\nBEGIN:VEVENT";
  EXPECT_THROW(event_from_js(m, &stored), Error);
}

// An invitation to single instances can arrive without a master. The first event then supplies the
// members of the map and gets no override of its own, and the second is expressed as a difference
// from it, start and title here.
TEST(EventConvert, ExceptionsOnlyTakesTheFirstAsMaster) {
  Json m = event_to_js(
      cal_of("BEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:20240301T100000Z\r\nSUMMARY:first\r\nDTSTART:"
             "20240301T100000Z\r\nEND:VEVENT\r\n"
             "BEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:20240308T100000Z\r\nSUMMARY:second\r\nDTSTART:20240308T100000Z\r\n"
             "END:VEVENT\r\n"));
  EXPECT_EQ(m["title"], "first");
  EXPECT_EQ(canonical(m["recurrenceOverrides"]),
            canonical(json::parse(R"({"2024-03-08T10:00:00":{"start":"2024-03-08T10:00:00","title":"second"}})")));
}

// A zone the object defines under a name no database knows: the European
// rules, a made-up zone of +0300 that moves to +0430 from the first Sunday
// of April to the first Sunday of October at 01:00, and one that moves from
// the second Sunday of March to the first of November, its Sundays named by
// the days of the month they fall on.
const char* kOwnZones =
    "BEGIN:VTIMEZONE\r\nTZID:Custom/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Odd Time\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0430\r\nDTSTART:20000402T010000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0430\r\nTZOFFSETTO:+0300\r\nDTSTART:20001001T010000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Days Named\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0430\r\nDTSTART:20000312T010000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=SU;BYMONTHDAY=8,9,10,11,12,13,14\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0430\r\nTZOFFSETTO:+0300\r\nDTSTART:20001105T010000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=SU;BYMONTHDAY=1,2,3,4,5,6,7\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// Starts of a weekly 09:00 event in the given zone that fall between from and to, as UTC text. The
// calendar defines all three zones, so the right one has to be picked by its TZID. The path is the
// one real data takes: text to map, map to pim::Event, then expansion. Both times must be valid
// RFC 3339, as the parsed results are dereferenced unchecked.
std::vector<std::string> weekly_starts(const char* tzid, const char* from, const char* to) {
  Component cal = cal_of(std::string(kOwnZones) + "BEGIN:VEVENT\r\nUID:own\r\nDTSTAMP:20260101T000000Z\r\n" +
                         "DTSTART;TZID=" + tzid + ":20260306T090000\r\nDTEND;TZID=" + tzid +
                         ":20260306T100000\r\nRRULE:FREQ=WEEKLY\r\nSUMMARY:Weekly\r\nEND:VEVENT\r\n");
  pim::Event ev = json::from_json<pim::Event>(event_to_js(cal));
  std::vector<std::string> out;
  for (const auto& o : pim::expand_event(ev, *Instant::parse_rfc3339(from), *Instant::parse_rfc3339(to), nullptr)) {
    out.push_back(o.start.in_utc().rfc3339());
  }
  return out;
}

TEST(EventConvert, OwnZoneIsEvaluatedFromItsRulesForEveryOccurrence) {
  // Each window spans one clock change, so a fixed offset taken from the first occurrence would
  // fail. In "Odd Time", 09:00 is 06:00Z at +0300 and 04:30Z at +0430. "Days Named" marks the
  // second Sunday by combining SU with the days 8 to 14; if the days were ignored, the change
  // would fall on 1 March and the occurrence of 6 March would wrongly come out as 04:30Z.
  struct Case {
    const char* tzid;
    const char* from;
    const char* to;
    std::vector<std::string> want;  // 09:00 local every Friday
  } cases[] = {
      // Summer time from 2026-03-29, winter time from 2026-10-25, as Europe/Berlin.
      {"Custom/Berlin",
       "2026-03-20T00:00:00Z",
       "2026-04-04T00:00:00Z",
       {"2026-03-20T08:00:00Z", "2026-03-27T08:00:00Z", "2026-04-03T07:00:00Z"}},
      {"Custom/Berlin",
       "2026-10-16T00:00:00Z",
       "2026-10-31T00:00:00Z",
       {"2026-10-16T07:00:00Z", "2026-10-23T07:00:00Z", "2026-10-30T08:00:00Z"}},
      // No database zone has these rules: +0300, then +0430 from 2026-04-05.
      {"Odd Time",
       "2026-03-27T00:00:00Z",
       "2026-04-11T00:00:00Z",
       {"2026-03-27T06:00:00Z", "2026-04-03T06:00:00Z", "2026-04-10T04:30:00Z"}},
      {"Odd Time",
       "2026-09-25T00:00:00Z",
       "2026-10-10T00:00:00Z",
       {"2026-09-25T04:30:00Z", "2026-10-02T04:30:00Z", "2026-10-09T06:00:00Z"}},
      // +0430 from 2026-03-08, not from the first Sunday of March.
      {"Days Named",
       "2026-03-06T00:00:00Z",
       "2026-03-21T00:00:00Z",
       {"2026-03-06T06:00:00Z", "2026-03-13T04:30:00Z", "2026-03-20T04:30:00Z"}},
      {"Days Named",
       "2026-10-23T00:00:00Z",
       "2026-11-07T00:00:00Z",
       {"2026-10-23T04:30:00Z", "2026-10-30T04:30:00Z", "2026-11-06T06:00:00Z"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(weekly_starts(c.tzid, c.from, c.to), c.want) << c.tzid << " " << c.from;
  }
}

// A zone defined by the object itself is named in the map with a leading slash, which sets it
// apart from database names, while tzId keeps the name as stored. Writing must turn it back into
// the plain TZID.
TEST(EventConvert, OwnZoneIsKeptWhenWritingBack) {
  Component stored = cal_of(std::string(kOwnZones) +
                            "BEGIN:VEVENT\r\nUID:own\r\nDTSTAMP:20260101T000000Z\r\n"
                            "DTSTART;TZID=Odd Time:20260306T090000\r\nDTEND;TZID=Odd Time:20260306T100000\r\n"
                            "RRULE:FREQ=WEEKLY\r\nEXDATE;TZID=Odd Time:20260410T090000\r\nSUMMARY:Weekly\r\n"
                            "END:VEVENT\r\n");
  Json js = event_to_js(stored);
  EXPECT_EQ(js["timeZone"], "/Odd Time");
  EXPECT_EQ(js["start"], "2026-03-06T09:00:00");
  EXPECT_EQ(js["timeZones"]["/Odd Time"]["tzId"], "Odd Time");
  EXPECT_EQ(js["recurrenceOverrides"], Json({{"2026-04-10T09:00:00", {{"excluded", true}}}}));

  // A new start in the same zone: written with its TZID, the definition kept.
  js["start"] = "2026-03-06T10:00:00";
  // Only the start is changed. The end moves along to 11:00 because the map holds a duration of
  // one hour, not an end.
  const std::string text = event_from_js(js, &stored).bytes();
  EXPECT_NE(text.find("DTSTART;TZID=Odd Time:20260306T100000"), std::string::npos) << text;
  EXPECT_NE(text.find("DTEND;TZID=Odd Time:20260306T110000"), std::string::npos) << text;
  // The colon matters in this search: the definition has the line "TZID:Odd Time", whereas
  // properties that merely refer to the zone contain "TZID=".
  EXPECT_NE(text.find("TZID:Odd Time"), std::string::npos) << text;
  EXPECT_EQ(text.find("TZID:Custom/Berlin"), std::string::npos) << text;  // unused, dropped
}

}  // namespace
}  // namespace corvane::ical

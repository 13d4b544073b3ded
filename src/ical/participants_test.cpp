/*
 * Checks both directions of the participant and alert conversions on small events given as literal
 * text. vevent parses a body into a component, participants_of reads the records from JSON, and
 * lines_of turns the chosen properties back into unfolded text, so that expectations can be
 * written as whole lines. Whole JSON results are compared through canonical, which makes the order
 * of members irrelevant.
 */
#include "ical/participants.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "ical/alerts.h"
#include "ical/event_dates.h"
#include "ical/json_equal.h"

namespace corvane::ical {
namespace {

// Each line of the body has to bring its own CRLF, as END:VEVENT is appended directly.
Component vevent(const std::string& body) { return parse_one("BEGIN:VEVENT\r\n" + body + "END:VEVENT\r\n", "VEVENT"); }

std::map<std::string, JsParticipant> participants_of(const char* json_text) {
  return json::from_json<std::map<std::string, JsParticipant>>(json::parse(json_text));
}

std::string lines_of(const Component& c, const char* name) {
  std::string out;
  for (const auto& p : c.props) {
    if (p.name != name) continue;
    Component one("X");
    one.add(p);
    std::string b = one.bytes();
    // BEGIN:X with its CRLF takes 9 octets, END:X with its CRLF 7.
    b = b.substr(9, b.size() - 9 - 7);  // strip BEGIN:X / END:X
    // Undoes the folding of long lines by removing each CRLF and the space after it, 3 octets at a
    // time.
    for (size_t at; (at = b.find("\r\n ")) != std::string::npos;) b.erase(at, 3);
    out += b;
  }
  return out;
}

// Bob has no parameters and shows the defaults, attendee and needs-action. The room has
// informational in place of attendee, and the lower-case RSVP=true of the third line still sets
// expectReply. CUTYPE, SENT-BY and SCHEDULE-STATUS leave no trace in the JSON.
TEST(Participants, ToJs) {
  auto [p, org] = participants_to_js(vevent(
      "ORGANIZER;CN=Ann;SENT-BY=\"mailto:s@x\":mailto:ann@x\r\nATTENDEE:mailto:bob@x\r\n"
      "ATTENDEE;ROLE=NON-PARTICIPANT:mailto:room@x\r\n"
      "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=true;SCHEDULE-STATUS=2.0:mailto:c@x\r\n"
      "ATTENDEE;ROLE=OPT-PARTICIPANT:mailto:d@x\r\n"));
  EXPECT_EQ(org, "mailto:ann@x");
  EXPECT_EQ(canonical(p), canonical(json::parse(R"({
      "o":{"@type":"Participant","calendarAddress":"mailto:ann@x","roles":{"owner":true},"name":"Ann"},
      "a1":{"@type":"Participant","calendarAddress":"mailto:bob@x","roles":{"attendee":true},"participationStatus":"needs-action"},
      "a2":{"@type":"Participant","calendarAddress":"mailto:room@x","roles":{"informational":true},"participationStatus":"needs-action"},
      "a3":{"@type":"Participant","calendarAddress":"mailto:c@x","roles":{"attendee":true},"participationStatus":"accepted","expectReply":true},
      "a4":{"@type":"Participant","calendarAddress":"mailto:d@x","roles":{"attendee":true,"optional":true},"participationStatus":"needs-action"}
    })")));
}

TEST(Participants, OrganizerAsAttendeeReplacesTheOrganizerEntry) {
  auto [p, org] =
      participants_to_js(vevent("ORGANIZER;CN=Ann:mailto:ann@x\r\nATTENDEE;CN=Ann A;PARTSTAT=ACCEPTED:mailto:ANN@x\r\n"
                                "ATTENDEE:mailto:bob@x\r\n"));
  EXPECT_EQ(p["o"]["name"], "Ann A");
  EXPECT_EQ(p["o"]["roles"], json::parse(R"({"attendee":true,"owner":true})"));
  EXPECT_EQ(p["o"]["participationStatus"], "accepted");
  // Bob keeps number 2, since the organizer's line used up number 1, although the addresses there
  // differ in case.
  EXPECT_TRUE(p.contains("a2"));
  EXPECT_FALSE(p.contains("a1"));
}

TEST(Participants, WriteKeepsSchedulingParameters) {
  Component ev = vevent(
      "ORGANIZER;CN=Ann;SCHEDULE-AGENT=CLIENT;SENT-BY=\"mailto:s@x\":mailto:ann@x\r\n"
      "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE;SCHEDULE-STATUS=2.0:mailto:c@x\r\n");
  auto [p, org] = participants_to_js(ev);
  p["a9"] = json::parse(R"({"calendarAddress":"mailto:new@x","roles":{"attendee":true}})");
  write_participants(ev, json::from_json<std::map<std::string, JsParticipant>>(p), org);
  // Kept parameters come first and CN is set anew, hence its move from the front to the end.
  EXPECT_EQ(lines_of(ev, "ORGANIZER"),
            "ORGANIZER;SCHEDULE-AGENT=CLIENT;SENT-BY=\"mailto:s@x\";CN=Ann:mailto:ann@x\r\n");
  // CUTYPE is carried over from the old line, while SCHEDULE-STATUS is dropped even though this
  // attendee did not change. The new one comes second because a9 sorts after a1.
  EXPECT_EQ(lines_of(ev, "ATTENDEE"),
            "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:c@x\r\n"
            "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION:mailto:new@x\r\n");
}

// Of an address written twice the last line counts; the other properties keep
// their order.
TEST(Participants, WriteKeepsTheLastLineOfAnAddress) {
  // In the first case CUTYPE is that of the last line, GROUP, and CN is gone because the
  // participant has no name. In the second the last line has only CN, which is not kept, so ROOM
  // from the earlier line does not survive either.
  struct Case {
    const char* lines;
    const char* want;
  } cases[] = {
      {"ATTENDEE;CUTYPE=ROOM:mailto:c@x\r\nATTENDEE;CUTYPE=GROUP;CN=C:mailto:C@x\r\n",
       "ATTENDEE;CUTYPE=GROUP;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION:mailto:c@x\r\n"},
      {"ATTENDEE;CUTYPE=ROOM:mailto:c@x\r\nATTENDEE;CN=C:mailto:c@x\r\n",
       "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION:mailto:c@x\r\n"},
  };
  for (const auto& c : cases) {
    Component ev = vevent(std::string("SUMMARY:s\r\n") + c.lines + "X-A:1\r\nORGANIZER:mailto:o@x\r\nX-B:2\r\n");
    write_participants(ev, participants_of(R"({"a":{"calendarAddress":"mailto:c@x","roles":{"attendee":true}}})"), "");
    EXPECT_EQ(lines_of(ev, "ATTENDEE"), c.want) << c.lines;
    // SUMMARY, X-A, X-B and one ATTENDEE: the old ORGANIZER goes, and with neither an owner nor a
    // given address no new one is written.
    ASSERT_EQ(ev.props.size(), 4u);
    EXPECT_EQ(ev.props[0].name, "SUMMARY");
    EXPECT_EQ(ev.props[1].name, "X-A");
    EXPECT_EQ(ev.props[2].name, "X-B");
  }
}

// The cases cover, in order, an owner found by role, an organizer given by address, chair winning
// over optional, an address taken from sendTo, a participant without an address, and no
// participants at all. The last two write nothing, and with no participants the given organizer is
// ignored as well.
TEST(Participants, WriteRolesAndAddresses) {
  struct Case {
    const char* participants;
    const char* organizer;
    const char* want;
  } cases[] = {
      {R"({"a":{"email":"owner@x","roles":{"owner":true},"name":"O"}})", "", "ORGANIZER;CN=O:mailto:owner@x\r\n"},
      {R"({"a":{"calendarAddress":"mailto:r@x","roles":{"informational":true}}})", "mailto:o@x",
       "ORGANIZER:mailto:o@x\r\nATTENDEE;ROLE=NON-PARTICIPANT;PARTSTAT=NEEDS-ACTION:mailto:r@x\r\n"},
      {R"({"a":{"calendarAddress":"mailto:r@x","roles":{"chair":true,"optional":true},"participationStatus":"tentative","expectReply":true}})",
       "", "ATTENDEE;ROLE=CHAIR;PARTSTAT=TENTATIVE;RSVP=TRUE:mailto:r@x\r\n"},
      {R"({"a":{"sendTo":{"imip":"mailto:i@x"},"roles":{"attendee":true,"optional":true,"owner":false}}})", "",
       "ATTENDEE;ROLE=OPT-PARTICIPANT;PARTSTAT=NEEDS-ACTION:mailto:i@x\r\n"},
      {R"({"a":{"roles":{"attendee":true}}})", "", ""},
      {"{}", "mailto:o@x", ""},
  };
  for (const auto& c : cases) {
    Component ev = vevent("ORGANIZER:mailto:old@x\r\nATTENDEE:mailto:old@x\r\n");
    write_participants(ev, participants_of(c.participants), c.organizer);
    EXPECT_EQ(lines_of(ev, "ORGANIZER") + lines_of(ev, "ATTENDEE"), c.want) << c.participants;
  }
}

TEST(Participants, LineBreaksInAddressesAreRefused) {
  for (const char* bad : {R"({"a":{"calendarAddress":"mailto:x@y\r\nEND:VEVENT","roles":{"attendee":true}}})",
                          R"({"a":{"email":"x@y\nATTACH:evil","roles":{"owner":true}}})"}) {
    Component ev = vevent("ATTENDEE:mailto:keep@x\r\n");
    EXPECT_THROW(write_participants(ev, participants_of(bad), ""), Error) << bad;
    // The old attendee is still there, so the refusal came before anything was removed.
    EXPECT_EQ(ev.props.size(), 1u);
  }
  Component ev = vevent("");
  EXPECT_THROW(write_participants(ev, participants_of(R"({"a":{"roles":{"attendee":true},"email":"a@b"}})"),
                                  "mailto:o@x\r\nX:y"),
               Error);
}

// Alarms are numbered by position, also those without a usable trigger: the third has none and the
// fifth and sixth cannot be read, so a3, a5 and a6 are absent. A week is written as 7 days, and
// AUDIO or a missing ACTION becomes display.
TEST(Alerts, ToJs) {
  Component ev = vevent(
      "BEGIN:VALARM\r\nACTION:email\r\nTRIGGER;RELATED=END:-PT10M\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-P1W\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nTRIGGER;VALUE=DATE-TIME:20240301T084500Z\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nTRIGGER:soon\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nTRIGGER;VALUE=DATE-TIME:bad\r\nEND:VALARM\r\n");
  TzContext ctx(nullptr);
  EXPECT_EQ(canonical(alarms_to_js(ev, ctx)), canonical(json::parse(R"({
    "a1":{"@type":"Alert","action":"email","trigger":{"@type":"OffsetTrigger","offset":"-PT10M","relativeTo":"end"}},
    "a2":{"@type":"Alert","action":"display","trigger":{"@type":"OffsetTrigger","offset":"-P7D","relativeTo":"start"}},
    "a4":{"@type":"Alert","action":"display","trigger":{"@type":"AbsoluteTrigger","when":"2024-03-01T08:45:00Z"}}
  })")));
}

// Alarms come out in key order, a1 before a2, and 09:45 at +01:00 is 08:45 in UTC. The action is
// compared with case, so EMAIL in a2 gives DISPLAY. a3, a time without a UTC offset, and a4, an
// unreadable duration, yield no alarm, which leaves two.
TEST(Alerts, FromJs) {
  auto alerts = json::from_json<std::map<std::string, JsAlert>>(json::parse(R"({
    "a2":{"action":"EMAIL","trigger":{"@type":"OffsetTrigger","offset":"-PT90M","relativeTo":"end"}},
    "a1":{"action":"email","trigger":{"@type":"AbsoluteTrigger","when":"2024-03-01T09:45:00+01:00"}},
    "a3":{"action":"display","trigger":{"@type":"AbsoluteTrigger","when":"2024-03-01T09:45:00"}},
    "a4":{"action":"display","trigger":{"offset":"soon"}}
  })"));
  auto alarms = alarms_from_js(alerts, "");
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[0].bytes(),
            "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER;VALUE=DATE-TIME:20240301T084500Z\r\nDESCRIPTION:Reminder\r\n"
            "SUMMARY:Reminder\r\nEND:VALARM\r\n");
  EXPECT_EQ(alarms[1].bytes(),
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT90M\r\nDESCRIPTION:Reminder\r\nEND:VALARM\r\n");

  std::map<std::string, JsAlert> many;
  // The keys sort as text, a1, a10, a11, a2, so the second alarm has 10 minutes and the fourth has
  // 2.
  for (int i = 1; i <= 11; ++i)
    many["a" + std::to_string(i)] = JsAlert{"display", {"OffsetTrigger", "-PT" + std::to_string(i) + "M", "", ""}};
  auto written = alarms_from_js(many, "Meet, now");
  ASSERT_EQ(written.size(), 11u);
  EXPECT_EQ(written[1].text("TRIGGER"), "-PT10M");
  EXPECT_EQ(written[2].text("TRIGGER"), "-PT11M");
  EXPECT_EQ(written[3].text("TRIGGER"), "-PT2M");
  // Looks at the raw property value, in which the comma of the title is escaped.
  EXPECT_EQ(written[0].prop("DESCRIPTION")->value, "Meet\\, now");
}

}  // namespace
}  // namespace corvane::ical

// The CalDAV store against Cyrus' CalDAV, which has what Radicale lacks: a
// scheduling outbox, calendar user addresses of its own, invitations sent
// by the server (iMIP through the test relay) and free/busy of other users.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "backends/dav/calendars.h"
#include "support/dav_env.h"
#include "backends/dav/ids.h"
#include "base/json.h"
#include "support/cyrus.h"
#include "support/instant_at.h"
#include "base/text.h"

namespace corvane::dav {
namespace {

using ::corvane::testing::at;

using jmap::testing::Cyrus;

// One server serves the whole test program. It is built at the first call and shared by the tests
// below, which keep apart by logging in as different users. The two tests that share "mover" each
// make and delete a calendar of their own.
Cyrus& cyrus() {
  static Cyrus server({"httpmodules: jmap caldav"});
  return server;
}

// The IMAP login runs before discovery as the same user, so a call is worth making even when its
// result is dropped. The endpoint it returns is what a CalendarService is built from.
webdav::Endpoint endpoint(const std::string& user) {
  cyrus().imap(user, {"login"});
  return webdav::discover(Context(), testing::http(), cyrus().http_origin() + "/", "caldav", nullptr,
                          {user, Cyrus::kPassword, ""});
}

// Speaks WebDAV as the same user but past CalendarService, so that a test can store an object as
// another program would have written it and read back the very bytes the server holds.
webdav::Client raw_client(const std::string& user) {
  return webdav::Client(testing::http(), cyrus().http_origin() + "/", {user, Cyrus::kPassword, ""});
}

// The part after "@" of the server's own address of the user.
std::string domain_of(const CalendarService& s) { return s.organizer().substr(s.organizer().find('@') + 1); }

// Takes the first calendar, in the order the store lists them, that the user may write to. With
// none the id is empty, which callers must check before they put it into an event.
std::string writable_calendar(CalendarService& s) {
  for (const auto& c : s.calendars(Context())) {
    if (c.my_rights.may_write_all) return c.id;
  }
  return {};
}

TEST(CalDAVCyrus, MovingASeriesStartMovesItsExceptions) {
  CalendarService s(endpoint("mover"), default_logger());
  std::string cal = s.save_calendar(Context(), "", Json{{"name", "moving series"}});
  // The same check runs against Radicale in the other integration test. It gets both the store and
  // a raw client of one user, so both see the same calendar.
  testing::expect_series_move_keeps_exceptions(s, raw_client("mover"), cal);
  s.delete_calendar(Context(), cal);
}

TEST(CalDAVCyrus, MovedSeriesKeepTheirLastInstance) {
  CalendarService s(endpoint("mover"), default_logger());
  std::string cal = s.save_calendar(Context(), "", Json{{"name", "series ends"}});
  testing::expect_series_moves_keep_their_last_instance(s, raw_client("mover"), cal);
  s.delete_calendar(Context(), cal);
}

TEST(CalDAVCyrus, InvitationsGoOutAsTheServerKnowsTheUserAndRefusalsAreReported) {
  // The account says alice@localhost; the server knows her by its own address.
  CalendarService s(endpoint("alice"), default_logger(), "alice@localhost");
  Context ctx;
  // Without an outbox the save would report the invitations as not sent and the availability
  // look-up would throw ErrNoFreeBusy, so the rest of the test depends on this.
  ASSERT_FALSE(s.outbox().empty());
  ASSERT_TRUE(s.organizer().starts_with("mailto:alice@")) << s.organizer();
  // The two addresses must differ, or the stored object could not show that the account's address
  // was replaced by the server's.
  ASSERT_NE(s.organizer(), "mailto:alice@localhost");
  // Bob gets the domain of the server's own address for Alice, which makes him a user of this
  // server rather than an outside recipient.
  const std::string bob = "bob@" + domain_of(s);
  // Only the login and discovery as Bob matter here; they come before the invitation to him and
  // the free/busy look-up.
  endpoint("bob");

  // As the event editor sends it.
  const std::string cal = writable_calendar(s);
  ASSERT_FALSE(cal.empty());
  // Alice appears under the account's address twice, as organizer and as the owner participant.
  // Both have to become the server's address for her.
  Json ev{{"title", "Planning"},
          {"start", "2026-12-21T10:00:00"},
          {"timeZone", "Europe/Berlin"},
          {"duration", "PT1H"},
          {"calendarIds", {{cal, true}}},
          {"organizerCalendarAddress", "mailto:alice@localhost"},
          {"participants",
           {{"owner",
             {{"calendarAddress", "mailto:alice@localhost"},
              {"roles", {{"owner", true}, {"attendee", true}}},
              {"participationStatus", "accepted"}}},
            {"p0", {{"calendarAddress", "mailto:" + bob}, {"roles", {{"attendee", true}}}, {"expectReply", true}}},
            {"p1",
             {{"calendarAddress", "mailto:rejected@example.org"},
              {"roles", {{"attendee", true}}},
              {"expectReply", true}}}}}};
  pim::EventSaved saved = s.save_event_reporting(ctx, "", ev, true);
  // One refused attendee does not turn this into "not-sent": Bob was scheduled, so not everybody
  // is among the undelivered.
  EXPECT_EQ(saved.invitations, "sent");
  ASSERT_EQ(saved.undelivered.size(), 1u);
  EXPECT_EQ(saved.undelivered.begin()->first, "mailto:rejected@example.org");
  EXPECT_TRUE(saved.undelivered.begin()->second.starts_with("5.")) << saved.undelivered.begin()->second;

  const std::string href = decode_id(saved.id, s.home(), IdKind::object);
  const std::string stored = raw_client("alice").get(ctx, href, kMaxObject).data;
  EXPECT_NE(stored.find("ORGANIZER:" + s.organizer()), std::string::npos) << stored;
  // The search covers the whole object, so it fails if the old address survives in either the
  // organizer or an attendee line.
  EXPECT_EQ(stored.find("alice@localhost"), std::string::npos) << stored;

  // Bob is busy then, as the free/busy look-up through the outbox says.
  auto answers = s.availability(ctx, {bob}, at("2026-12-21T00:00:00Z"), at("2026-12-22T00:00:00Z"));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0].busy.size(), 1u) << answers[0].error;
  // 10:00 in Berlin in December is UTC+1, hence 09:00Z, and PT1H ends the busy period at 10:00Z.
  EXPECT_EQ(answers[0].busy[0].start, at("2026-12-21T09:00:00Z"));
  EXPECT_EQ(answers[0].busy[0].end, at("2026-12-21T10:00:00Z"));
}

TEST(CalDAVCyrus, AttendeesTheServerScheduledNothingForAreReported) {
  CalendarService s(endpoint("erin"), default_logger());
  Context ctx;
  const std::string cal = writable_calendar(s);
  ASSERT_FALSE(cal.empty());

  // Another client left one attendee to itself (SCHEDULE-AGENT=CLIENT): on a
  // change the server sends the others an update, and that one nothing.
  const std::string href = decode_id(cal, s.home(), IdKind::collection) + "left-to-client.ics";
  // The organizer is the address the server knows Erin by, and she is an accepted attendee too.
  // Frank is left to the server, Gina to the client.
  const std::string object =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//other//EN\r\nBEGIN:VEVENT\r\nUID:left-to-client\r\n"
      "DTSTAMP:20261201T000000Z\r\nDTSTART:20261222T100000Z\r\nDURATION:PT1H\r\nSUMMARY:Review\r\n"
      "ORGANIZER:" +
      s.organizer() + "\r\nATTENDEE;PARTSTAT=ACCEPTED:" + s.organizer() +
      "\r\nATTENDEE;RSVP=TRUE:mailto:frank@example.org\r\n"
      "ATTENDEE;RSVP=TRUE;SCHEDULE-AGENT=CLIENT:mailto:gina@example.org\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  raw_client("erin").put(ctx, href, "text/calendar", object, "", true);
  // The patch names only the title, so the attendees and Gina's SCHEDULE-AGENT come from the
  // stored object.
  pim::EventSaved changed = s.save_event_reporting(ctx, encode_id(href), Json{{"title", "Review 2"}}, true);
  EXPECT_EQ(changed.invitations, "sent");
  // Gina is listed with an empty status because Frank got one and she did not. Erin's own attendee
  // line is not reported.
  EXPECT_EQ(changed.undelivered, (std::map<std::string, std::string>{{"mailto:gina@example.org", ""}}));

  // Every attendee refused: nothing went out.
  Json ev{{"title", "Refused"},
          {"start", "2026-12-23T10:00:00"},
          {"timeZone", "Europe/Berlin"},
          {"duration", "PT1H"},
          {"calendarIds", {{cal, true}}},
          {"organizerCalendarAddress", s.organizer()},
          {"participants",
           {{"owner",
             {{"calendarAddress", s.organizer()},
              {"roles", {{"owner", true}, {"attendee", true}}},
              {"participationStatus", "accepted"}}},
            {"p0",
             {{"calendarAddress", "mailto:rejected@example.org"},
              {"roles", {{"attendee", true}}},
              {"expectReply", true}}}}}};
  pim::EventSaved refused = s.save_event_reporting(ctx, "", ev, true);
  // The organizer is an attendee as well but does not count as somebody reached: with the one
  // invited person refused, nobody is left and the answer is "not-sent".
  EXPECT_EQ(refused.invitations, "not-sent");
  ASSERT_EQ(refused.undelivered.size(), 1u);
  EXPECT_TRUE(refused.undelivered.begin()->second.starts_with("5.")) << refused.undelivered.begin()->second;
}

// Cyrus schedules nothing for an event already over and writes no status:
// the invitations were asked for, and nothing more is known of them.
TEST(CalDAVCyrus, AMeetingTheServerSaysNothingOfIsNotReportedSent) {
  CalendarService s(endpoint("hank"), default_logger());
  Context ctx;
  const std::string cal = writable_calendar(s);
  ASSERT_FALSE(cal.empty());
  Json ev{
      {"title", "Long ago"},
      {"start", "2020-03-02T10:00:00"},
      {"timeZone", "Europe/Berlin"},
      {"duration", "PT1H"},
      {"calendarIds", {{cal, true}}},
      {"organizerCalendarAddress", s.organizer()},
      {"participants",
       {{"owner",
         {{"calendarAddress", s.organizer()},
          {"roles", {{"owner", true}, {"attendee", true}}},
          {"participationStatus", "accepted"}}},
        {"p0",
         {{"calendarAddress", "mailto:ivy@example.org"}, {"roles", {{"attendee", true}}}, {"expectReply", true}}}}}};
  pim::EventSaved saved = s.save_event_reporting(ctx, "", ev, true);
  // No attendee has a status, so neither "sent" nor "not-sent" can be claimed.
  EXPECT_EQ(saved.invitations, "requested");
  // A missing status puts an attendee on this list only when others got one, as with Gina above;
  // here nobody did.
  EXPECT_TRUE(saved.undelivered.empty());
  const std::string stored =
      raw_client("hank").get(ctx, decode_id(saved.id, s.home(), IdKind::object), kMaxObject).data;
  // Confirms the condition the test rests on. If the server did write a status, the expectations
  // above would no longer fit.
  EXPECT_EQ(stored.find("SCHEDULE-STATUS"), std::string::npos) << stored;
}

// Names other producers write beyond letters, digits and "-" (Cyrus keeps
// them as written, where Radicale rewrites or refuses them): the events show
// in their month, open, and a change of title writes every such line back
// byte for byte.
TEST(CalDAVCyrus, EventsWithNamesOtherProducersWriteShowOpenAndKeepThem) {
  CalendarService s(endpoint("nina"), default_logger());
  Context ctx;
  const std::string cal = writable_calendar(s);
  ASSERT_FALSE(cal.empty());
  auto raw = raw_client("nina");
  const std::string folder = decode_id(cal, s.home(), IdKind::collection);
  // The day is two digits put after 202611, so "03" gives 20261103T090000Z. Each extra line must
  // bring its own CRLF, since END:VEVENT follows directly.
  auto object = [](const char* uid, const char* day, const char* title, const char* lines) {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//other//EN\r\nBEGIN:VEVENT\r\nUID:{0}\r\n"
        "DTSTAMP:20260101T000000Z\r\nDTSTART:202611{1}T090000Z\r\nDTEND:202611{1}T100000Z\r\nSUMMARY:{2}\r\n"
        "{3}END:VEVENT\r\nEND:VCALENDAR\r\n",
        uid, day, title, lines);
  };
  // The first entry is the line of names-a, the others are lines of names-b.
  const std::vector<std::string> unusual{"X-OTHER_APP-ID:42", "X-MY_FIELD:keep me",
                                         "X-\u00c4RGER;X-MY_PARAM=1;X-\u00c4=2:1"};
  raw.put(ctx, folder + "names-a.ics", "text/calendar", object("names-a", "03", "Other app", "X-OTHER_APP-ID:42\r\n"),
          "", true);
  raw.put(ctx, folder + "names-b.ics", "text/calendar",
          object("names-b", "05", "My field",
                 "X-MY_FIELD:keep me\r\nitem1.X-AB_LABEL:lbl\r\nX-\u00c4RGER;X-MY_PARAM=1;X-\u00c4=2:1\r\n"),
          "", true);
  const std::string b = encode_id(folder + "names-b.ics");
  // Fetches anew at each call, so the texts before and after the save are both what the server
  // holds at that moment.
  auto stored_b = [&] { return raw.get(ctx, folder + "names-b.ics", kMaxObject).data; };
  const std::string before = stored_b();
  // Starts at 1 because entry 0 is in the other object. It makes sure the server kept these lines
  // on upload; otherwise the later comparison would start from a text that had already lost them.
  for (std::size_t i = 1; i < unusual.size(); ++i) {
    ASSERT_NE(before.find(unusual[i] + "\r\n"), std::string::npos) << before;
  }

  std::vector<std::string> titles;
  for (const auto& o : s.occurrences(ctx, {cal}, at("2026-11-01T00:00:00Z"), at("2026-12-01T00:00:00Z"), nullptr)) {
    titles.push_back(o.title);
  }
  // The whole list is compared, in order of start (3 and 5 November), so this user's calendar may
  // hold nothing else in that month.
  EXPECT_EQ(titles, (std::vector<std::string>{"Other app", "My field"}));
  EXPECT_EQ(s.event(ctx, b)["title"], "My field");

  // The same id comes back because the event is changed in place.
  ASSERT_EQ(s.save_event(ctx, b, Json{{"title", "Renamed"}}, false), b);
  const std::string after = stored_b();
  EXPECT_NE(after.find("SUMMARY:Renamed\r\n"), std::string::npos) << after;
  // Every line the server held besides the changed ones, as it held it.
  for (const auto& line : split(before, '\n')) {
    // These properties may differ after a save, the title because the patch changes it, so they
    // are left out of the comparison.
    if (line.starts_with("SUMMARY:") || line.starts_with("DTSTAMP:") || line.starts_with("SEQUENCE:") ||
        line.starts_with("LAST-MODIFIED:") || line.starts_with("PRODID:")) {
      continue;
    }
    // Splitting at LF leaves the CR on the line, so adding the LF back compares the complete line
    // ending too.
    EXPECT_NE(after.find(line + "\n"), std::string::npos) << quote(line) << " in " << after;
  }
  // The calendar was found, not made by this test, so the two objects are removed one by one and
  // the calendar stays.
  raw.remove(ctx, folder + "names-a.ics", "");
  raw.remove(ctx, folder + "names-b.ics", "");
}

}  // namespace
}  // namespace corvane::dav

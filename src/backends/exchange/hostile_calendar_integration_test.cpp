// The Graph calendar store against a server whose calendars hold more
// occurrences than an answer keeps: the answer holds its earliest within
// its cap, says it was cut, and the calendars' later pages are not asked
// for once nothing in them could be kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "backends/exchange/calendar_service.h"
#include "msgraph/client.h"
#include "netutil/tls_options.h"
#include "pim/expansion_bounds.h"
#include "support/graph_crowded_calendars.h"
#include "support/hostile_http.h"
#include "support/instant_at.h"

namespace corvane::exchange {
namespace {

using ::corvane::testing::at;
using ::corvane::testing::HostileHttp;

class ViewToken : public msgraph::TokenSource {
 public:
  void invalidate() override {}
  std::string token(const Context&) override { return "t"; }
};

TEST(GraphCalendarHostile, AnAnswerOfCrowdedCalendarsKeepsItsEarliestAndStopsAskingForPages) {
  HostileHttp server;
  ::corvane::testing::CrowdedCalendars calendars(server, 3, 99);
  auto client = std::make_shared<msgraph::Client>(netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                                                  server.url() + "/v1.0", std::make_shared<ViewToken>(), Logger());
  CalendarService svc(client, "/me", "alice@example.com");
  const pim::OccurrenceAnswer answer =
      svc.occurrence_answer(Context(), {}, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"), nullptr, nullptr);
  ASSERT_EQ(answer.occurrences.size(), pim::kMaxAnswerOccurrences);
  EXPECT_TRUE(answer.cut);
  EXPECT_FALSE(answer.cut_anywhere());
  EXPECT_TRUE(std::is_sorted(answer.occurrences.begin(), answer.occurrences.end(),
                             [](const pim::Occurrence& a, const pim::Occurrence& b) { return a.start < b.start; }));
  EXPECT_EQ(answer.occurrences.front().start, at("2025-03-01T00:00:00Z"));
  EXPECT_TRUE(answer.occurrences.back().answer_cut);
  // The earliest of every calendar: a third of the cap each, up to the last start held.
  std::map<std::string, std::size_t> per_calendar;
  for (const auto& o : answer.occurrences) ++per_calendar[o.calendar_id];
  for (const auto& [cal, n] : per_calendar) EXPECT_GE(n, pim::kMaxAnswerOccurrences / 3 - 1) << cal;
  std::lock_guard lock(calendars.mu);
  EXPECT_TRUE(calendars.ordered);
  ASSERT_EQ(calendars.asked.size(), std::size_t{3});
  for (const auto& [cal, page] : calendars.asked) EXPECT_LT(page, 99 - 1) << "calendar " << cal;
}

// Events whose subjects fill the answer's text long before its count: the
// calendars' later pages are not asked for once nothing in them would be
// kept.
TEST(GraphCalendarHostile, AnAnswerFullOfTextStopsAskingForPages) {
  HostileHttp server;
  ::corvane::testing::CrowdedCalendars calendars(server, 2, 10, 20'000);
  auto client = std::make_shared<msgraph::Client>(netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                                                  server.url() + "/v1.0", std::make_shared<ViewToken>(), Logger());
  CalendarService svc(client, "/me", "alice@example.com");
  const pim::OccurrenceAnswer answer =
      svc.occurrence_answer(Context(), {}, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"), nullptr, nullptr);
  EXPECT_TRUE(answer.cut);
  EXPECT_FALSE(answer.cut_anywhere());
  // Some 1,600 of the 20,000: what 32 MiB of subjects hold.
  EXPECT_GT(answer.occurrences.size(), std::size_t{1'500});
  EXPECT_LT(answer.occurrences.size(), std::size_t{1'700});
  std::lock_guard lock(calendars.mu);
  ASSERT_EQ(calendars.asked.size(), std::size_t{2});
  for (const auto& [cal, page] : calendars.asked) EXPECT_LE(page, 3) << "calendar " << cal;
}

// Calendars whose pages never say they are the last: the answer's requests
// over all of them stop at its bound, and it says what it misses may fall
// anywhere.
TEST(GraphCalendarHostile, PagesWithoutEndStopAtTheAnswersRequestsOverAllCalendars) {
  HostileHttp server;
  ::corvane::testing::CrowdedCalendars calendars(server, 3, 1'000'000);
  auto client = std::make_shared<msgraph::Client>(netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                                                  server.url() + "/v1.0", std::make_shared<ViewToken>(), Logger());
  CalendarService svc(client, "/me", "alice@example.com");
  svc.set_page_bounds({SIZE_MAX, SIZE_MAX, 10, std::chrono::hours(1)});
  const pim::OccurrenceAnswer answer =
      svc.occurrence_answer(Context(), {}, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"), nullptr, nullptr);
  EXPECT_FALSE(answer.occurrences.empty());
  EXPECT_TRUE(answer.cut_anywhere());
  std::lock_guard lock(calendars.mu);
  int pages = 0;
  for (const auto& [cal, page] : calendars.asked) pages += page + 1;
  EXPECT_EQ(pages, 10);
}

TEST(GraphCalendarHostile, AnAnswerLeftByItsCallerNeverAnswersWithoutTheCalendarsStillToCome) {
  HostileHttp server;
  const Context ctx = Context().child();
  server.answer([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v1.0/me/calendars") {
      res.set_content(R"({"value":[{"id":"quick","name":"Quick"},{"id":"slow","name":"Slow"}]})", "application/json");
      return;
    }
    if (req.path.find("/calendars/slow/") != std::string::npos) {
      // The caller leaves after the other calendar answered, while this one
      // is still being asked.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ctx.cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    res.set_content(
        R"({"value":[{"id":"e1","subject":"Standup","start":{"dateTime":"2025-03-03T09:00:00","timeZone":"UTC"},)"
        R"("end":{"dateTime":"2025-03-03T09:15:00","timeZone":"UTC"},"type":"singleInstance"}]})",
        "application/json");
  });
  auto client = std::make_shared<msgraph::Client>(netutil::TLSOptions{}.http_client(std::chrono::seconds(30)),
                                                  server.url() + "/v1.0", std::make_shared<ViewToken>(), Logger());
  CalendarService svc(client, "/me", "alice@example.com");
  try {
    const pim::OccurrenceAnswer answer =
        svc.occurrence_answer(ctx, {}, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"), nullptr, nullptr);
    FAIL() << "answered " << answer.occurrences.size() << " occurrences, cut " << answer.cut;
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrCancelled)) << e.text();
  }
}

}  // namespace
}  // namespace corvane::exchange

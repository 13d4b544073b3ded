#include "pim/answer_occurrences.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::pim {
namespace {

// Occurrences of one event, one a minute from minute `first` on.
std::vector<Occurrence> minutes(const std::string& event, int first, int n, std::size_t title_bytes = 1) {
  std::vector<Occurrence> out;
  for (int i = 0; i < n; ++i) {
    Occurrence o;
    o.event_id = event;
    o.title = std::string(title_bytes, 't');
    o.start = Instant::from_unix(60 * (first + i));
    o.end = o.start;
    out.push_back(o);
  }
  return out;
}

struct Kept {
  std::size_t count = 0;
  std::string last;  // event and minute of the last kept
  std::vector<std::string> cut_series;
  bool answer_cut = false;
};

Kept kept(std::vector<Occurrence> occ) {
  Kept k;
  k.count = occ.size();
  if (!occ.empty()) k.last = occ.back().event_id + "@" + std::to_string(occ.back().start.unix_seconds() / 60);
  for (const auto& o : occ) {
    if (o.series_cut && (k.cut_series.empty() || k.cut_series.back() != o.event_id)) k.cut_series.push_back(o.event_id);
    k.answer_cut = k.answer_cut || o.answer_cut;
    if (o.answer_cut != occ.front().answer_cut) ADD_FAILURE() << "answer_cut differs between occurrences";
  }
  return k;
}

// The answer holds its earliest occurrences within its bounds, in the order
// of their starts and then of their events; what lost any says so.
TEST(AnswerOccurrences, KeepsTheEarliestWithinItsBoundsAndSaysWhatWasCut) {
  struct Case {
    const char* name;
    std::size_t max_count, max_text;
    std::vector<std::vector<Occurrence>> objects;  // added in this order
    std::size_t count;
    std::string last;
    std::vector<std::string> cut_series;
    bool answer_cut;
  } cases[] = {
      {"within the bounds", 10, 1000, {minutes("a", 0, 3), minutes("b", 1, 3)}, 6, "b@3", {}, false},
      {"many events, the latest left out", 4, 1000, {minutes("b", 2, 3), minutes("a", 0, 3)}, 4, "b@2", {"b"}, true},
      {"equal starts keep the order of their objects",
       3,
       1000,
       {minutes("a", 0, 2), minutes("b", 0, 2)},
       3,
       "a@1",
       {"b"},
       true},
      {"fat titles reach the bound on text first", 100, 3 * 1002, {minutes("a", 0, 5, 1000)}, 3, "a@2", {"a"}, true},
      {"a later series left out whole", 3, 1000, {minutes("a", 0, 3), minutes("b", 10, 3)}, 3, "a@2", {}, true},
  };
  for (auto& c : cases) {
    AnswerOccurrences answer(c.max_count, c.max_text);
    // The objects' order, not the order of adding, places equal starts.
    for (auto& occ : c.objects) {
      const std::size_t order = occ.front().event_id == "a" ? 0 : 1;
      answer.add(order, std::move(occ));
    }
    const Kept k = kept(answer.take());
    EXPECT_EQ(k.count, c.count) << c.name;
    EXPECT_EQ(k.last, c.last) << c.name;
    EXPECT_EQ(k.cut_series, c.cut_series) << c.name;
    EXPECT_EQ(k.answer_cut, c.answer_cut) << c.name;
  }
}

// Whether a later page could still add anything: not once the answer is
// full, in count or in text, past the latest occurrence it holds.
TEST(AnswerOccurrences, WouldHoldOnlyWhatStartsBeforeTheLatestOnceFull) {
  struct Case {
    const char* name;
    std::size_t max_count, max_text;
    std::vector<Occurrence> added;
    bool holds_later, holds_earlier;
  } cases[] = {
      {"room in both bounds", 10, 1000, minutes("a", 0, 3), true, true},
      {"count reached exactly", 3, 1000, minutes("a", 0, 3), false, true},
      {"count passed", 3, 1000, minutes("a", 0, 5), false, true},
      {"text passed with few held", 100, 3 * 1002, minutes("a", 0, 5, 1000), false, true},
  };
  for (auto& c : cases) {
    AnswerOccurrences answer(c.max_count, c.max_text);
    answer.add(0, std::move(c.added));
    EXPECT_EQ(answer.would_hold(Instant::from_unix(60 * 100)), c.holds_later) << c.name;
    EXPECT_EQ(answer.would_hold(Instant::from_unix(-60)), c.holds_earlier) << c.name;
  }
}

TEST(AnswerOccurrences, AWorkBoundReachedElsewhereMarksTheAnswer) {
  AnswerOccurrences answer;
  answer.add(0, minutes("a", 0, 2));
  answer.mark_cut();
  const Kept k = kept(answer.take());
  EXPECT_EQ(k.count, 2u);
  EXPECT_TRUE(k.cut_series.empty());
  EXPECT_TRUE(k.answer_cut);
}

// Calendars that could not be read leave the answer cut anywhere, named;
// with nothing read there is no answer but the first failure.
TEST(AnswerOccurrences, CalendarsThatFailedAreNamedAndCutTheAnswer) {
  const Error refused = Error::known("refused", ErrorCode::unavailable);
  const Error cut_off = Error::known("cut off", ErrorCode::unavailable);
  struct Case {
    const char* name;
    std::vector<std::optional<Error>> failures;  // of calendars a, b, c
    std::size_t held;                            // occurrences the others gave
    std::vector<std::string> unread;
    const char* thrown;  // null: an answer
  } cases[] = {
      {"all read", {std::nullopt, std::nullopt, std::nullopt}, 2, {}, nullptr},
      {"two of three failed", {refused, std::nullopt, cut_off}, 2, {"a", "c"}, nullptr},
      {"one failed, the others empty", {std::nullopt, cut_off, std::nullopt}, 0, {}, "cut off"},
      {"all failed", {refused, cut_off, refused}, 0, {}, "refused"},
  };
  for (const auto& c : cases) {
    OccurrenceAnswer answer;
    answer.occurrences = minutes("e", 0, static_cast<int>(c.held));
    answer.whole_to_last = true;
    try {
      settle_unread_calendars(answer, {"a", "b", "c"}, c.failures);
      EXPECT_EQ(c.thrown, nullptr) << c.name;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.thrown) << c.name;
      continue;
    }
    EXPECT_EQ(answer.unread_calendars, c.unread) << c.name;
    EXPECT_EQ(answer.cut_anywhere(), !c.unread.empty()) << c.name;
    for (const auto& o : answer.occurrences) EXPECT_EQ(o.answer_cut, !c.unread.empty()) << c.name;
  }
}

}  // namespace
}  // namespace corvane::pim

#include "pim/answer_cards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace corvane::pim {
namespace {

// A card named `id` whose text is some `bytes` long.
std::string card(const std::string& id, std::size_t bytes = 0) {
  return R"({"id":")" + id + R"(","note":")" + std::string(bytes, 'x') + R"("})";
}

struct Listed {
  std::vector<std::string> ids;  // in the order of the answer
  bool answer_cut = false;
};

Listed listed(const std::string& text) {
  Listed l;
  const Json cards = json::parse(text);
  for (const auto& c : cards) {
    l.ids.push_back(c.value("id", ""));
    const bool cut = c.value("answerCut", false);
    if (&c != &cards.front() && cut != l.answer_cut) ADD_FAILURE() << "answerCut differs between cards";
    l.answer_cut = cut;
  }
  return l;
}

TEST(AnswerCards, PastABoundTheLargestCardsLeaveAndEveryCardKeptSaysSo) {
  struct Case {
    const char* name;
    std::size_t max_count, max_text;
    std::vector<std::string> cards;
    std::vector<std::string> kept;
    bool cut;
  };
  const Case cases[] = {
      {"within the bounds", 3, 1000, {card("a"), card("b"), card("c")}, {"a", "b", "c"}, false},
      {"no cards", 3, 1000, {}, {}, false},
      {"one card too many: the largest leaves", 2, 1000, {card("a"), card("big", 10), card("c")}, {"a", "c"}, true},
      // Costly cards first do not hide the ordinary ones after them.
      {"text past the bound",
       10,
       300,
       {card("h1", 210), card("h2", 200), card("a"), card("b"), card("h3", 280), card("c")},
       {"h2", "a", "b", "c"},
       true},
      {"a card alone past the bound, ordinary ones around it",
       10,
       100,
       {card("a"), card("huge", 500), card("b")},
       {"a", "b"},
       true},
      {"a card with no members", 10, 1000, {"{}", card("a")}, {"", "a"}, false},
      {"a card with no members in a cut list", 1, 1000, {card("big", 10), "{}"}, {""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerCards answer(c.max_count, c.max_text);
    answer.expect(c.cards.size());
    for (const auto& text : c.cards) answer.add(text);
    const std::string text = answer.finish();
    const Listed l = listed(text);
    EXPECT_EQ(l.ids, c.kept) << text;
    EXPECT_EQ(l.answer_cut, c.cut) << text;
    EXPECT_LE(text.size(), c.max_text + 2 + c.kept.size() * 18) << text;
  }
}

TEST(AnswerCards, ManyLeftCardsAreTakenOutOfTheTextAsTheyGo) {
  // Enough cards leave to make the text compact several times.
  AnswerCards answer(1000, 64u << 10);
  std::vector<std::string> kept;
  for (int i = 0; i < 400; ++i) {
    answer.add(card("h" + std::to_string(i), 20'000));
    answer.add(card("c" + std::to_string(i)));
    kept.push_back("c" + std::to_string(i));
  }
  const Listed l = listed(answer.finish());
  EXPECT_TRUE(l.answer_cut);
  // Whatever hostile cards are left, each ordinary card is there, in order.
  std::vector<std::string> ordinary;
  for (const auto& id : l.ids) {
    if (id[0] == 'c') ordinary.push_back(id);
  }
  EXPECT_EQ(ordinary, kept);
}

TEST(AnswerCards, AListCutToNothingSaysSoInPlainWords) {
  AnswerCards answer(10, 100);
  answer.add(card("huge", 500));
  try {
    answer.finish();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrCardsTooLarge));
    EXPECT_EQ(e.code(), ErrorCode::too_large);
    EXPECT_EQ(e.text(), "the contacts are too large to show");
  }
  // A bound that left cards out before the list is marked, even with none left out here.
  AnswerCards marked;
  marked.add(card("a"));
  marked.mark_cut();
  EXPECT_TRUE(listed(marked.finish()).answer_cut);
}

}  // namespace
}  // namespace corvane::pim

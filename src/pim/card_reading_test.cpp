/*
 * Checks how take_card_values trims a JSContact card to the budget that a CardReading sets for the
 * thread. The tests start from the same ordinary card, open a reading at the default bound of
 * 4,000 values, run the converter and compare the result with a freshly made card. A loss has to
 * show twice, in the reading's cut() and in the card's cardCut member. The oversized cards differ
 * in where the excess sits: many entries in one member, or many items nested in one entry.
 */
#include "pim/card_reading.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/json_object_builder.h"

namespace corvane::pim {
namespace {

// A real JSContact card as a JMAP server gives it.
Json ordinary_card() {
  return json::parse(R"({
    "@type": "Card", "version": "1.0", "id": "c1", "uid": "u1", "kind": "individual",
    "addressBookIds": {"b1": true},
    "name": {"full": "Ann Example", "components": [{"kind": "given", "value": "Ann"}, {"kind": "surname", "value": "Example"}]},
    "emails": {"e1": {"address": "ann@example.com", "contexts": {"work": true}, "pref": 1},
               "e2": {"address": "ann@home.example"}, "e3": {"address": "a@example.org"}},
    "phones": {"p1": {"number": "+49 30 1", "features": {"voice": true}, "contexts": {"work": true}},
               "p2": {"number": "+49 170 2", "features": {"mobile": true}}, "p3": {"number": "+49 30 3"}},
    "addresses": {
      "a1": {"components": [{"kind": "name", "value": "Main Street"}, {"kind": "number", "value": "1"},
                            {"kind": "postcode", "value": "10115"}, {"kind": "locality", "value": "Berlin"},
                            {"kind": "country", "value": "Germany"}], "contexts": {"work": true}},
      "a2": {"components": [{"kind": "name", "value": "Side Road"}, {"kind": "locality", "value": "Potsdam"}],
             "contexts": {"private": true}}},
    "organizations": {"o1": {"name": "Example Ltd", "units": [{"name": "Sales"}]}},
    "titles": {"t1": {"name": "Account manager", "kind": "title"}},
    "notes": {"n1": {"note": "Met at the fair"}},
    "anniversaries": {"b1": {"kind": "birth", "date": {"@type": "PartialDate", "year": 1980, "month": 4, "day": 12}}},
    "keywords": {"customers": true, "fair": true}
  })");
}

TEST(CardReading, AnOrdinaryCardIsKeptWholeAtTheListsBound) {
  Json card = ordinary_card();
  // The reading must be in scope before the converter runs, since the values draw from the budget
  // it sets on this thread.
  const CardReading reading{Context()};
  take_card_values(card);
  EXPECT_FALSE(reading.cut());
  // Equality also shows that no cardCut member was added.
  EXPECT_EQ(card, ordinary_card());
}

TEST(CardReading, ACardOfManyValuesKeepsItsNameAndFirstEntriesAndIsMarked) {
  struct Case {
    const char* name;
    const char* member;
    Json entry;
  };
  // An e-mail draws three values, itself and its two members, so that 20,000 would take 60,000; a
  // keyword draws one.
  const Case cases[] = {
      {"20,000 e-mails", "emails", Json{{"@type", "EmailAddress"}, {"address", "a@example.com"}}},
      {"20,000 keywords", "keywords", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json card = ordinary_card();
    json::ObjectBuilder builder;
    for (int i = 0; i < 20'000; ++i) builder["k" + std::to_string(i)] = c.entry;
    Json many = builder.take();
    // The name comes last, behind them.
    card.erase("name");
    card[c.member] = std::move(many);
    card["name"] = ordinary_card()["name"];
    const CardReading reading{Context()};
    take_card_values(card);
    EXPECT_TRUE(reading.cut());
    EXPECT_EQ(card[kCardCut], true);
    EXPECT_EQ(card["name"], ordinary_card()["name"]);
    EXPECT_GT(card[c.member].size(), 0u);
    // Strictly fewer even for keywords at one value each: the name was read first and drew eight
    // (one for full, one for the component list, three for each of its two parts).
    EXPECT_LT(card[c.member].size(), static_cast<std::size_t>(kMaxCardValues));
    EXPECT_EQ(card[c.member].begin().key(), "k0");
  }
}

TEST(CardReading, TheItemsNestedInAnEntryDrawToo) {
  // One e-mail of 20,000 contexts: the entry is left out, the ones before it stay.
  json::ObjectBuilder contexts;
  for (int i = 0; i < 20'000; ++i) contexts["c" + std::to_string(i)] = true;
  Json card = ordinary_card();
  card["emails"]["e4"] = Json{{"address", "d@example.com"}, {"contexts", contexts.take()}};
  const CardReading reading{Context()};
  take_card_values(card);
  EXPECT_TRUE(reading.cut());
  EXPECT_EQ(card[kCardCut], true);
  // Only the e-mails are compared, since the members after them meet a budget already spent.
  EXPECT_EQ(card["emails"], ordinary_card()["emails"]);
}

}  // namespace
}  // namespace corvane::pim

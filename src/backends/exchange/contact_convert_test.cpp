/*
 * Checks the two conversions as plain JSON in, JSON out, with no client or server. The reading
 * test pins how Graph's fixed slots become numbered card entries. The writing tests pin which
 * entry wins a slot, what is dropped and which input is refused. The round trip ties both
 * directions together by converting a filled Graph contact to a card and back.
 */
#include "backends/exchange/contact_convert.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "pim/stores.h"

namespace corvane::exchange {
namespace {

TEST(GraphContactReading, Slots) {
  // Blank values sit beside filled ones here, so that the test shows both what is skipped and how
  // the rest is numbered.
  Json card =
      contact_to_js(Json::parse(R"({"id": "c1", "displayName": "Dr. Ann Lee", "title": "Dr.", "givenName": "Ann",
    "surname": "Lee", "emailAddresses": [{"address": ""}, {"name": "x", "address": "ann@example.com"}],
    "mobilePhone": "  ", "businessPhones": ["+1 555"], "homePhones": ["+1 666"],
    "homeAddress": {"street": "Main 1", "city": " ", "countryOrRegion": "US"}, "businessAddress": {},
    "companyName": "", "department": "R&D", "birthday": "1990-03-02T00:00:00Z", "categories": ["VIP"]})"));
  // The blank first address yields no entry but still uses up its number, so the second one is e2.
  // The address's own name, "x", is not carried into the card.
  EXPECT_EQ(card["emails"], Json::parse(R"({"e2": {"address": "ann@example.com"}})"));
  EXPECT_EQ(card["phones"]["p1"]["number"], "+1 555");
  EXPECT_EQ(card["phones"]["p2"]["contexts"], Json::parse(R"({"private": true})"));
  EXPECT_FALSE(card["phones"].contains("p3"));
  // The home address is a2 although the business address is empty. The blank city gives no
  // component.
  EXPECT_EQ(card["addresses"], Json::parse(R"({"a2": {"@type": "Address", "components": [
    {"kind": "name", "value": "Main 1"}, {"kind": "country", "value": "US"}], "contexts": {"private": true}}})"));
  // A department alone is enough for an organization, whose name is then an empty string.
  EXPECT_EQ(card["organizations"]["o1"], Json::parse(R"({"name": "", "units": [{"name": "R&D"}]})"));
  // The time and zone of Graph's birthday are dropped, and the date is split into numbers.
  EXPECT_EQ(card["anniversaries"]["b1"]["date"],
            Json::parse(R"({"@type": "PartialDate", "year": 1990, "month": 3, "day": 2})"));
  EXPECT_EQ(card["name"]["components"][0], Json::parse(R"({"kind": "title", "value": "Dr."})"));
}

TEST(GraphContactWriting, EmailsByPreference) {
  Json g = contact_from_js(Json::parse(R"({"name": {"full": "Ann"}, "emails": {
    "e1": {"address": "1@x"}, "e2": {"address": "2@x"}, "e3": {"address": "3@x"}, "e4": {"address": "4@x", "pref": 1}}})"));
  // e4 goes first because of its pref. Those without one keep their order behind it, so e3 is the
  // fourth and finds no slot. The name beside each address is the card's full name.
  EXPECT_EQ(g["emailAddresses"], Json::parse(R"([{"name": "Ann", "address": "4@x"}, {"name": "Ann", "address": "1@x"},
    {"name": "Ann", "address": "2@x"}])"));
}

TEST(GraphContactWriting, NamesPhonesAndAddresses) {
  Json g = contact_from_js(Json::parse(R"({
    "name": {"components": [{"kind": "given", "value": "Ann"}, {"kind": "given", "value": "Marie"}, {"kind": "surname", "value": "Lee"}]},
    "phones": {"a": {"number": "1", "features": {"mobile": true}, "contexts": {"private": true}},
               "b": {"number": "2", "features": {"mobile": true}, "contexts": {"private": true}},
               "c": {"number": "3", "features": {"fax": true}},
               "d": {"number": " 4 "}},
    "addresses": {"x": {"components": [{"kind": "number", "value": "12"}, {"kind": "name", "value": "Main St"},
                        {"kind": "locality", "value": "Town"}], "contexts": {"work": true}},
                  "y": {"street": "Other", "contexts": {"work": true}}}})"));
  EXPECT_EQ(g["givenName"], "Ann Marie");
  EXPECT_EQ(g["displayName"], "Ann Marie Lee");
  EXPECT_EQ(g["mobilePhone"], "1");
  // "a" already holds the single mobile slot, so the second mobile number falls to the home list
  // by its private context.
  EXPECT_EQ(g["homePhones"], Json::parse(R"(["2"])"));
  // "d" has neither feature nor context and lands in the business list, trimmed. The fax number
  // "c" is left out.
  EXPECT_EQ(g["businessPhones"], Json::parse(R"(["4"])"));
  EXPECT_EQ(g["businessAddress"]["street"], "12 Main St");
  EXPECT_EQ(g["businessAddress"]["city"], "Town");
  // "y" is a second work address: it finds the business slot taken and does not move to the home
  // slot. An unfilled address is written with empty fields.
  EXPECT_EQ(g["homeAddress"],
            Json::parse(R"({"street": "", "city": "", "state": "", "postalCode": "", "countryOrRegion": ""})"));
  EXPECT_TRUE(g["birthday"].is_null());
}

TEST(GraphContactWriting, RoundTripKeepsFields) {
  Json graph = Json::parse(R"({"displayName": "Ann Lee", "givenName": "Ann", "middleName": "M", "surname": "Lee",
    "nickName": "A", "title": "Dr.", "generation": "Jr.", "emailAddresses": [{"name": "Ann Lee", "address": "a@x"}],
    "businessPhones": ["1"], "homePhones": ["2"], "mobilePhone": "3",
    "businessAddress": {"street": "S", "city": "C", "state": "St", "postalCode": "P", "countryOrRegion": "Co"},
    "homeAddress": {"street": "", "city": "", "state": "", "postalCode": "", "countryOrRegion": ""},
    "otherAddress": {"street": "O", "city": "", "state": "", "postalCode": "", "countryOrRegion": ""},
    "companyName": "ACME", "department": "R&D", "jobTitle": "Boss", "businessHomePage": "https://x",
    "personalNotes": "n", "birthday": "1990-02-28T00:00:00Z", "categories": ["a", "b"]})");
  // The address's name equals displayName on purpose, since writing fills it from the full name.
  // The empty homeAddress survives because unfilled addresses are written in that same form.
  Json back = contact_from_js(contact_to_js(graph));
  for (auto it = graph.begin(); it != graph.end(); ++it) EXPECT_EQ(back[it.key()], it.value()) << it.key();
}

TEST(GraphContactWriting, Birthdays) {
  // The argument is raw JSON text pasted into the card, so a date given as a string brings its own
  // quotes.
  auto bd = [](const char* date) {
    return contact_from_js(
        Json::parse(std::string(R"({"anniversaries": {"b": {"kind": "birth", "date": )") + date + "}}}"))["birthday"];
  };
  EXPECT_EQ(bd(R"({"year": 1990, "month": 3, "day": 2})"), "1990-03-02T00:00:00Z");
  EXPECT_EQ(bd(R"("1990-03-02T10:00:00Z")"), "1990-03-02T00:00:00Z");
  // Text that is not zero-padded, a year of 0 and a month of 13 give no birthday instead of an
  // error.
  EXPECT_TRUE(bd(R"("1990-3-2")").is_null());
  EXPECT_TRUE(bd(R"({"year": 0, "month": 3, "day": 2})").is_null());
  EXPECT_TRUE(bd(R"({"year": 1990, "month": 13, "day": 2})").is_null());
  // 30 February is refused, not carried into March.
  for (const char* date : {R"({"year": 1990, "month": 2, "day": 30})", R"("1990-02-30")", R"("2023-02-29")"}) {
    // These dates have a plausible month and day, but the day does not exist in that month of that
    // year.
    try {
      bd(date);
      ADD_FAILURE() << date;
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, pim::ErrInvalidInput)) << e.what();
    }
  }
  EXPECT_EQ(bd(R"("2024-02-29")"), "2024-02-29T00:00:00Z");
}

TEST(GraphContactWriting, Refusals) {
  try {
    contact_from_js(Json::parse(R"({"kind": "group"})"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "contact groups cannot be stored in Exchange");
  }
  try {
    contact_from_js(Json::parse(R"({"emails": ["a@x"]})"));
    ADD_FAILURE();
  } catch (const Error& e) {
    // rfind from position 0 tests for the prefix, which leaves the detail after it free to change.
    EXPECT_EQ(std::string(e.what()).rfind("invalid contact: ", 0), 0u);
  }
}

}  // namespace
}  // namespace corvane::exchange

/*
 * Checks the conversion between parsed vCards and the JSON card map in both directions. The
 * reading tests parse a small card, convert it and compare JSON, and they hold the streamed member
 * text against the dump of the map. The writing tests hand a map to card_from_js, with or without
 * a stored component, and inspect the properties that come out. The budget tests put a
 * pim::CardReading in scope first, because the readers draw on the one that is alive at the time.
 * Most cards come from the card() helper, several from the shared kPhoneCard body.
 */
#include "ical/card_convert.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "ical/json_equal.h"
#include "pim/card_reading.h"
#include "support/hostile_calendar_objects.h"

namespace corvane::ical {
namespace {

// The body must consist of whole lines that each end in CRLF, because END:VCARD is appended
// straight after it. An empty body gives a card that holds just VERSION.
Component card(const std::string& version, const std::string& body) {
  return parse_one("BEGIN:VCARD\r\nVERSION:" + version + "\r\n" + body + "END:VCARD\r\n", "VCARD");
}

// A card as a phone's address book writes it.
const char* kPhoneCard =
    "PRODID:-//Phone//EN\r\nN:Doe;Jane;Q.;Dr.;PhD\r\nFN:Dr. Jane Doe\r\nNICKNAME:JD\\, the first\r\n"
    "ORG:Example Corp;;Research\r\nTITLE:Chief\r\nROLE:Lead\r\n"
    "item1.EMAIL;TYPE=INTERNET,HOME;PREF=1:mailto:jane@home.example\r\nitem1.X-ABLABEL:_$!<Home>!$_\r\n"
    "EMAIL;TYPE=WORK:jane@corp.example\r\n"
    "TEL;TYPE=CELL,VOICE:+49 170 1\r\nTEL;TYPE=pref:+49 30 2\r\nTEL;PREF=x:+49 30 3\r\n"
    "ADR;TYPE=WORK:;;Main St 1;Berlin;;10115;Germany\r\nADR:;;;;;;\r\n"
    "URL:https://example.org/~jane\r\nNOTE:Line1\\nLine2\r\nBDAY:1980-04-05T00:00:00Z\r\n"
    "CATEGORIES:friends,a\\,b\r\nX-ADDRESSBOOKSERVER-KIND:individual\r\nPHOTO;ENCODING=b;TYPE=JPEG:AAAA\r\n"
    "UID:urn:uuid:1234\r\nREV:20200101T000000Z\r\n";

// Several lines of the phone card are there for what they leave out: the empty ADR makes no second
// address, PREF=x gives p3 no pref while TYPE=pref gives p2 a pref of 1, and PHOTO, REV and the
// item1 label have no member at all. The mailto: and urn:uuid: prefixes are gone from the values.
TEST(CardConvert, ToJs) {
  Json m = card_to_js(card("3.0", kPhoneCard));
  // N holds its fields in the order surname, given, given2, title, credential, so
  // Doe;Jane;Q.;Dr.;PhD yields the five components in that order. ORG has an empty second field,
  // which makes no unit: Research is the sole one. The time part of BDAY is dropped.
  EXPECT_EQ(canonical(m), canonical(json::parse(R"({
    "@type":"Card","version":"1.0","uid":"1234","kind":"individual",
    "name":{"full":"Dr. Jane Doe","components":[{"kind":"surname","value":"Doe"},{"kind":"given","value":"Jane"},
            {"kind":"given2","value":"Q."},{"kind":"title","value":"Dr."},{"kind":"credential","value":"PhD"}]},
    "nicknames":{"n1":{"name":"JD, the first"}},
    "emails":{"e1":{"address":"jane@home.example","contexts":{"private":true},"pref":1},
              "e2":{"address":"jane@corp.example","contexts":{"work":true}}},
    "phones":{"p1":{"number":"+49 170 1","features":{"mobile":true,"voice":true}},
              "p2":{"number":"+49 30 2","pref":1},"p3":{"number":"+49 30 3"}},
    "addresses":{"a1":{"components":[{"kind":"name","value":"Main St 1"},{"kind":"locality","value":"Berlin"},
                 {"kind":"postcode","value":"10115"},{"kind":"country","value":"Germany"}],"contexts":{"work":true}}},
    "organizations":{"o1":{"name":"Example Corp","units":[{"name":"Research"}]}},
    "titles":{"t1":{"name":"Chief","kind":"title"},"r1":{"name":"Lead","kind":"role"}},
    "links":{"l1":{"uri":"https://example.org/~jane"}},
    "notes":{"n1":{"note":"Line1\nLine2"}},
    "anniversaries":{"b1":{"kind":"birth","date":{"@type":"PartialDate","year":1980,"month":4,"day":5}}},
    "keywords":{"friends":true,"a,b":true}})")));
  EXPECT_THROW(card_to_js(parse_one("BEGIN:VEVENT\r\nEND:VEVENT\r\n", "VEVENT")), Error);
}

// An unknown kind such as device reads as individual, the same as no kind. A birthday without a
// year is split into its digits with no range check, so --1340 becomes month 13, day 40. The first
// BDAY decides: garbage followed by a good date gives no anniversary.
TEST(CardConvert, KindsAndDates) {
  struct Case {
    const char* body;
    const char* member;
    const char* want;  // canonical JSON of the member, "" for absent
  } cases[] = {
      {"X-ADDRESSBOOKSERVER-KIND:group\r\n", "kind", "\"group\""},
      {"KIND:Org\r\n", "kind", "\"org\""},
      {"KIND:device\r\n", "kind", "\"individual\""},
      {"", "kind", "\"individual\""},
      {"BDAY:--0415\r\n", "anniversaries",
       R"({"b1":{"date":{"@type":"PartialDate","day":15,"month":4},"kind":"birth"}})"},
      {"BDAY:--1340\r\n", "anniversaries",
       R"({"b1":{"date":{"@type":"PartialDate","day":40,"month":13},"kind":"birth"}})"},
      {"BDAY:19800405\r\n", "anniversaries",
       R"({"b1":{"date":{"@type":"PartialDate","day":5,"month":4,"year":1980},"kind":"birth"}})"},
      {"BDAY:1980\r\n", "anniversaries", ""},
      {"BDAY:garbage\r\nBDAY:19800405\r\n", "anniversaries", ""},
      {"ORG:;Unit\r\n", "organizations", R"({"o1":{"name":"","units":[{"name":"Unit"}]}})"},
      {"CATEGORIES:\r\n", "keywords", ""},
  };
  // The bodies go into a version 3.0 card, the KIND ones included, so both spellings of the kind
  // are expected to be read there.
  for (const auto& c : cases) {
    Json m = card_to_js(card("3.0", c.body));
    EXPECT_EQ(canonical(member(m, c.member)), c.want) << c.body;
  }
  // The table expects an empty canonical text for this card, which does not tell an empty member
  // from an absent one. This line settles it: an empty CATEGORIES still leaves a keywords member
  // in the map.
  EXPECT_TRUE(card_to_js(card("3.0", "CATEGORIES:\r\n")).contains("keywords"));
}

// The list's text is written straight from the card: it must be the text of
// the card map, byte for byte, odd cards included.
TEST(CardConvert, TextIsTheTextOfTheCardMap) {
  // The bodies collect the places where a direct writer could drift from the map: empty and
  // missing fields, repeated properties, duplicate types and keywords that differ in case or
  // order, control characters, invalid UTF-8, impossible dates and a PREF of 9999999999, which
  // does not fit 32 bits.
  const std::string cases[] = {
      kPhoneCard,
      "",
      "FN:\r\nN:;;;;\r\n",
      "N:Doe\\, Sr.;Ann,Bea , ;;;\r\n",
      "N:Doe;Ann\r\n",
      "FN:Caf\xc3\xa9 \"Q\" \\\\ back\r\nNOTE:tab\\there\x01\x1f end\r\n",
      "FN:bad \xff\xfe byte\r\nCATEGORIES:ok,\xc3(\r\n",
      "EMAIL;TYPE=WORK,HOME,work;TYPE=home:a@x\r\nEMAIL;PREF=007:b@x\r\nEMAIL;PREF=9999999999:c@x\r\n",
      "TEL;TYPE=iphone,CELL,mobile,FAX,fax,Voice,text,video,pager:tel:+1\r\nTEL:\r\n",
      "ADR:;;;;;;\r\nADR;TYPE=home: a ;b;;c;;;d;extra\r\nADR:x\r\n",
      "ORG:First;;Unit\r\nORG:Second\r\nORG:\r\n",
      "TITLE:A\r\nROLE:B\r\nTITLE:C\r\n",
      "NICKNAME:x\r\nNICKNAME:y\r\nURL:https://a\r\nNOTE:n\r\nNOTE:m\r\n",
      "BDAY:--0415\r\nBDAY:19800405\r\n",
      "BDAY:1980-02-30\r\n",
      "BDAY:0000-01-01\r\n",
      "CATEGORIES:b,a,b\r\nCATEGORIES:a,c,\"q\"\r\n",
      "CATEGORIES:\r\n",
      "KIND:GROUP\r\nUID:urn:uuid:\r\n",
      "X-ADDRESSBOOKSERVER-KIND:Location\r\nUID:plain\r\n",
  };
  for (const auto& body : cases) {
    Component c = card("3.0", body);
    std::string text = "{";
    {
      // The writer lives in a block of its own, so it is gone before the closing brace is added
      // and nothing it might still hold can land behind that brace.
      json::TextOut out(text);
      write_card_members(out, c);
    }
    text += "}";
    // Compares raw bytes and not canonical JSON, so the order of members and the escaping of
    // strings are held to the same result too.
    EXPECT_EQ(text, json::dump(card_to_js(c))) << body;
  }
  std::string ignored;
  json::TextOut out(ignored);
  EXPECT_THROW(write_card_members(out, parse_one("BEGIN:VEVENT\r\nEND:VEVENT\r\n", "VEVENT")), Error);
}

// The card's text and map under a budget of `values`, and whether either reading was cut.
struct Read {
  // The streamed members parsed back into JSON, so that they can be compared with the map as
  // values.
  Json text;
  Json map;
  bool text_cut = false;
  bool map_cut = false;
};

// Reads the card twice, each time under a fresh budget of the same size. The first CardReading
// ends with its block, so the values spent on the text are not missing when the map is read.
Read read_under(const Component& c, std::int64_t values) {
  Read r;
  std::string text = "{";
  {
    const pim::CardReading reading{Context(), values};
    json::TextOut out(text);
    write_card_members(out, c);
    // The cut flag must be taken here, while the reading is still in scope.
    r.text_cut = reading.cut();
  }
  r.text = json::parse(text + "}");
  const pim::CardReading reading{Context(), values};
  r.map = card_to_js(c);
  r.map_cut = reading.cut();
  return r;
}

TEST(CardConvert, ARealCardIsNeverCutAndACardOfManyLinesCostsItsBound) {
  // Real cards read whole under the list's bound, the same as with none.
  for (const std::string& body :
       {std::string(kPhoneCard), testing::ordinary_card("u1").substr(std::string_view("BEGIN:VCARD\r\n").size())}) {
    // The two bodies differ in shape. ordinary_card returns a whole card, of which the loop cut
    // off the BEGIN line, so it starts with VERSION and brings its own END. kPhoneCard has neither
    // and gets both here.
    const Component c =
        parse_one(body.starts_with("VERSION") ? "BEGIN:VCARD\r\n" + body
                                              : "BEGIN:VCARD\r\nVERSION:3.0\r\n" + body + "END:VCARD\r\n",
                  "VCARD");
    const Read r = read_under(c, pim::kMaxCardValues);
    EXPECT_FALSE(r.text_cut) << body;
    EXPECT_FALSE(r.map_cut) << body;
    // The readings made by read_under have ended by now, so this card_to_js runs without their
    // budget and serves as the uncut reference.
    EXPECT_EQ(r.map, card_to_js(c)) << body;
    EXPECT_EQ(r.text, card_to_js(c)) << body;
  }

  struct Case {
    std::size_t addresses;
    std::int64_t values;
    bool cut;
  };
  // The same 1,000 addresses fit under the list's bound but not under 500 values, which shows that
  // the cut follows the budget and not a fixed number of lines.
  const Case cases[] = {
      {6'000, pim::kMaxCardValues, true},
      {1'000, pim::kMaxCardValues, false},
      {1'000, 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.addresses) + " addresses read at " + std::to_string(c.values));
    const Read r = read_under(parse_one(testing::many_addresses_card("m", c.addresses), "VCARD"), c.values);
    EXPECT_EQ(r.text_cut, c.cut);
    EXPECT_EQ(r.map_cut, c.cut);
    for (const Json& m : {r.text, r.map}) {
      // The name and the lines before the addresses stay; the addresses kept are the first.
      EXPECT_EQ(m["name"]["full"], "Many m");
      EXPECT_EQ(m["emails"]["e1"]["address"], "many@example.com");
      EXPECT_EQ(m["phones"]["p1"]["number"], "+49 30 1");
      EXPECT_EQ(m["addresses"].begin().key(), "a1");
      if (c.cut) {
        // The values before the addresses have drawn on the budget as well, so fewer addresses
        // than values can remain.
        EXPECT_LT(m["addresses"].size(), static_cast<std::size_t>(c.values));
      } else {
        EXPECT_EQ(m["addresses"].size(), c.addresses);
      }
    }
  }
}

// A map with nothing but a full name still yields a complete card. The order of the names is part
// of the expectation: VERSION comes first and REV last.
TEST(CardConvert, NewCardFromFullName) {
  Component c = card_from_js(json::parse(R"({"name":{"full":"Ann"}})"), nullptr);
  std::vector<std::string> names;
  for (const auto& p : c.props) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"VERSION", "PRODID", "UID", "FN", "N", "REV"}));
  EXPECT_EQ(c.text("VERSION"), "3.0");
  EXPECT_EQ(c.text("PRODID"), "-//Corvane//Corvane Groupware//EN");
  // The test pins the length of the new UID and not its value. REV is treated the same way below,
  // where 16 is the length of a stamp like 20200101T000000Z.
  EXPECT_EQ(c.text("UID").size(), 36u);
  EXPECT_EQ(c.text("FN"), "Ann");
  // With no name components given, N is still written, as five empty fields.
  EXPECT_EQ(c.prop("N")->value, ";;;;");
  EXPECT_EQ(c.text("REV").size(), 16u);
}

// None of these maps has a full name. Components are joined with the given name first, though the
// surname comes first in the list. Otherwise an organization or an email address steps in, chosen
// by the lowest key: "a" wins over "b" although it stands later in the JSON.
TEST(CardConvert, FullNameFallbacks) {
  struct Case {
    const char* card;
    const char* fn;
  } cases[] = {
      {R"({"name":{"components":[{"kind":"surname","value":"Doe"},{"kind":"given","value":"Jane"}]}})", "Jane Doe"},
      {R"({"organizations":{"b":{"name":"B Corp"},"a":{"name":"A Corp"}}})", "A Corp"},
      {R"({"emails":{"e2":{"address":"z@x"},"e1":{"address":"a@x"}}})", "a@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(card_from_js(json::parse(c.card), nullptr).text("FN"), c.fn) << c.card;
}

// One change is applied to stored cards of different versions. In 3.0 the preference becomes a
// further TYPE value, so the number 2 is lost, and email gets the type internet. In 4.0 it is
// written as PREF=2 and no internet type is added.
TEST(CardConvert, VersionDifferences) {
  const char* change = R"({"kind":"group","emails":{"e1":{"address":"a@x","contexts":{"work":true},"pref":2}},
                          "phones":{"p1":{"number":"1","features":{"mobile":true,"fax":true},"pref":1}}})";
  Component v3 = card("3.0", "FN:G\r\nUID:g\r\n");
  Component out3 = card_from_js(json::parse(change), &v3);
  EXPECT_EQ(out3.prop("X-ADDRESSBOOKSERVER-KIND")->value, "group");
  EXPECT_EQ(out3.prop("KIND"), nullptr);
  const Prop* e3 = out3.prop("EMAIL");
  ASSERT_EQ(e3->params.size(), 1u);
  EXPECT_EQ(e3->params[0].values, (std::vector<std::string>{"work", "internet", "pref"}));
  EXPECT_EQ(out3.prop("TEL")->params[0].values, (std::vector<std::string>{"cell", "fax", "pref"}));

  Component v4 = card("4.0", "FN:G\r\nUID:g\r\n");
  Component out4 = card_from_js(json::parse(change), &v4);
  EXPECT_EQ(out4.prop("KIND")->value, "group");
  const Prop* e4 = out4.prop("EMAIL");
  ASSERT_EQ(e4->params.size(), 2u);
  EXPECT_EQ(e4->params[0].values, std::vector<std::string>{"work"});
  EXPECT_EQ(e4->param("PREF"), "2");
  EXPECT_EQ(out4.text("VERSION"), "4.0");

  // A 3.0 card takes the group kind in X-ADDRESSBOOKSERVER-KIND, but org is written to neither
  // property.
  Component org3 = card_from_js(json::parse(R"({"kind":"org"})"), &v3);
  EXPECT_EQ(org3.prop("X-ADDRESSBOOKSERVER-KIND"), nullptr);
  EXPECT_EQ(org3.prop("KIND"), nullptr);

  // A change leaves the version of the stored card as it was; 3.0 is meant for new cards.
  Component v21 = card("2.1", "FN:Old\r\nUID:o\r\n");
  Component out21 = card_from_js(json::parse(R"({"emails":{"e1":{"address":"a@x"}}})"), &v21);
  EXPECT_EQ(out21.text("VERSION"), "2.1");
  EXPECT_EQ(out21.prop("EMAIL")->params[0].values, std::vector<std::string>{"internet"});
}

TEST(CardConvert, ChangingEmailsKeepsEveryOtherLine) {
  Component stored = card("3.0", kPhoneCard);
  Json m = card_to_js(stored);
  // Replaces the whole member, so e1 gets a new address and e2 is gone: both stored EMAIL lines
  // have to give way to a single one.
  m["emails"] = {{"e1", {{"address", "new@example.org"}}}};
  Component out = card_from_js(m, &stored);
  // Every line of the stored card except EMAIL and REV stays, in order and unchanged.
  std::vector<const Prop*> kept_before, kept_after;
  // The pointers refer into stored.props and out.props, so neither vector may change until the
  // comparison is done.
  for (const auto& p : stored.props) {
    if (p.name != "EMAIL" && p.name != "REV") kept_before.push_back(&p);
  }
  for (const auto& p : out.props) {
    if (p.name != "EMAIL" && p.name != "REV") kept_after.push_back(&p);
  }
  ASSERT_EQ(kept_before.size(), kept_after.size());
  for (size_t i = 0; i < kept_before.size(); ++i) {
    EXPECT_EQ(kept_before[i]->name, kept_after[i]->name);
    EXPECT_EQ(kept_before[i]->value, kept_after[i]->value);
    EXPECT_EQ(kept_before[i]->group, kept_after[i]->group);
  }
  // Stops the test here if there are too few properties, because size() - 2 below would wrap
  // around.
  ASSERT_GE(out.props.size(), 2u);
  EXPECT_EQ(out.props[out.props.size() - 2].name, "EMAIL");
  EXPECT_EQ(out.props[out.props.size() - 2].group, "");  // the grouped EMAIL is written without its group
  EXPECT_EQ(out.props.back().name, "REV");
  EXPECT_EQ(out.text("X-ABLABEL"), "_$!<Home>!$_");
  // The map shows this uid as 1234. Since that member did not change, the line keeps its stored
  // spelling with the prefix.
  EXPECT_EQ(out.text("UID"), "urn:uuid:1234");
  // The stored card itself is untouched.
  EXPECT_EQ(stored.props_named("EMAIL").size(), 2u);
}

// Where the test above replaces a whole member, this one edits single entries. Keys such as e2 or
// p2 stand for the position of the line in the stored card, which is how an untouched entry finds
// its old line again.
TEST(CardConvert, ChangingOneEntryKeepsTheLinesOfTheOthers) {
  Component stored = card("3.0", kPhoneCard);
  Json m = card_to_js(stored);
  m["emails"]["e2"]["address"] = "jane@new.example";
  m["phones"].erase("p2");
  m["addresses"]["a1"]["contexts"] = {{"private", true}};
  Component out = card_from_js(m, &stored);
  // Writes each matching property inside a dummy component and takes the bytes, so group,
  // parameters and value are compared together in their written form.
  auto lines = [](const Component& c, std::string_view name) {
    std::vector<std::string> v;
    for (const auto& p : c.props) {
      if (p.name != name) continue;
      Component one("X");
      one.props.push_back(p);
      v.push_back(one.bytes());
    }
    return v;
  };
  auto stored_emails = lines(stored, "EMAIL");
  auto out_emails = lines(out, "EMAIL");
  ASSERT_EQ(out_emails.size(), 2u);
  // The untouched grouped address keeps its group (and so its label) and its parameters.
  EXPECT_EQ(out_emails[0], stored_emails[0]);
  EXPECT_EQ(out.props_named("EMAIL")[0]->group, "item1");
  EXPECT_NE(out_emails[1].find("jane@new.example"), std::string::npos);
  auto stored_tels = lines(stored, "TEL");
  // Erasing p2 drops the second of three TEL lines; the first and third must come back byte for
  // byte.
  EXPECT_EQ(lines(out, "TEL"), (std::vector<std::string>{stored_tels[0], stored_tels[2]}));
  // A changed entry is written anew; the unchanged empty address is dropped as before.
  auto adrs = lines(out, "ADR");
  ASSERT_EQ(adrs.size(), 1u);
  EXPECT_NE(adrs[0].find("TYPE=home"), std::string::npos);
  EXPECT_EQ(card_to_js(out)["emails"], m["emails"]);
}

// The map goes back unchanged, yet FN and N are added, with FN taken from the email address.
TEST(CardConvert, StoredCardWithoutFullNameGetsOne) {
  Component stored = card("3.0", "UID:x\r\nEMAIL:a@x\r\n");
  Component out = card_from_js(card_to_js(stored), &stored);
  EXPECT_EQ(out.text("FN"), "a@x");
  EXPECT_NE(out.prop("N"), nullptr);
}

// The birthday is found by its kind and not by its key, so "x" is used and the wedding under "a"
// does not reach BDAY. Month 4.0 and day 5.7 are cut to whole numbers, giving --0405. The keyword
// set to false is left out.
TEST(CardConvert, WritingGroups) {
  Component c = card_from_js(json::parse(R"({
    "addresses":{"a1":{"components":[{"kind":"name","value":"Main St"},{"kind":"number","value":"5"},
                       {"kind":"locality","value":"Berlin"}],"country":"DE","contexts":{"private":true}},
                 "a2":{"street":"","locality":""}},
    "organizations":{"o1":{"name":"Corp","units":[{"name":""},{"name":"Dev"}]}},
    "titles":{"t1":{"name":"Boss"},"r1":{"name":"Lead","kind":"role"}},
    "anniversaries":{"x":{"kind":"birth","date":{"month":4.0,"day":5.7}},"a":{"kind":"wedding","date":{"month":1,"day":1}}},
    "keywords":{"b":true,"a,x":true,"c":false},
    "links":{"l1":{"uri":"https://x.example/a;b"}}})"),
                             nullptr);
  // Name and number share the street field, joined by a space. The country comes from the
  // address's own member, as no component supplies it.
  EXPECT_EQ(c.prop("ADR")->value, ";;Main St 5;Berlin;;;DE");
  EXPECT_EQ(c.prop("ADR")->param("TYPE"), "home");
  EXPECT_EQ(c.props_named("ADR").size(), 1u);
  // The unit with an empty name keeps its place as an empty field, so Dev stays in the second unit
  // position.
  EXPECT_EQ(c.prop("ORG")->value, "Corp;;Dev");
  EXPECT_EQ(c.text("TITLE"), "Boss");
  EXPECT_EQ(c.text("ROLE"), "Lead");
  EXPECT_EQ(c.prop("BDAY")->value, "--0405");
  EXPECT_EQ(c.prop("CATEGORIES")->value, "a\\,x,b");
  // The semicolon stays bare: a link is written as it is, without the text escaping that
  // CATEGORIES gets above.
  EXPECT_EQ(c.prop("URL")->value, "https://x.example/a;b");

  Component y = card_from_js(
      json::parse(R"({"anniversaries":{"b1":{"kind":"birth","date":{"year":1980,"month":4,"day":5}}}})"), nullptr);
  // With a year the date is written with dashes and marked VALUE=date, unlike the --0405 form
  // above.
  EXPECT_EQ(y.prop("BDAY")->value, "1980-04-05");
  EXPECT_EQ(y.prop("BDAY")->param("VALUE"), "date");
}

// Covers a member of the wrong JSON type, an existing component that is no VCARD, and a link with
// line breaks. In that last raw string \r\n are JSON escapes, so json::parse turns them into real
// CR and LF characters before card_from_js sees them.
TEST(CardConvert, Errors) {
  try {
    card_from_js(json::parse(R"({"emails":"nope"})"), nullptr);
    FAIL();
  } catch (const Error& e) {
    // rfind with position 0 tests for a prefix, so the rest of the message may vary.
    EXPECT_EQ(e.text().rfind("invalid contact: ", 0), 0u) << e.text();
  }
  Component ev = parse_one("BEGIN:VEVENT\r\nEND:VEVENT\r\n", "VEVENT");
  EXPECT_THROW(card_from_js(json::parse("{}"), &ev), Error);
  // A link cannot add lines of its own.
  EXPECT_THROW(card_from_js(json::parse(R"({"links":{"l":{"uri":"https://x\r\nEND:VCARD\r\nBEGIN:VCARD"}}})"), nullptr),
               Error);
}

}  // namespace
}  // namespace corvane::ical

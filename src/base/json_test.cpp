/*
 * Checks the JSON layer from both ends: records go through their field tables to text and back,
 * and raw text is parsed under limits on depth, values, memory and a caller who may leave. The
 * sample records come first, each followed by the table that gives it its JSON form. Writing is
 * compared with exact text or with the dump of the same record's document. The limit tests
 * generate their input, then check that it is read at the limit and refused past it with the
 * matching error.
 */
#include "base/json.h"
#include "base/json_bounds.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace corvane::sample {

// An empty name is left out of the text, while an empty email is still written.
struct Item {
  std::string name;
  std::string email;
};

struct Base {
  std::string id;
  // The field has no option for being empty, so an empty list is written as null.
  std::vector<std::string> tags;
};

struct Record : Base {
  // Written under the key inline, which is a C++ keyword and cannot name a member.
  bool inline_image = false;
  std::int64_t size = 0;
  std::optional<Instant> when;
  std::vector<Item> items;
  // The keys here are data and not field names, so they are read with their case kept; the map
  // writes them sorted.
  std::map<std::string, Json> prefs;
  // With empty_as_value an empty list is written as [] where tags gives null.
  std::vector<std::string> kept;
};

CORVANE_JSON_RECORD(Item, json::field("name", &Item::name, json::omit_empty), json::field("email", &Item::email))
CORVANE_JSON_RECORD(Base, json::field("id", &Base::id), json::field("tags", &Base::tags))
CORVANE_JSON_RECORD(Record, json::embed<Base>(), json::field("inline", &Record::inline_image),
                    json::field("size", &Record::size, json::omit_empty),
                    json::field("when", &Record::when, json::omit_empty),
                    json::field("items", &Record::items, json::omit_empty),
                    json::field("prefs", &Record::prefs, json::omit_empty),
                    json::field("kept", &Record::kept, json::empty_as_value))

struct Numbers {
  // Narrower than the 64-bit size, so a number can fit the one and be out of range for the other.
  int port = 0;
  std::int64_t size = 0;
};
CORVANE_JSON_RECORD(Numbers, json::field("port", &Numbers::port), json::field("size", &Numbers::size))

// Every kind of value, for the text writer against the document's text.
struct Kinds {
  std::string text;
  bool on = false;
  int small = 0;
  // Unsigned, to reach values above the largest signed 64-bit integer.
  std::uint64_t big = 0;
  double ratio = 0;
  Instant at;
  Json doc;
  std::optional<std::string> maybe;
  std::vector<Item> items;
  // No case fills this, so each one exercises the null written for an empty list.
  std::vector<std::string> empty_list;
  std::map<std::string, std::vector<int>> groups;
  std::optional<Record> nested;  // a record with an embedded one
  // Empty in the text cases and filled in the ratio cases, so the key is both left out and
  // written.
  std::vector<std::string> omitted;
};
CORVANE_JSON_RECORD(Kinds, json::field("text", &Kinds::text), json::field("on", &Kinds::on),
                    json::field("small", &Kinds::small), json::field("big", &Kinds::big),
                    json::field("ratio", &Kinds::ratio), json::field("at", &Kinds::at), json::field("doc", &Kinds::doc),
                    json::field("maybe", &Kinds::maybe), json::field("items", &Kinds::items),
                    json::field("emptyList", &Kinds::empty_list),
                    json::field("groups", &Kinds::groups, json::empty_as_value), json::field("nested", &Kinds::nested),
                    json::field("omitted", &Kinds::omitted, json::omit_empty))

// A record derived from one with a text writer, with a form of its own
// written by hand: never written as its base.
struct Signed : Item {
  std::string signature;
};
void write_json_value(Json& j, const Signed& v) {
  // The cast picks the overload for Item; without it this function would call itself without end.
  // The base members go first, then the signature.
  write_json_value(j, static_cast<const Item&>(v));
  j["signature"] = v.signature;
}

}  // namespace corvane::sample

namespace corvane {
namespace {

using sample::Record;

TEST(JsonRecord, WritesTableOrderNullListsAndOmitsEmpty) {
  // In a fresh record size, when, items and prefs are left out, tags is null and kept is [].
  Record r;
  EXPECT_EQ(json::encode(r), R"({"id":"","tags":null,"inline":false,"kept":[]})");

  r.id = "m1";
  r.tags = {"a"};
  // This is 2^53 + 1; passing through a double would give 9007199254740992.
  r.size = 9007199254740993LL;  // exact past double precision
  r.when = Instant::parse_rfc3339("2024-05-01T10:00:00.25+02:00");
  // The first item has no name, so its object must hold the email alone.
  r.items = {{"", "x@example.org"}, {"Ann", "ann@example.org"}};
  // Given with zeta first, yet expected with alpha first, since std::map sorts its keys.
  r.prefs = {{"zeta", 1}, {"alpha", "x"}};
  EXPECT_EQ(json::encode(r), R"({"id":"m1","tags":["a"],"inline":false,"size":9007199254740993,)"
                             R"("when":"2024-05-01T10:00:00.25+02:00","items":[{"email":"x@example.org"},)"
                             R"({"name":"Ann","email":"ann@example.org"}],"prefs":{"alpha":"x","zeta":1},"kept":[]})");
}

TEST(JsonRecord, ReadsKeysWithoutRegardToCaseButMapsExactly) {
  // Every field name but items and prefs differs in case from its table; the unknown key must be
  // passed over without an error.
  auto r = json::decode<Record>(R"({"ID":"m2","Tags":["t"],"INLINE":true,"Size":42,"When":"2024-05-01T08:00:00Z",)"
                                R"("items":[{"EMAIL":"a@b.c"}],"prefs":{"MixedCase":true},"unknown":{"x":1}})");
  EXPECT_EQ(r.id, "m2");
  EXPECT_EQ(r.tags, std::vector<std::string>{"t"});
  EXPECT_TRUE(r.inline_image);
  EXPECT_EQ(r.size, 42);
  ASSERT_TRUE(r.when);
  EXPECT_EQ(r.when->rfc3339(), "2024-05-01T08:00:00Z");
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].email, "a@b.c");
  ASSERT_TRUE(r.prefs.count("MixedCase"));
  EXPECT_TRUE(r.prefs.at("MixedCase").get<bool>());
}

TEST(JsonRecord, ExactKeyWinsOverFoldedOne) {
  // Tried in both orders, so that neither the first nor the last key wins merely by its place.
  auto r = json::decode<Record>(R"({"ID":"folded","id":"exact"})");
  EXPECT_EQ(r.id, "exact");
  r = json::decode<Record>(R"({"id":"exact","ID":"folded"})");
  EXPECT_EQ(r.id, "exact");
}

TEST(JsonRecord, NullListsAndAbsentKeysKeepDefaults) {
  // A null list reads as empty and a null time as not set; size is absent and keeps its 0.
  auto r = json::decode<Record>(R"({"tags":null,"items":null,"when":null})");
  EXPECT_TRUE(r.tags.empty());
  EXPECT_FALSE(r.when);
  EXPECT_EQ(r.size, 0);
}

TEST(JsonRecord, BadInputFailsWithAnError) {
  // Covers members of the wrong type, a time that does not parse, a top level that is no object,
  // text cut short, empty text and a bad element inside a list.
  struct Case {
    std::string text;
  } cases[] = {
      {R"({"id":5})"},
      {R"({"size":"big"})"},
      {R"({"tags":"x"})"},
      {R"({"when":"yesterday"})"},
      {R"([1,2])"},
      {R"({"id":)"},
      {""},
      {R"({"items":[5]})"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(json::decode<Record>(c.text), Error) << c.text;
  }
  try {
    json::parse("{\"a\":");
    FAIL();
  } catch (const Error& e) {
    // rfind from position 0 matches only at the start, so this tests the prefix; the next check
    // makes sure the library's own tag is not passed on.
    EXPECT_EQ(std::string(e.what()).rfind("json: ", 0), 0u) << e.what();
    EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos);
  }
}

TEST(JsonRecord, IntegersOutsideTheMembersRangeAreRefused) {
  // The rows sit on both ends of each range and just past them. A number written as a double is
  // accepted when it is whole and fits, so 1e3 reads as 1000 while 1.5 is refused.
  struct Case {
    std::string text;
    std::optional<int> port;  // nothing: refused
    std::int64_t size = 0;
  } cases[] = {
      {R"({"port":443,"size":-5})", 443, -5},
      {R"({"port":2147483647,"size":9223372036854775807})", 2147483647, INT64_MAX},
      {R"({"port":-2147483648,"size":-9223372036854775808})", -2147483647 - 1, INT64_MIN},
      {R"({"port":1e3,"size":-4e18})", 1000, -4'000'000'000'000'000'000},
      {R"({"port":4294967739})", std::nullopt},  // would wrap to 443
      {R"({"port":-2147483649})", std::nullopt},
      {R"({"port":1e300})", std::nullopt},
      {R"({"port":-1e19})", std::nullopt},
      {R"({"size":9223372036854775808})", std::nullopt},
      {R"({"size":18446744073709551615})", std::nullopt},  // would read as -1
      {R"({"size":9.3e18})", std::nullopt},
      {R"({"port":1.5})", std::nullopt},
  };
  for (const auto& c : cases) {
    if (!c.port) {
      EXPECT_THROW(json::decode<sample::Numbers>(c.text), Error) << c.text;
      continue;
    }
    // A row that names only one member leaves the other at its default of 0.
    auto n = json::decode<sample::Numbers>(c.text);
    EXPECT_EQ(n.port, *c.port) << c.text;
    EXPECT_EQ(n.size, c.size) << c.text;
  }
  try {
    json::decode<sample::Numbers>(R"({"port":4294967739})");
  } catch (const Error& e) {
    // The message must name both the number and the field, so that the sender can find the
    // mistake.
    EXPECT_EQ(e.text(), "json: number 4294967739 out of range for field \"port\"");
  }
}

TEST(JsonRecord, TextWrittenDirectlyIsTheDocumentsText) {
  using sample::Kinds;
  // Texts that need escaping, that do not, and that are not valid UTF-8. The one with a NUL gives
  // its length of 13, as a plain literal would end at the NUL; the long ones put the special
  // character far into a plain run.
  const std::string texts[] = {"",
                               "plain",
                               "quote \" back \\ slash /",
                               std::string("nul \0 and \x01\x1f\x7f", 13),
                               "\b\f\n\r\t",
                               "caf\u00e9 \U0001F600",
                               "bad\xff",
                               "cut \xE2\x82",
                               "\xED\xA0\x80",
                               "over \xC0\xAF",
                               "a long plain run of text before a \"quote\" and a tab\t after it",
                               "\u00dcbersicht \u00fcber die Woche, \u00e4\u00f6\u00fc und dann noch etwas mehr Text",
                               std::string(300, 'x') + "\n" + std::string(300, 'y')};
  // Includes negative zero, very large and small magnitudes and a fraction with no exact binary
  // form, where two number writers could differ.
  const double ratios[] = {0.0, -0.0, 1.0, 0.1, 1e300, -2.5e-8, 123456789.125};
  std::vector<Kinds> cases;
  for (const auto& t : texts) {
    Kinds k;
    k.text = t;
    // The same text is also sent through an optional, a nested record, a map key and a document,
    // so each path has to escape it alike.
    k.maybe = t;
    k.items = {{t, t}, {"", "e"}};
    k.groups[t] = {1, -2, 2147483647};
    k.doc = Json::object({{"a", t}, {"n", 1.5}});
    cases.push_back(k);
  }
  for (double r : ratios) {
    Kinds k;
    k.ratio = r;
    k.on = true;
    // Written as a subtraction because 2147483648 does not fit an int, so negating it would not
    // give an int constant.
    k.small = -2147483647 - 1;
    k.big = 18446744073709551615ull;
    k.at = Instant::from_unix(1709798700, 0, 3600);
    // Puts a record with an embedded base inside another record, so the base's fields must land in
    // the nested object.
    k.nested = Record{};
    k.nested->id = "n";
    k.nested->when = Instant::from_unix(1, 0, 0);
    k.omitted = {"x"};
    cases.push_back(k);
  }
  // The two sides are the direct writer and the dump of the document built first. They must agree
  // byte for byte, and the document's text is printed when they do not.
  for (const auto& k : cases) EXPECT_EQ(json::encode(k), json::dump(json::to_json(k))) << json::dump(json::to_json(k));
  const std::vector<Kinds> list = cases;
  EXPECT_EQ(json::encode(list), json::dump(json::to_json(list)));
  // A list at the top level has no field options, so an empty one is [] and not null.
  EXPECT_EQ(json::encode(std::vector<Kinds>{}), "[]");
  // Signed has only a document form. Were the text writer of Item taken for it, the signature
  // would be lost.
  EXPECT_EQ(json::encode(sample::Signed{{"n", "e"}, "s"}), R"({"name":"n","email":"e","signature":"s"})");
}

TEST(JsonRecord, InvalidUtf8IsReplacedWhenWriting) {
  Record r;
  r.id = "bad\xff";
  // The invalid byte becomes U+FFFD, three bytes in UTF-8, and the text before it stays.
  EXPECT_NE(json::encode(r).find("bad\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
}  // namespace corvane

namespace corvane::sample {
namespace {

// Tens of thousands of keys in one object (a message's header map) go
// around the writer's and the parser's paths for large objects intact
// (bench/message_headers_bench shows their cost stays linear).
TEST(JsonDocument, ObjectsWithManyKeysRoundTrip) {
  constexpr int kKeys = 20'000;
  std::map<std::string, std::string> headers;
  // The map sorts as text, so X-Field-10 comes before X-Field-2; the order checked below is that
  // one and not the order of insertion.
  for (int i = 0; i < kKeys; ++i) headers["X-Field-" + std::to_string(i)] = "v" + std::to_string(i);
  const std::string text = json::encode(headers);
  auto back = json::decode<std::map<std::string, std::string>>(text);
  EXPECT_EQ(back, headers);
  // The writer kept the map's (sorted) order.
  Json doc = json::parse(text);
  ASSERT_EQ(doc.size(), headers.size());
  auto it = headers.begin();
  // Walks both in step; the equal sizes asserted above keep the second iterator within the map.
  for (auto el = doc.begin(); el != doc.end(); ++el, ++it) ASSERT_EQ(el.key(), it->first);
}

TEST(JsonDocument, RepeatedKeysKeepTheirFirstPlaceAndLastValue) {
  // A small object, one past the size where keys are indexed, one whose index grew many times.
  for (int before : {1, 40, 3000}) {
    SCOPED_TRACE(before);
    std::string text = "{";
    // Puts this many distinct keys ahead of dup, which fixes the place dup must keep.
    for (int i = 0; i < before; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"dup\":1,\"z\":[{\"a\":1,\"a\":2}],\"dup\":2}";
    Json doc = json::parse(text);
    // The distinct keys plus dup and z: 42 members when before is 40, as the second dup adds none.
    ASSERT_EQ(doc.size(), static_cast<size_t>(before + 2));
    auto it = doc.begin();
    std::advance(it, before);
    EXPECT_EQ(it.key(), "dup");
    EXPECT_EQ(it.value(), 2);
    // The rule holds in a nested object too, where the last value of a is 2.
    EXPECT_EQ(doc["z"].dump(), "[{\"a\":2}]");
  }
}

TEST(JsonDocument, DepthAndValuesAreBoundedWhileReading) {
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // For n = 2 this is {"a":{"a":0}}: n objects and the innermost 0, so n + 1 values. That is why
  // objects at the depth bound count one more than arrays.
  auto objects = [](std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += "{\"a\":";
    return t + "0" + std::string(n, '}');
  };
  // Containers count as values and keys do not. The list in the row at the bound makes 5 with its
  // four elements, and {"a":{"b":[1,2]}} also makes 5 (two objects, a list, two numbers), one over
  // its limit of 4.
  struct Case {
    const char* name;
    std::string text;
    json::ParseLimits limits;
    std::string error;  // empty: read
    std::size_t values = 0;
  } cases[] = {
      {"arrays at the bound", arrays(json::kMaxDepth), {}, "", json::kMaxDepth},
      {"objects at the bound", objects(json::kMaxDepth), {}, "", json::kMaxDepth + 1},
      {"arrays past the bound", arrays(json::kMaxDepth + 1), {}, "json: nesting deeper than 512 levels"},
      {"objects past the bound", objects(json::kMaxDepth + 1), {}, "json: nesting deeper than 512 levels"},
      {"100,000 levels", arrays(100000), {}, "json: nesting deeper than 512 levels"},
      {"a bound of its own", arrays(4), {.max_depth = 3}, "json: nesting deeper than 3 levels"},
      {"values at the bound", "[{},1,\"x\",null]", {.max_values = 5}, "", 5},
      {"values past the bound", "[{},1,\"x\",null,true]", {.max_values = 5}, "json: more than 5 values"},
      {"keys and their values", R"({"a":{"b":[1,2]}})", {.max_values = 4}, "json: more than 4 values"},
      {"text after the value", "[1] x", {}, "json: parse error"},
      {"text after the value, first value only", "[1] x", {.whole_text = false}, "", 2},
  };
  for (const auto& c : cases) {
    try {
      std::size_t values = 0;
      Json j = json::parse(c.text, c.limits, &values);
      // Reaching this line means the text was read, which is right only for rows that expect no
      // error.
      EXPECT_EQ(c.error, "") << c.name;
      EXPECT_EQ(values, c.values) << c.name;
      // Counting the finished document must give the number parse kept while reading.
      EXPECT_EQ(json::count_values(j), c.values) << c.name;
    } catch (const Error& e) {
      ASSERT_NE(c.error, "") << c.name << ": " << e.text();
      // Only the start is compared, since a parse error goes on with details.
      EXPECT_EQ(e.text().substr(0, c.error.size()), c.error) << c.name << ": " << e.text();
      // Malformed text must not pass for a limit that was hit; the other failing rows must carry
      // one of the two limit errors.
      const bool bound = c.error.find("parse error") == std::string::npos;
      EXPECT_EQ(is(e, json::ErrTooDeep) || is(e, json::ErrTooManyValues), bound) << c.name;
    }
  }
}

// A long answer whose caller has left is not read to its end for no one;
// one whose caller is still there is read whole.
TEST(JsonBounds, ReadingStopsWhenItsCallerLeaves) {
  // Long enough that a parse which looks at the context only now and then still has to notice it.
  std::string text = "[";
  for (int i = 0; i < 20'000; ++i) text += i ? ",{\"a\":1}" : "{\"a\":1}";
  text += "]";
  const Context here;
  EXPECT_EQ(json::parse(text, {.stop = &here}).size(), 20'000u);
  const Context left = Context().child();
  // Cancelled before the parse begins, so reading to the end would be wrong however fast it is.
  left.cancel();
  try {
    json::parse(text, {.stop = &left});
    ADD_FAILURE() << "read whole for a caller who left";
  } catch (const Error& e) {
    // The error is the context's own, so a caller can tell leaving apart from bad input.
    EXPECT_TRUE(is(e, ErrCancelled)) << e.text();
  }
}

// What a document holds once read is bounded while it is read, whatever its
// shape: many small values, long texts, one object of many keys.
TEST(JsonBounds, HeldMemory) {
  auto repeat = [](const char* open, const std::string& item, std::size_t n, const char* close) {
    // Joins n copies of item with commas between open and close.
    std::string t = open;
    for (std::size_t i = 0; i < n; ++i) t += (i ? "," : "") + item;
    return t + close;
  };
  std::string keys = "{";
  for (int i = 0; i < 1000; ++i) keys += fmt::format("{}\"k{}\":null", i ? "," : "", i);
  keys += "}";
  struct Case {
    const char* name;
    std::string text;
    bool indexed;  // an object large enough for the key index, which counts while reading
  } cases[] = {
      {"short strings", repeat("[", "\"a\"", 10000, "]"), false},
      {"long strings", repeat("[", "\"" + std::string(500, 'x') + "\"", 100, "]"), false},
      {"objects with long keys", repeat("[", "{\"" + std::string(40, 'k') + "\":[1,true]}", 1000, "]"), false},
      {"one object of many keys", keys, true},
  };
  for (const auto& c : cases) {
    // Read without a limit first, to learn the exact figure that the limits below are set from.
    const std::size_t held = json::held_bytes(json::parse(c.text));
    if (!c.indexed) {
      // A limit equal to what the document holds must still let it through.
      EXPECT_NO_THROW(json::parse(c.text, {.max_held = held})) << c.name;
    }
    // One byte less is too little for a plain document. With the key index, held itself is already
    // too little, because the index adds to the count while reading.
    const std::size_t below = c.indexed ? held : held - 1;
    try {
      json::parse(c.text, {.max_held = below});
      ADD_FAILURE() << c.name << ": read within " << below << " bytes";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, json::ErrTooMuchHeld)) << c.name;
      EXPECT_EQ(e.text(), fmt::format("json: the document holds more than {} bytes once read", below)) << c.name;
    }
  }
  // A short string costs its value and the string the value points to,
  // dozens of times its text.
  EXPECT_GE(json::held_bytes(json::parse(cases[0].text)), 10000u * 64);
  // A limit far above the need must not disturb an ordinary read.
  EXPECT_EQ(json::parse("[]", {.max_held = 1 << 20}), Json::array());
}

}  // namespace
}  // namespace corvane::sample

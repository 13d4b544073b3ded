/*
 * Converts contacts between the Graph form and a JSON card, in both directions. contact_to_js()
 * builds the card straight from the Graph fields and gives its entries short generated keys.
 * contact_from_js() first parses the card into the typed structs, then reduces its open-ended maps
 * to the fixed places Graph offers, using preference and key order to decide what fits. The result
 * names each Graph field it handles even when the card has nothing for it, so an absent value
 * comes out as empty or null. Input that cannot be stored is refused as invalid input.
 */
#include "backends/exchange/contact_convert.h"

#include <date/date.h>

#include <algorithm>
#include <map>
#include <set>

#include "backends/exchange/graph_json.h"
#include "base/json.h"
#include "base/json_object_builder.h"
#include "base/text.h"
#include "pim/stores.h"
#include "pim/work_budget.h"

namespace corvane::exchange {

namespace {

Error invalid_contact(std::string text) { return Error::wrap(std::move(text), pim::ErrInvalidInput); }

// Builds a card address from the parts that are not blank. Without a context, as for otherAddress,
// "contexts" is left out, and contact_from_js() then puts the address back into the "other" slot.
Json address_to_js(const Json* a, const char* context) {
  Json comps = Json::array();
  if (a) {
    // The street goes out whole as one "name" component; graph_address() counts that kind as part
    // of the street, so it returns to the same field.
    for (const auto& [field, kind] : std::vector<std::pair<const char*, const char*>>{{"street", "name"},
                                                                                      {"city", "locality"},
                                                                                      {"state", "region"},
                                                                                      {"postalCode", "postcode"},
                                                                                      {"countryOrRegion", "country"}}) {
      std::string v = str(*a, field);
      if (!trim(v).empty()) comps.push_back({{"kind", kind}, {"value", v}});
    }
  }
  Json out{{"@type", "Address"}, {"components", comps}};
  if (context) out["contexts"] = {{context, true}};
  return out;
}

// Lets contact_to_js() leave out addresses that Graph delivers as null or as an object with empty
// fields.
bool address_empty(const Json* a) {
  if (!a || !a->is_object()) return true;
  for (const char* f : {"street", "city", "state", "postalCode", "countryOrRegion"}) {
    if (!str(*a, f).empty()) return false;
  }
  return true;
}

}  // namespace

// The typed view of a card; read only, but declared with its JSON form.
namespace js_card {

struct JsNamed {
  std::string name;
};
CORVANE_JSON_RECORD(JsNamed, json::field("name", &JsNamed::name))
struct JsComponent {
  std::string kind, value;
};
CORVANE_JSON_RECORD(JsComponent, json::field("kind", &JsComponent::kind), json::field("value", &JsComponent::value))
struct JsName {
  std::string full;
  std::vector<JsComponent> components;
};
CORVANE_JSON_RECORD(JsName, json::field("full", &JsName::full), json::field("components", &JsName::components))
struct JsEmail {
  std::string address;
  // 0 means no preference; sorted_keys() puts such entries last.
  int pref = 0;
};
CORVANE_JSON_RECORD(JsEmail, json::field("address", &JsEmail::address), json::field("pref", &JsEmail::pref))
struct JsPhone {
  std::string number;
  std::map<std::string, bool> contexts, features;
  int pref = 0;
};
CORVANE_JSON_RECORD(JsPhone, json::field("number", &JsPhone::number), json::field("contexts", &JsPhone::contexts),
                    json::field("features", &JsPhone::features), json::field("pref", &JsPhone::pref))
struct JsAddress {
  // An address may come as components or as the plain fields below; graph_address() reads both and
  // lets the components win.
  std::vector<JsComponent> components;
  std::string street, locality, region, postcode, country;
  std::map<std::string, bool> contexts;
  int pref = 0;
};
CORVANE_JSON_RECORD(JsAddress, json::field("components", &JsAddress::components),
                    json::field("street", &JsAddress::street), json::field("locality", &JsAddress::locality),
                    json::field("region", &JsAddress::region), json::field("postcode", &JsAddress::postcode),
                    json::field("country", &JsAddress::country), json::field("contexts", &JsAddress::contexts),
                    json::field("pref", &JsAddress::pref))
struct JsOrg {
  std::string name;
  std::vector<JsNamed> units;
};
CORVANE_JSON_RECORD(JsOrg, json::field("name", &JsOrg::name), json::field("units", &JsOrg::units))
struct JsTitle {
  std::string name, kind;
};
CORVANE_JSON_RECORD(JsTitle, json::field("name", &JsTitle::name), json::field("kind", &JsTitle::kind))
struct JsLink {
  std::string uri;
};
CORVANE_JSON_RECORD(JsLink, json::field("uri", &JsLink::uri))
struct JsNote {
  std::string note;
};
CORVANE_JSON_RECORD(JsNote, json::field("note", &JsNote::note))
struct JsAnniv {
  std::string kind;
  // Kept as raw JSON because birthday() accepts an object as well as a string.
  Json date;
};
CORVANE_JSON_RECORD(JsAnniv, json::field("kind", &JsAnniv::kind), json::field("date", &JsAnniv::date))
struct JsCard {
  // The maps are ordered by key as text, so "n10" comes before "n2". Where Graph has room for one
  // value, contact_from_js() relies on this order to pick the first.
  std::string kind;
  std::optional<JsName> name;
  std::map<std::string, JsNamed> nicknames;
  std::map<std::string, JsEmail> emails;
  std::map<std::string, JsPhone> phones;
  std::map<std::string, JsAddress> addresses;
  std::map<std::string, JsOrg> organizations;
  std::map<std::string, JsTitle> titles;
  std::map<std::string, JsLink> links;
  std::map<std::string, JsNote> notes;
  std::map<std::string, JsAnniv> anniversaries;
  std::map<std::string, bool> keywords;
};
CORVANE_JSON_RECORD(JsCard, json::field("kind", &JsCard::kind), json::field("name", &JsCard::name),
                    json::field("nicknames", &JsCard::nicknames), json::field("emails", &JsCard::emails),
                    json::field("phones", &JsCard::phones), json::field("addresses", &JsCard::addresses),
                    json::field("organizations", &JsCard::organizations), json::field("titles", &JsCard::titles),
                    json::field("links", &JsCard::links), json::field("notes", &JsCard::notes),
                    json::field("anniversaries", &JsCard::anniversaries), json::field("keywords", &JsCard::keywords))

}  // namespace js_card

namespace {

using js_card::JsNamed, js_card::JsComponent, js_card::JsName, js_card::JsEmail, js_card::JsPhone, js_card::JsAddress,
    js_card::JsOrg, js_card::JsTitle, js_card::JsLink, js_card::JsNote, js_card::JsAnniv, js_card::JsCard;

// Keys by preference (above 0), the rest after them, then by key.
template <class V, class Pref>
std::vector<std::string> sorted_keys(const std::map<std::string, V>& m, Pref pref) {
  // Pairs compare by rank, then by key, and 1000 is the rank of an entry without preference. With
  // e1 at 0, e2 at 2 and e3 at 1 the result is e3, e2, e1.
  std::vector<std::pair<int, std::string>> ranked;
  for (const auto& [k, v] : m) {
    int p = pref(v);
    ranked.emplace_back(p > 0 ? p : 1000, k);
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> out;
  for (auto& [r, k] : ranked) out.push_back(k);
  return out;
}

// Starts from the plain fields and overwrites them with the components. Kinds that are not listed
// here are dropped, and of a repeated locality, region, postcode or country the last one counts.
Json graph_address(const JsAddress& a) {
  std::string street = a.street, city = a.locality, state = a.region, postcode = a.postcode, country = a.country;
  static const std::set<std::string> street_kinds = {"name",     "number",      "apartment", "block",
                                                     "building", "floor",       "room",      "direction",
                                                     "district", "subdistrict", "landmark",  "postOfficeBox"};
  std::vector<std::string> parts;
  for (const auto& c : a.components) {
    if (street_kinds.count(c.kind))
      parts.push_back(c.value);
    else if (c.kind == "locality")
      city = c.value;
    else if (c.kind == "region")
      state = c.value;
    else if (c.kind == "postcode")
      postcode = c.value;
    else if (c.kind == "country")
      country = c.value;
  }
  // Street parts keep the order of the card: name "Main Street" followed by number "5" gives "Main
  // Street 5". Without such parts the plain street field stays.
  if (!parts.empty()) street = join(parts, " ");
  return {{"street", street}, {"city", city}, {"state", state}, {"postalCode", postcode}, {"countryOrRegion", country}};
}

Json empty_address() { return graph_address(JsAddress{}); }

// The ranges are checked on the 64-bit values before the casts, since the date types are much
// narrower. The upper limit of d is up to the caller; birthday() lets nothing above 31 through.
bool valid_date(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (y <= 0 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  return date::year_month_day{date::year{int(y)}, date::month{unsigned(m)}, date::day{unsigned(d)}}.ok();
}

// The birthday as "YYYY-MM-DDT00:00:00Z"; empty when the value is no date.
// A date that names a day its month does not have is refused rather than
// carried into the next month.
std::string birthday(const Json& date) {
  std::int64_t y = 0, m = 0, d = 0;
  bool have = false;
  if (date.is_object()) {
    y = integer(date, "year");
    m = integer(date, "month");
    d = integer(date, "day");
    // An object without a year has no full date to store and ends in the empty result below.
    have = y > 0;
  }
  if (!have) {
    if (!date.is_string() || date.get<std::string>().size() < 10) return {};
    // Only the first ten characters count, so a time after the date is ignored. The digit check
    // guarantees that the std::stoi calls cannot throw.
    std::string t = date.get<std::string>().substr(0, 10);
    if (t[4] != '-' || t[7] != '-') return {};
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
      if (t[size_t(i)] < '0' || t[size_t(i)] > '9') return {};
    }
    y = std::stoi(t.substr(0, 4));
    m = std::stoi(t.substr(5, 2));
    d = std::stoi(t.substr(8, 2));
  }
  // Values outside these ranges count as no date, while a day missing from its month is an error:
  // 2023-02-29 throws, and 2024-02-29 gives "2024-02-29T00:00:00Z".
  if (y <= 0 || m < 1 || m > 12 || d < 1 || d > 31) return {};
  if (!valid_date(y, m, d)) {
    throw invalid_contact(fmt::format("invalid birthday {:04d}-{:02d}-{:02d}: the month has no such day", y, m, d));
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T00:00:00Z", y, m, d);
}

}  // namespace

// Empty Graph fields leave no trace in the card, so a reader has to expect each optional member to
// be absent. Keys such as "e1" or "p2" come from the position and do not identify an entry across
// changes to the contact.
Json contact_to_js(const Json& g) {
  Json o = Json::object();
  std::string id = str(g, "id");
  o["@type"] = "Card";
  o["version"] = "1.0";
  o["uid"] = id;
  o["kind"] = "individual";
  o["id"] = id;
  Json name = Json::object();
  if (!str(g, "displayName").empty()) name["full"] = str(g, "displayName");
  Json comps = Json::array();
  // generation goes out as "credential"; contact_from_js() accepts that kind for the same field,
  // so the two tables must change together.
  for (const auto& [field, kind] : std::vector<std::pair<const char*, const char*>>{{"title", "title"},
                                                                                    {"givenName", "given"},
                                                                                    {"middleName", "given2"},
                                                                                    {"surname", "surname"},
                                                                                    {"generation", "credential"}}) {
    if (!str(g, field).empty()) comps.push_back({{"kind", kind}, {"value", str(g, field)}});
  }
  if (!comps.empty()) name["components"] = comps;
  if (!name.empty()) o["name"] = name;
  if (!str(g, "nickName").empty()) o["nicknames"] = {{"n1", {{"name", str(g, "nickName")}}}};
  json::ObjectBuilder emails;
  int pos = 0;
  for (const auto& e : items(g, "emailAddresses")) {
    // When the read budget gives no more, the list ends here and the card keeps what was collected
    // so far. The other lists below do the same.
    if (!pim::take_read_value()) break;
    // Counted before the empty check, so the key keeps the position in the Graph list: if the
    // first entry is empty, the second is still "e2".
    ++pos;
    std::string addr = str(e, "address");
    if (addr.empty()) continue;
    Json entry{{"address", addr}};
    if (pos == 1) entry["pref"] = 1;
    emails["e" + std::to_string(pos)] = entry;
  }
  if (!emails.empty()) o["emails"] = emails.take();
  json::ObjectBuilder phones;
  int n = 0;
  // The counter runs across all three kinds of number: one mobile and two business numbers become
  // p1, p2 and p3. A blank number uses up no key.
  auto add_phone = [&](const std::string& number, Json extra) {
    if (trim(number).empty()) return;
    extra["number"] = number;
    Json entry{{"number", number}};
    for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = it.value();
    phones["p" + std::to_string(++n)] = entry;
  };
  add_phone(str(g, "mobilePhone"), {{"features", {{"mobile", true}}}});
  for (const auto& p : items(g, "businessPhones")) {
    if (!pim::take_read_value()) break;
    if (p.is_string()) add_phone(p, {{"contexts", {{"work", true}}}, {"features", {{"voice", true}}}});
  }
  for (const auto& p : items(g, "homePhones")) {
    if (!pim::take_read_value()) break;
    if (p.is_string()) add_phone(p, {{"contexts", {{"private", true}}}, {"features", {{"voice", true}}}});
  }
  if (!phones.empty()) o["phones"] = phones.take();
  Json addrs = Json::object();
  const Json* ba = member(g, "businessAddress");
  const Json* ha = member(g, "homeAddress");
  const Json* oa = member(g, "otherAddress");
  if (!address_empty(ba)) addrs["a1"] = address_to_js(ba, "work");
  if (!address_empty(ha)) addrs["a2"] = address_to_js(ha, "private");
  if (!address_empty(oa)) addrs["a3"] = address_to_js(oa, nullptr);
  if (!addrs.empty()) o["addresses"] = addrs;
  if (!str(g, "companyName").empty() || !str(g, "department").empty()) {
    Json org{{"name", str(g, "companyName")}};
    if (!str(g, "department").empty()) org["units"] = Json::array({{{"name", str(g, "department")}}});
    o["organizations"] = {{"o1", org}};
  }
  if (!str(g, "jobTitle").empty()) o["titles"] = {{"t1", {{"name", str(g, "jobTitle")}, {"kind", "title"}}}};
  if (!str(g, "businessHomePage").empty()) o["links"] = {{"l1", {{"uri", str(g, "businessHomePage")}}}};
  if (!str(g, "personalNotes").empty()) o["notes"] = {{"n1", {{"note", str(g, "personalNotes")}}}};
  // A zero instant is taken as no birthday.
  if (auto bd = Instant::parse_rfc3339(str(g, "birthday")); bd && !bd->is_zero()) {
    // Rounds down to whole days before 1970 too, where plain division would round towards zero: -1
    // second gives -((1 + 86399) / 86400) = -1, which is 1969-12-31.
    std::int64_t days = bd->unix_seconds() >= 0 ? bd->unix_seconds() / 86400 : -((-bd->unix_seconds() + 86399) / 86400);
    date::year_month_day ymd{date::sys_days{date::days{days}}};
    o["anniversaries"] = {{"b1",
                           {{"kind", "birth"},
                            {"date",
                             {{"@type", "PartialDate"},
                              {"year", int(ymd.year())},
                              {"month", unsigned(ymd.month())},
                              {"day", unsigned(ymd.day())}}}}}};
  }
  json::ObjectBuilder kw;
  for (const auto& c : items(g, "categories")) {
    if (!pim::take_read_value()) break;
    if (c.is_string()) kw[c.get<std::string>()] = true;
  }
  if (!kw.empty()) o["keywords"] = kw.take();
  return o;
}

// Throws an error marked ErrInvalidInput when the card does not fit the typed view, is a group or
// has an impossible birthday.
Json contact_from_js(const Json& card) {
  JsCard c;
  try {
    c = json::from_json<JsCard>(card);
  } catch (const Error& e) {
    throw Error::wrap(fmt::format("invalid contact: {}", e.text()), pim::ErrInvalidInput);
  }
  if (c.kind == "group") throw invalid_contact("contact groups cannot be stored in Exchange");
  std::string display, given, title, middle, surname, generation;
  // Joins repeated components with a space, so "given" components "Anna" and "Maria" become "Anna
  // Maria". An empty value adds no stray space.
  auto add = [](std::string& field, const std::string& v) {
    if (v.empty()) return;
    field = field.empty() ? v : field + " " + v;
  };
  if (c.name) {
    display = c.name->full;
    for (const auto& comp : c.name->components) {
      if (comp.kind == "given")
        add(given, comp.value);
      else if (comp.kind == "title")
        add(title, comp.value);
      else if (comp.kind == "given2")
        add(middle, comp.value);
      else if (comp.kind == "surname" || comp.kind == "surname2")
        add(surname, comp.value);
      else if (comp.kind == "credential" || comp.kind == "generation")
        add(generation, comp.value);
    }
    // Without a full name the display name is made of given name and surname. It is also used as
    // the name of each email address below.
    if (display.empty()) {
      display = given;
      add(display, surname);
    }
  }
  Json g = Json::object();
  g["displayName"] = display;
  g["givenName"] = given;
  g["middleName"] = middle;
  g["surname"] = surname;
  g["nickName"] = c.nicknames.empty() ? std::string() : c.nicknames.begin()->second.name;
  g["title"] = title;
  g["generation"] = generation;
  Json emails = Json::array();
  for (const auto& k : sorted_keys(c.emails, [](const JsEmail& e) { return e.pref; })) {
    std::string a = trim(c.emails[k].address);
    // At most three addresses are stored. They arrive in order of preference, so the least
    // preferred ones are dropped.
    if (a.empty() || emails.size() >= 3) continue;
    Json e = Json::object();
    if (!display.empty()) e["name"] = display;
    e["address"] = a;
    emails.push_back(e);
  }
  g["emailAddresses"] = emails;
  std::string mobile;
  Json business = Json::array(), home = Json::array();
  for (const auto& k : sorted_keys(c.phones, [](const JsPhone& p) { return p.pref; })) {
    const JsPhone& p = c.phones[k];
    std::string num = trim(p.number);
    auto has = [](const std::map<std::string, bool>& m, const char* key) {
      auto it = m.find(key);
      return it != m.end() && it->second;
    };
    if (num.empty() || has(p.features, "fax") || has(p.features, "pager")) continue;
    // Only the first mobile number fits into mobilePhone. Further ones are filed by context like
    // other numbers, and whatever is not private goes to the business list.
    if (mobile.empty() && has(p.features, "mobile"))
      mobile = num;
    else if (has(p.contexts, "private"))
      home.push_back(num);
    else
      business.push_back(num);
  }
  g["businessPhones"] = business;
  g["homePhones"] = home;
  g["mobilePhone"] = mobile;
  Json slots[3] = {Json(), Json(), Json()};  // business, home, other
  // Each slot holds one address and a null marks it as free. Of two work addresses with preference
  // 1 and 2 the first is stored and the second is dropped. An address that is both work and
  // private counts as work.
  for (const auto& k : sorted_keys(c.addresses, [](const JsAddress& a) { return a.pref; })) {
    const JsAddress& a = c.addresses[k];
    auto has = [&](const char* key) {
      auto it = a.contexts.find(key);
      return it != a.contexts.end() && it->second;
    };
    int slot = has("work") ? 0 : has("private") ? 1 : 2;
    if (slots[slot].is_null()) slots[slot] = graph_address(a);
  }
  // Unused slots become an address with empty fields instead of null.
  g["businessAddress"] = slots[0].is_null() ? empty_address() : slots[0];
  g["homeAddress"] = slots[1].is_null() ? empty_address() : slots[1];
  g["otherAddress"] = slots[2].is_null() ? empty_address() : slots[2];
  std::string company, department;
  if (!c.organizations.empty()) {
    const JsOrg& org = c.organizations.begin()->second;
    company = org.name;
    if (!org.units.empty()) department = org.units[0].name;
  }
  g["companyName"] = company;
  g["department"] = department;
  std::string job;
  // Takes the first title in key order that is not a role. If there are only roles, the first of
  // them is used after the loop.
  for (const auto& [k, t] : c.titles) {
    if (t.kind != "role") {
      job = t.name;
      break;
    }
  }
  if (job.empty() && !c.titles.empty()) job = c.titles.begin()->second.name;
  g["jobTitle"] = job;
  g["businessHomePage"] = c.links.empty() ? std::string() : c.links.begin()->second.uri;
  std::vector<std::string> notes;
  for (const auto& [k, n] : c.notes) notes.push_back(n.note);
  // Graph has one text field, so several notes are joined in key order with a blank line between
  // them.
  g["personalNotes"] = join(notes, "\n\n");
  g["birthday"] = nullptr;
  for (const auto& [k, a] : c.anniversaries) {
    if (a.kind != "birth") continue;
    std::string bd = birthday(a.date);
    if (!bd.empty()) g["birthday"] = bd;
    // Only the first "birth" entry counts; if it holds no usable date, the birthday stays null and
    // later entries are not tried.
    break;
  }
  Json cats = Json::array();
  for (const auto& [k, on] : c.keywords) {
    // A keyword set to false counts as not set.
    if (on) cats.push_back(k);
  }
  g["categories"] = cats;
  return g;
}

}  // namespace corvane::exchange

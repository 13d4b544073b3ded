/*
 * Converts contacts between vCard components and a JSON card map. Reading exists twice: card_to_js
 * builds a tree, while write_card_members streams the members as text, and the two must be changed
 * together. Writing goes through card_from_js, which parses the JSON into the card_records
 * structs, compares the map with the stored card group by group, and rewrites the groups that
 * differ. Entry keys are a prefix plus the line's position, and this is how kept_lines finds the
 * stored line behind an entry. The readers draw values from pim::take_read_value and stop adding
 * when it refuses.
 */
#include "ical/card_convert.h"

#include <cmath>
#include <map>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/error.h"
#include "base/instant.h"
#include "base/json.h"
#include "base/json_object_builder.h"
#include "base/json_object_index.h"
#include "base/text.h"
#include "ical/basic_time.h"
#include "ical/duration.h"
#include "ical/json_equal.h"
#include "pim/work_budget.h"

namespace corvane::ical {

namespace card_records {

// One typed piece of a name or an address, such as kind "surname" with its value; several pieces
// may share a kind.
struct KindValue {
  std::string kind;
  std::string value;
};
CORVANE_JSON_RECORD(KindValue, json::field("kind", &KindValue::kind), json::field("value", &KindValue::value))

struct NameRec {
  std::string full;
  std::vector<KindValue> components;
};
CORVANE_JSON_RECORD(NameRec, json::field("full", &NameRec::full), json::field("components", &NameRec::components))

struct NickRec {
  std::string name;
};
CORVANE_JSON_RECORD(NickRec, json::field("name", &NickRec::name))

struct EmailRec {
  std::string address;
  std::map<std::string, bool> contexts;
  // 0 stands for no preference; with_pref writes nothing for it.
  int pref = 0;
};
CORVANE_JSON_RECORD(EmailRec, json::field("address", &EmailRec::address), json::field("contexts", &EmailRec::contexts),
                    json::field("pref", &EmailRec::pref))

struct PhoneRec {
  std::string number;
  std::map<std::string, bool> contexts;
  std::map<std::string, bool> features;
  int pref = 0;
};
CORVANE_JSON_RECORD(PhoneRec, json::field("number", &PhoneRec::number), json::field("contexts", &PhoneRec::contexts),
                    json::field("features", &PhoneRec::features), json::field("pref", &PhoneRec::pref))

struct AddressRec {
  std::vector<KindValue> components;
  // Flat form of an address. write_card_group uses one of these only when components holds no
  // piece of the matching kind, which for street is "name".
  std::string street, locality, region, postcode, country;
  std::map<std::string, bool> contexts;
};
CORVANE_JSON_RECORD(AddressRec, json::field("components", &AddressRec::components),
                    json::field("street", &AddressRec::street), json::field("locality", &AddressRec::locality),
                    json::field("region", &AddressRec::region), json::field("postcode", &AddressRec::postcode),
                    json::field("country", &AddressRec::country), json::field("contexts", &AddressRec::contexts))

struct OrgRec {
  std::string name;
  std::vector<NickRec> units;
};
CORVANE_JSON_RECORD(OrgRec, json::field("name", &OrgRec::name), json::field("units", &OrgRec::units))

struct TitleRec {
  std::string name;
  std::string kind;
};
CORVANE_JSON_RECORD(TitleRec, json::field("name", &TitleRec::name), json::field("kind", &TitleRec::kind))

struct LinkRec {
  std::string uri;
};
CORVANE_JSON_RECORD(LinkRec, json::field("uri", &LinkRec::uri))

struct NoteRec {
  std::string note;
};
CORVANE_JSON_RECORD(NoteRec, json::field("note", &NoteRec::note))

struct AnnivRec {
  std::string kind;
  // Kept as raw JSON, since the writer picks out year, month and day itself and passes over
  // entries without a usable month and day.
  Json date;
};
CORVANE_JSON_RECORD(AnnivRec, json::field("kind", &AnnivRec::kind), json::field("date", &AnnivRec::date))

struct JsCard {
  std::string uid;
  std::string kind;
  std::optional<NameRec> name;
  // The maps iterate in key text order, so e10 is written before e2, and the first entry is the
  // one with the smallest key.
  std::map<std::string, NickRec> nicknames;
  std::map<std::string, EmailRec> emails;
  std::map<std::string, PhoneRec> phones;
  std::map<std::string, AddressRec> addresses;
  std::map<std::string, OrgRec> organizations;
  std::map<std::string, TitleRec> titles;
  std::map<std::string, LinkRec> links;
  std::map<std::string, NoteRec> notes;
  std::map<std::string, AnnivRec> anniversaries;
  std::map<std::string, bool> keywords;
};
CORVANE_JSON_RECORD(JsCard, json::field("uid", &JsCard::uid), json::field("kind", &JsCard::kind),
                    json::field("name", &JsCard::name), json::field("nicknames", &JsCard::nicknames),
                    json::field("emails", &JsCard::emails), json::field("phones", &JsCard::phones),
                    json::field("addresses", &JsCard::addresses), json::field("organizations", &JsCard::organizations),
                    json::field("titles", &JsCard::titles), json::field("links", &JsCard::links),
                    json::field("notes", &JsCard::notes), json::field("anniversaries", &JsCard::anniversaries),
                    json::field("keywords", &JsCard::keywords))

}  // namespace card_records

namespace {

using card_records::KindValue, card_records::NameRec, card_records::NickRec, card_records::EmailRec,
    card_records::PhoneRec, card_records::AddressRec, card_records::OrgRec, card_records::TitleRec,
    card_records::LinkRec, card_records::NoteRec, card_records::AnnivRec, card_records::JsCard;

constexpr const char* kCardProdId = "-//Corvane//Corvane Groupware//EN";

// Ties a member of the card map to the vCard properties that carry it. card_from_js removes every
// listed property of a changed group before writing the group again.
struct CardGroup {
  const char* member;
  std::vector<std::string_view> props;
};

const std::vector<CardGroup>& card_groups() {
  // A property missing from this table is left alone by the group rewrite, which is how lines
  // without a map member survive an update. LABEL is removed together with ADR but has no writer
  // of its own.
  static const std::vector<CardGroup> groups = {
      {"name", {"FN", "N"}},       {"kind", {"KIND", "X-ADDRESSBOOKSERVER-KIND"}},
      {"nicknames", {"NICKNAME"}}, {"emails", {"EMAIL"}},
      {"phones", {"TEL"}},         {"addresses", {"ADR", "LABEL"}},
      {"organizations", {"ORG"}},  {"titles", {"TITLE", "ROLE"}},
      {"links", {"URL"}},          {"notes", {"NOTE"}},
      {"anniversaries", {"BDAY"}}, {"keywords", {"CATEGORIES"}},
  };
  return groups;
}

// TYPE=home is named "private" in the map, and context_types turns it back. The member is added
// only when one of the two types is present.
void add_contexts(Json& obj, const Prop& p) {
  Json ctx = Json::object();
  for (const auto& t : p.param_values("TYPE")) {
    std::string l = to_lower(t);
    if (l == "home") ctx["private"] = true;
    if (l == "work") ctx["work"] = true;
  }
  if (!ctx.empty()) obj["contexts"] = std::move(ctx);
}

// An explicit PREF wins over TYPE=pref, which counts as 1. The result 0 means none, also for a
// PREF that is not a plain number.
int pref_of(const Prop& p) {
  std::string v = p.param("PREF");
  if (!v.empty()) {
    int n = 0;
    for (char c : v) {
      // The limit is tested before the multiplication: n is then at most 100000000, and times ten
      // plus nine that is 1000000009, which still fits a 32-bit int.
      if (c < '0' || c > '9' || n > 100000000) return 0;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return p.has_param_value("TYPE", "pref") ? 1 : 0;
}

bool digits_only(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text that passed digits_only and is short; the callers here pass at most four digits, so
// the sum can't overflow.
int num(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

struct PartialDate {
  std::optional<int> year;
  int month = 0;
  int day = 0;
};

// Reads 19850412, 1985-04-12 and the yearless --0412 or --04-12; other shapes give nothing. Both
// card readers go through here, so they accept the same dates.
std::optional<PartialDate> partial_date(std::string_view text) {
  std::string_view t = trim_view(text);
  // A time part is cut off, so 19850412T000000 reads as 19850412.
  if (size_t tpos = t.find('T'); tpos != std::string_view::npos && tpos > 0) t = t.substr(0, tpos);
  if (t.rfind("--", 0) != 0) {
    int y, m, d;
    if (t.size() == 8 && digits_only(t)) {
      y = num(t.substr(0, 4)), m = num(t.substr(4, 2)), d = num(t.substr(6, 2));
    } else if (t.size() == 10 && t[4] == '-' && t[7] == '-' && digits_only(t.substr(0, 4)) &&
               digits_only(t.substr(5, 2)) && digits_only(t.substr(8, 2))) {
      y = num(t.substr(0, 4)), m = num(t.substr(5, 2)), d = num(t.substr(8, 2));
    } else {
      return std::nullopt;
    }
    // Rebuilds the basic form to borrow the calendar check: 1985-02-30 becomes 19850230, which
    // parse_basic_date refuses.
    if (!parse_basic_date(fmt::format("{:04d}{:02d}{:02d}", y, m, d))) return std::nullopt;
    return PartialDate{y, m, d};
  }
  std::string rest;
  for (char c : t.substr(2)) {
    if (c != '-') rest.push_back(c);
  }
  if (rest.size() != 4 || !digits_only(rest)) return std::nullopt;
  return PartialDate{std::nullopt, num(rest.substr(0, 2)), num(rest.substr(2, 2))};
}

std::optional<Json> parse_partial_date(std::string_view text) {
  auto d = partial_date(text);
  if (!d) return std::nullopt;
  if (d->year) return Json{{"@type", "PartialDate"}, {"year", *d->year}, {"month", d->month}, {"day", d->day}};
  return Json{{"@type", "PartialDate"}, {"month", d->month}, {"day", d->day}};
}

// Version 4.0 has a PREF parameter with a rank. For other cards the mark is the "pref" type, so a
// rank of 3 is written there without its number and pref_of reads it back as 1.
void with_pref(std::vector<Param>& params, int pref, bool is4) {
  if (pref <= 0) return;
  if (is4) {
    params.push_back(Param{"PREF", {std::to_string(pref)}});
    return;
  }
  // Joins an existing TYPE rather than adding a second one, so the caller must have put its types
  // in params first.
  for (auto& p : params) {
    if (p.name == "TYPE") {
      p.values.push_back("pref");
      return;
    }
  }
  params.push_back(Param{"TYPE", {"pref"}});
}

// Reverse of add_contexts. A key that is present but false counts as off.
std::vector<std::string> context_types(const std::map<std::string, bool>& contexts) {
  std::vector<std::string> out;
  auto on = [&](const char* k) {
    auto it = contexts.find(k);
    return it != contexts.end() && it->second;
  };
  if (on("work")) out.push_back("work");
  if (on("private")) out.push_back("home");
  return out;
}

std::string joined_kind(const std::vector<KindValue>& comps, std::string_view kind) {
  std::vector<std::string> vals;
  for (const auto& c : comps) {
    if (c.kind == kind) vals.push_back(c.value);
  }
  return join(vals, " ");
}

// Stored lines of entries that a change left as they were, by entry key. When
// their group is written anew they keep their bytes: a line group such as
// "item1." that ties a label to them, and parameters the card map has no
// member for.
using KeptLines = std::map<std::string, Prop, std::less<>>;

struct EntryLines {
  const char* member;
  const char* prop;
  const char* prefix;
};
// Only these groups can keep stored lines. The prefixes must equal those card_to_js gives its
// keys; nicknames and notes share "n" without clashing because kept_lines handles one group at a
// time.
constexpr EntryLines kEntryLines[] = {{"emails", "EMAIL", "e"}, {"phones", "TEL", "p"}, {"addresses", "ADR", "a"},
                                      {"links", "URL", "l"},    {"notes", "NOTE", "n"}, {"nicknames", "NICKNAME", "n"}};

// Keys follow card_to_js: the prefix and the line's place among its kind.
KeptLines kept_lines(const Component& stored, const Json& before, const Json& after, std::string_view group) {
  KeptLines out;
  for (const auto& e : kEntryLines) {
    if (e.member != group) continue;
    const json::ObjectIndex was(member(before, e.member));
    const json::ObjectIndex now(member(after, e.member));
    int n = 0;
    for (const auto& p : stored.props) {
      if (p.name != e.prop) continue;
      // Every line of the kind advances the number, kept or not. If the stored emails are e1 and
      // e2 and only e2 changed, the line of e1 is kept and e2 is written from the record.
      std::string key = std::string(e.prefix) + std::to_string(++n);
      const Json& old = was[key];
      if (!old.is_null() && json_equal(old, now[key])) out.emplace(key, p);
    }
  }
  return out;
}

// Returns true when the stored line was put back, which tells the caller to skip building a new
// one from the record.
bool add_kept(Component& c, const KeptLines& kept, const std::string& key) {
  auto it = kept.find(key);
  if (it == kept.end()) return false;
  c.add(it->second);
  return true;
}

// Adds the lines of one group to a card from which card_from_js has already removed the old ones.
// A group with nothing to say adds no line, and that is how deleting a member from the map deletes
// its lines; name is the exception, as it writes FN and N in any case.
void write_card_group(Component& c, std::string_view group, const JsCard& rec, bool is4, const KeptLines& kept) {
  if (group == "kind") {
    // An individual is the default and gets no line. Below 4.0 only a group can be expressed,
    // through the X- property, so org and location are then not written.
    if (rec.kind != "group" && rec.kind != "org" && rec.kind != "location") return;
    if (is4) {
      c.add(Prop{"", "KIND", {}, rec.kind});
    } else if (rec.kind == "group") {
      c.add(Prop{"", "X-ADDRESSBOOKSERVER-KIND", {}, "group"});
    }
  } else if (group == "name") {
    std::vector<std::string> family, given, additional, prefix, suffix;
    if (rec.name) {
      for (const auto& comp : rec.name->components) {
        // The five lists are the fields of N. Kinds that N can't tell apart share a field, so a
        // surname2 reads back as surname and a generation as credential.
        if (comp.kind == "surname" || comp.kind == "surname2") family.push_back(comp.value);
        if (comp.kind == "given") given.push_back(comp.value);
        if (comp.kind == "given2") additional.push_back(comp.value);
        if (comp.kind == "title") prefix.push_back(comp.value);
        if (comp.kind == "credential" || comp.kind == "generation") suffix.push_back(comp.value);
      }
    }
    // FN falls back step by step: the full name, then given and family names joined, then the
    // first organization, then the first email address. With given "First", surname "Last" and no
    // full name it is "First Last".
    std::string full = rec.name ? rec.name->full : std::string();
    if (full.empty()) {
      std::vector<std::string> parts = given;
      parts.insert(parts.end(), family.begin(), family.end());
      full = trim(join(parts, " "));
    }
    if (full.empty() && !rec.organizations.empty()) full = rec.organizations.begin()->second.name;
    if (full.empty() && !rec.emails.empty()) full = rec.emails.begin()->second.address;
    c.add(Prop{"", "FN", {}, escape_text(full)});
    c.add(Prop{"",
               "N",
               {},
               join_structured({join(family, " "), join(given, " "), join(additional, " "), join(prefix, " "),
                                join(suffix, " ")})});
  } else if (group == "nicknames") {
    for (const auto& [id, n] : rec.nicknames) {
      if (add_kept(c, kept, id)) continue;
      if (!n.name.empty()) c.add(Prop{"", "NICKNAME", {}, escape_text(n.name)});
    }
  } else if (group == "emails") {
    for (const auto& [id, e] : rec.emails) {
      if (add_kept(c, kept, id) || e.address.empty()) continue;
      std::vector<std::string> types = context_types(e.contexts);
      if (!is4) types.push_back("internet");
      std::vector<Param> params;
      if (!types.empty()) params.push_back(Param{"TYPE", types});
      // Runs after TYPE was added, since with_pref extends that parameter for cards that are not
      // 4.0.
      with_pref(params, e.pref, is4);
      c.add(Prop{"", "EMAIL", std::move(params), escape_text(e.address)});
    }
  } else if (group == "phones") {
    for (const auto& [id, p] : rec.phones) {
      if (add_kept(c, kept, id) || p.number.empty()) continue;
      std::vector<std::string> types = context_types(p.contexts);
      static constexpr std::pair<const char*, const char*> features[] = {{"mobile", "cell"}, {"fax", "fax"},
                                                                         {"pager", "pager"}, {"text", "text"},
                                                                         {"video", "video"}, {"voice", "voice"}};
      for (auto [f, t] : features) {
        auto it = p.features.find(f);
        if (it != p.features.end() && it->second) types.push_back(t);
      }
      std::vector<Param> params;
      if (!types.empty()) params.push_back(Param{"TYPE", types});
      with_pref(params, p.pref, is4);
      c.add(Prop{"", "TEL", std::move(params), escape_text(p.number)});
    }
  } else if (group == "addresses") {
    for (const auto& entry : rec.addresses) {
      if (add_kept(c, kept, entry.first)) continue;
      const AddressRec& a = entry.second;
      // Components of a kind outrank the flat member, even when their joined value is empty.
      auto part = [&](const char* kind, const std::string& flat) {
        bool has =
            std::any_of(a.components.begin(), a.components.end(), [&](const KindValue& k) { return k.kind == kind; });
        return has ? joined_kind(a.components, kind) : flat;
      };
      std::string street = part("name", a.street);
      std::string number = joined_kind(a.components, "number");
      // The house number has no field of its own and goes after the street: name "Main Street" and
      // number "12" give "Main Street 12", which reads back as one "name" component.
      if (!number.empty()) street = trim(street + " " + number);
      std::vector<std::string> fields = {joined_kind(a.components, "postOfficeBox"),
                                         joined_kind(a.components, "apartment"),
                                         street,
                                         part("locality", a.locality),
                                         part("region", a.region),
                                         part("postcode", a.postcode),
                                         part("country", a.country)};
      if (std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return f.empty(); })) continue;
      std::vector<Param> params;
      auto types = context_types(a.contexts);
      if (!types.empty()) params.push_back(Param{"TYPE", types});
      c.add(Prop{"", "ADR", std::move(params), join_structured(fields)});
    }
  } else if (group == "organizations") {
    if (rec.organizations.empty()) return;
    // Only the entry with the smallest key is written, as the readers take a single ORG line. Its
    // name is the first field and the units follow.
    const OrgRec& o = rec.organizations.begin()->second;
    std::vector<std::string> fields = {o.name};
    for (const auto& u : o.units) fields.push_back(u.name);
    if (std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return f.empty(); })) return;
    c.add(Prop{"", "ORG", {}, join_structured(fields)});
  } else if (group == "titles") {
    for (const auto& [id, t] : rec.titles) {
      if (!t.name.empty()) c.add(Prop{"", t.kind == "role" ? "ROLE" : "TITLE", {}, escape_text(t.name)});
    }
  } else if (group == "links") {
    for (const auto& [id, l] : rec.links) {
      if (add_kept(c, kept, id) || l.uri.empty()) continue;
      // The URI is stored without text escaping, so it has to pass check_raw_value before it may
      // enter a line.
      check_raw_value("link", l.uri);
      c.add(Prop{"", "URL", {}, l.uri});
    }
  } else if (group == "notes") {
    for (const auto& [id, n] : rec.notes) {
      if (add_kept(c, kept, id)) continue;
      if (!n.note.empty()) c.add(Prop{"", "NOTE", {}, escape_text(n.note)});
    }
  } else if (group == "anniversaries") {
    for (const auto& entry : rec.anniversaries) {
      const AnnivRec& a = entry.second;
      if (a.kind != "birth") continue;
      // JSON numbers may be fractional or huge. They are truncated as doubles and range-checked
      // below before the casts to int, because converting a double outside the int range is
      // undefined.
      auto number = [&](const char* k) -> std::optional<double> {
        const Json& v = member(a.date, k);
        if (!v.is_number()) return std::nullopt;
        return std::trunc(v.get<double>());
      };
      auto m = number("month"), d = number("day"), y = number("year");
      // Entries without a usable month and day are passed over, and the search goes on with the
      // next birth.
      if (!m || !d || *m == 0 || *d == 0 || std::fabs(*m) > 1e6 || std::fabs(*d) > 1e6) continue;
      // A missing, zero or oversized year selects the yearless form: month 4 and day 12 give
      // --0412, while with year 1985 the line is 1985-04-12 with VALUE=date.
      if (y && *y != 0 && std::fabs(*y) < 1e6) {
        c.add(Prop{
            "",
            "BDAY",
            {Param{"VALUE", {"date"}}},
            fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(*y), static_cast<int>(*m), static_cast<int>(*d))});
      } else {
        c.add(Prop{"", "BDAY", {}, fmt::format("--{:02d}{:02d}", static_cast<int>(*m), static_cast<int>(*d))});
      }
      break;
    }
  } else if (group == "keywords") {
    std::string value;
    for (const auto& [k, on] : rec.keywords) {
      if (!on) continue;
      // The separating comma is added raw while commas inside a keyword are escaped, so the two
      // can be told apart on reading.
      if (!value.empty()) value.push_back(',');
      value += escape_text(k);
    }
    if (!value.empty()) c.add(Prop{"", "CATEGORIES", {}, value});
  }
}

// The lines that bring a value into the card map, each drawn from the
// card's budget as it is read.
bool is_card_value(std::string_view name) {
  // ORG, BDAY, CATEGORIES and the pieces of N are not listed because their own code draws for
  // them; listing them would charge twice.
  static constexpr std::string_view kValues[] = {"NICKNAME", "EMAIL", "TEL", "ADR", "TITLE", "ROLE", "URL", "NOTE"};
  return std::find(std::begin(kValues), std::end(kValues), name) != std::end(kValues);
}

}  // namespace

// Reads a vCard into the map; a component of another name throws. kept_lines recomputes the keys
// assigned here from line positions, so the numbering may not change on one side alone.
Json card_to_js(const Component& card) {
  if (card.name != "VCARD") throw Error("not a VCARD");
  Json m = Json::object();
  m["@type"] = "Card";
  m["version"] = "1.0";
  std::string uid = card.text("UID");
  if (uid.rfind("urn:uuid:", 0) == 0) uid.erase(0, 9);
  m["uid"] = uid;
  std::string kind = card.text("KIND");
  if (kind.empty()) kind = card.text("X-ADDRESSBOOKSERVER-KIND");
  kind = to_lower(kind);
  m["kind"] = (kind == "group" || kind == "org" || kind == "location") ? kind : "individual";

  Json name = Json::object();
  if (std::string fn = card.text("FN"); !fn.empty()) name["full"] = fn;
  if (const Prop* n = card.prop("N")) {
    static constexpr const char* kinds[] = {"surname", "given", "given2", "title", "credential"};
    auto fields = split_structured(n->value);
    Json comps = Json::array();
    // Only the first five fields of N have a kind. A comma inside a field separates pieces, so
    // "A,B" in the second field gives two "given" components.
    for (size_t i = 0; i < fields.size() && i < 5; ++i) {
      for (const auto& piece : split(fields[i], ',')) {
        std::string v = trim(piece);
        if (v.empty()) continue;
        if (!pim::take_read_value()) break;
        comps.push_back({{"kind", kinds[i]}, {"value", v}});
      }
    }
    if (!comps.empty()) name["components"] = std::move(comps);
  }
  if (!name.empty()) m["name"] = std::move(name);

  json::ObjectBuilder nicknames, emails, phones, addresses, titles, links, notes;
  int n_nick = 0, n_email = 0, n_tel = 0, n_adr = 0, n_title = 0, n_role = 0, n_url = 0, n_note = 0;
  // An empty optional means no such line was seen yet, which is how the first ORG and BDAY win and
  // how keywords can exist yet be empty.
  std::optional<Json> organization, birthday;
  std::optional<json::ObjectBuilder> keywords;
  for (const auto& p : card.props) {
    if (is_card_value(p.name) && !pim::take_read_value()) break;
    if (p.name == "NICKNAME") {
      nicknames["n" + std::to_string(++n_nick)] = {{"name", p.text()}};
    } else if (p.name == "EMAIL") {
      std::string addr = p.text();
      if (addr.rfind("mailto:", 0) == 0) addr.erase(0, 7);
      Json e = {{"address", addr}};
      add_contexts(e, p);
      if (int pref = pref_of(p); pref > 0) e["pref"] = pref;
      emails["e" + std::to_string(++n_email)] = std::move(e);
    } else if (p.name == "TEL") {
      std::string number = p.text();
      if (number.rfind("tel:", 0) == 0) number.erase(0, 4);
      Json t = {{"number", number}};
      add_contexts(t, p);
      Json features = Json::object();
      for (const auto& type : p.param_values("TYPE")) {
        std::string l = to_lower(type);
        if (l == "cell" || l == "mobile" || l == "iphone") features["mobile"] = true;
        if (l == "fax" || l == "pager" || l == "text" || l == "video" || l == "voice") features[l] = true;
      }
      if (!features.empty()) t["features"] = std::move(features);
      if (int pref = pref_of(p); pref > 0) t["pref"] = pref;
      phones["p" + std::to_string(++n_tel)] = std::move(t);
    } else if (p.name == "ADR") {
      // Counted before the empty check, so the key stays the line's position: if the first ADR is
      // empty the second is a2, as kept_lines expects.
      ++n_adr;
      static constexpr const char* kinds[] = {"postOfficeBox", "apartment", "name",   "locality",
                                              "region",        "postcode",  "country"};
      auto fields = split_structured(p.value);
      // Short values are padded to seven fields so that the loop can index every kind; fields past
      // the seventh are not read.
      fields.resize(std::max<size_t>(fields.size(), 7));
      Json comps = Json::array();
      for (size_t i = 0; i < 7; ++i) {
        std::string v = trim(fields[i]);
        if (!v.empty()) comps.push_back({{"kind", kinds[i]}, {"value", v}});
      }
      if (comps.empty()) continue;
      Json a = {{"components", std::move(comps)}};
      add_contexts(a, p);
      addresses["a" + std::to_string(n_adr)] = std::move(a);
    } else if (p.name == "ORG") {
      if (organization || !pim::take_read_value()) continue;
      auto fields = split_structured(p.value);
      Json o = {{"name", fields[0]}};
      Json units = Json::array();
      for (size_t i = 1; i < fields.size(); ++i) {
        if (fields[i].empty()) continue;
        if (!pim::take_read_value()) break;
        units.push_back({{"name", fields[i]}});
      }
      if (!units.empty()) o["units"] = std::move(units);
      organization = std::move(o);
    } else if (p.name == "TITLE") {
      titles["t" + std::to_string(++n_title)] = {{"name", p.text()}, {"kind", "title"}};
    } else if (p.name == "ROLE") {
      titles["r" + std::to_string(++n_role)] = {{"name", p.text()}, {"kind", "role"}};
    } else if (p.name == "URL") {
      links["l" + std::to_string(++n_url)] = {{"uri", p.text()}};
    } else if (p.name == "NOTE") {
      notes["n" + std::to_string(++n_note)] = {{"note", p.text()}};
    } else if (p.name == "BDAY") {
      if (birthday || !pim::take_read_value()) continue;
      // A null marks the first BDAY as seen even if its date doesn't read, so a later BDAY is not
      // used instead. The null is filtered out at the end.
      birthday = Json();
      if (auto d = parse_partial_date(p.text())) birthday = Json{{"b1", {{"kind", "birth"}, {"date", *d}}}};
    } else if (p.name == "CATEGORIES") {
      // Created at the first CATEGORIES line, so a line without items still yields an empty
      // keywords object; write_keywords does the same.
      if (!keywords) keywords.emplace();
      for (const auto& item : split_list(p.value)) {
        if (item.empty()) continue;
        if (!pim::take_read_value()) break;
        (*keywords)[item] = true;
      }
    }
  }
  if (!nicknames.empty()) m["nicknames"] = nicknames.take();
  if (!emails.empty()) m["emails"] = emails.take();
  if (!phones.empty()) m["phones"] = phones.take();
  if (!addresses.empty()) m["addresses"] = addresses.take();
  if (organization) m["organizations"] = {{"o1", *organization}};
  if (!titles.empty()) m["titles"] = titles.take();
  if (!links.empty()) m["links"] = links.take();
  if (!notes.empty()) m["notes"] = notes.take();
  if (birthday && !birthday->is_null()) m["anniversaries"] = *birthday;
  if (keywords) m["keywords"] = keywords->take();
  return m;
}

namespace {

// The card map's text, member by member: the same bytes json::dump gives for
// card_to_js, without building the tree.
class CardText {
 public:
  explicit CardText(json::TextOut& out) : out_(out) {}

  // Writes the comma first, so it may only be called once some member stands before it in the same
  // object. This is why the first member of an entry is written by hand.
  void member(std::string_view key) {
    out_.put(',');
    json::append_quoted(out_, key);
    out_.put(':');
  }
  void string(std::string_view key, std::string_view value) {
    member(key);
    json::append_quoted(out_, value);
  }
  void number(std::string_view key, int value) {
    member(key);
    out_.put(std::to_string(value));
  }
  // A set of keys each true, in the order first seen.
  void flags(std::string_view key, const std::vector<std::string_view>& keys) {
    if (keys.empty()) return;
    member(key);
    char sep = '{';
    for (auto k : keys) {
      out_.put(sep);
      sep = ',';
      json::append_quoted(out_, k);
      out_.put(":true");
    }
    out_.put('}');
  }
  // Same mapping as add_contexts. The views in keys point at literals, not at the lower-cased
  // copy, which dies with each loop pass.
  void contexts(const Prop& p) {
    std::vector<std::string_view> keys;
    for (const auto& t : p.param_values("TYPE")) {
      std::string l = to_lower(t);
      if (l == "home") add_once(keys, "private");
      if (l == "work") add_once(keys, "work");
    }
    flags("contexts", keys);
  }

  // A member object of entries, opened at its first entry.
  class Entries {
   public:
    Entries(CardText& card, std::string_view key) : card_(card), key_(key) {}
    // Closes the group only if an entry was opened, so a group without entries leaves no trace in
    // the text. The object must go out of scope before the next member is written.
    ~Entries() {
      if (open_) card_.out_.put('}');
    }
    Entries(const Entries&) = delete;
    Entries& operator=(const Entries&) = delete;
    // The entry's key and the opening brace of its object.
    void open(std::string_view key) {
      if (!open_) {
        card_.member(key_);
        card_.out_.put('{');
        open_ = true;
      } else {
        card_.out_.put(',');
      }
      // The caller writes the entry's first member without a comma and adds the closing brace
      // itself.
      json::append_quoted(card_.out_, key);
      card_.out_.put(":{");
    }
    void open(const char* prefix, int n) { open(prefix + std::to_string(n)); }

   private:
    CardText& card_;
    std::string_view key_;
    bool open_ = false;
  };

  json::TextOut& out() { return out_; }

  static void add_once(std::vector<std::string_view>& keys, std::string_view k) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }

 private:
  json::TextOut& out_;
};

void write_name(CardText& w, const Component& card) {
  json::TextOut& out = w.out();
  // The member is written on trial: if neither FN nor a piece of N turns up, the text is cut back
  // to this point and no name member remains.
  const std::size_t start = out.size();
  w.member("name");
  out.put('{');
  bool empty = true;
  if (std::string fn = card.text("FN"); !fn.empty()) {
    out.put("\"full\":");
    json::append_quoted(out, fn);
    empty = false;
  }
  if (const Prop* n = card.prop("N")) {
    static constexpr const char* kinds[] = {"surname", "given", "given2", "title", "credential"};
    auto fields = split_structured(n->value);
    // sep also records progress: '[' means no component yet, ',' means the array is open and must
    // be closed.
    char sep = '[';
    for (size_t i = 0; i < fields.size() && i < 5; ++i) {
      for (const auto& piece : split(fields[i], ',')) {
        std::string v = trim(piece);
        if (v.empty()) continue;
        if (!pim::take_read_value()) break;
        if (sep == '[') {
          if (!empty) out.put(',');
          out.put("\"components\":");
        }
        out.put(sep);
        sep = ',';
        out.put("{\"kind\":\"");
        out.put(kinds[i]);
        out.put("\",\"value\":");
        json::append_quoted(out, v);
        out.put('}');
      }
    }
    if (sep == ',') {
      out.put(']');
      empty = false;
    }
  }
  if (empty) {
    out.truncate(start);
  } else {
    out.put('}');
  }
}

// Streaming twin of the EMAIL branch in card_to_js; prefix, numbering and order of members have to
// match it.
void write_emails(CardText& w, const Component& card) {
  CardText::Entries entries(w, "emails");
  int n = 0;
  for (const auto& p : card.props) {
    if (p.name != "EMAIL") continue;
    if (!pim::take_read_value()) break;
    std::string addr = p.text();
    if (addr.rfind("mailto:", 0) == 0) addr.erase(0, 7);
    entries.open("e", ++n);
    w.out().put("\"address\":");
    json::append_quoted(w.out(), addr);
    w.contexts(p);
    if (int pref = pref_of(p); pref > 0) w.number("pref", pref);
    w.out().put('}');
  }
}

void write_phones(CardText& w, const Component& card) {
  CardText::Entries entries(w, "phones");
  int n = 0;
  for (const auto& p : card.props) {
    if (p.name != "TEL") continue;
    if (!pim::take_read_value()) break;
    std::string number = p.text();
    if (number.rfind("tel:", 0) == 0) number.erase(0, 4);
    entries.open("p", ++n);
    w.out().put("\"number\":");
    json::append_quoted(w.out(), number);
    w.contexts(p);
    std::vector<std::string_view> features;
    for (const auto& type : p.param_values("TYPE")) {
      std::string l = to_lower(type);
      if (l == "cell" || l == "mobile" || l == "iphone") CardText::add_once(features, "mobile");
      for (std::string_view f : {"fax", "pager", "text", "video", "voice"}) {
        // f is stored rather than l, since the list holds views and l ends with this pass.
        if (l == f) CardText::add_once(features, f);
      }
    }
    w.flags("features", features);
    if (int pref = pref_of(p); pref > 0) w.number("pref", pref);
    w.out().put('}');
  }
}

void write_addresses(CardText& w, const Component& card) {
  static constexpr const char* kinds[] = {"postOfficeBox", "apartment", "name",   "locality",
                                          "region",        "postcode",  "country"};
  CardText::Entries entries(w, "addresses");
  int n = 0;
  for (const auto& p : card.props) {
    if (p.name != "ADR") continue;
    if (!pim::take_read_value()) break;
    // Advances for empty addresses too, as in card_to_js, although those open no entry.
    ++n;
    auto fields = split_structured(p.value);
    fields.resize(std::max<size_t>(fields.size(), 7));
    bool any = false;
    for (size_t i = 0; i < 7; ++i) {
      fields[i] = trim(fields[i]);
      any = any || !fields[i].empty();
    }
    if (!any) continue;
    entries.open("a", n);
    char sep = '[';
    w.out().put("\"components\":");
    for (size_t i = 0; i < 7; ++i) {
      if (fields[i].empty()) continue;
      w.out().put(sep);
      sep = ',';
      w.out().put("{\"kind\":\"");
      w.out().put(kinds[i]);
      w.out().put("\",\"value\":");
      json::append_quoted(w.out(), fields[i]);
      w.out().put('}');
    }
    w.out().put(']');
    w.contexts(p);
    w.out().put('}');
  }
}

void write_organization(CardText& w, const Component& card) {
  const Prop* org = card.prop("ORG");
  if (org == nullptr || !pim::take_read_value()) return;
  auto fields = split_structured(org->value);
  CardText::Entries entries(w, "organizations");
  entries.open("o1");
  w.out().put("\"name\":");
  json::append_quoted(w.out(), fields[0]);
  char sep = '[';
  for (size_t i = 1; i < fields.size(); ++i) {
    if (fields[i].empty()) continue;
    if (!pim::take_read_value()) break;
    // The units array is opened by its first non-empty unit, so an organization without units has
    // no such member.
    if (sep == '[') w.out().put(",\"units\":");
    w.out().put(sep);
    sep = ',';
    w.out().put("{\"name\":");
    json::append_quoted(w.out(), fields[i]);
    w.out().put('}');
  }
  if (sep == ',') w.out().put(']');
  w.out().put('}');
}

void write_titles(CardText& w, const Component& card) {
  CardText::Entries entries(w, "titles");
  int titles = 0, roles = 0;
  for (const auto& p : card.props) {
    const bool title = p.name == "TITLE";
    if (!title && p.name != "ROLE") continue;
    if (!pim::take_read_value()) break;
    // Titles and roles share one object but count apart, giving keys such as t1, t2 and r1.
    entries.open(title ? "t" : "r", title ? ++titles : ++roles);
    w.out().put("\"name\":");
    json::append_quoted(w.out(), p.text());
    w.out().put(title ? ",\"kind\":\"title\"}" : ",\"kind\":\"role\"}");
  }
}

// Entries of one text member each: NICKNAME, URL, NOTE.
void write_texts(CardText& w, const Component& card, std::string_view prop, std::string_view group, const char* prefix,
                 std::string_view key) {
  CardText::Entries entries(w, group);
  int n = 0;
  for (const auto& p : card.props) {
    if (p.name != prop) continue;
    if (!pim::take_read_value()) break;
    entries.open(prefix, ++n);
    json::append_quoted(w.out(), key);
    w.out().put(':');
    json::append_quoted(w.out(), p.text());
    w.out().put('}');
  }
}

void write_birthday(CardText& w, const Component& card) {
  const Prop* bday = card.prop("BDAY");
  if (bday == nullptr || !pim::take_read_value()) return;
  auto d = partial_date(bday->text());
  // An unreadable date ends the work here; a second BDAY is not tried, which matches the null
  // marker in card_to_js.
  if (!d) return;
  CardText::Entries entries(w, "anniversaries");
  entries.open("b1");
  w.out().put("\"kind\":\"birth\",\"date\":{\"@type\":\"PartialDate\"");
  if (d->year) w.number("year", *d->year);
  w.number("month", d->month);
  w.number("day", d->day);
  w.out().put("}}");
}

void write_keywords(CardText& w, const Component& card) {
  bool any = false;
  std::vector<std::string> items;
  std::unordered_set<std::string> seen;
  for (const auto& p : card.props) {
    if (p.name != "CATEGORIES") continue;
    // Set by the line itself, not by its items, so that an empty CATEGORIES gives an empty object.
    any = true;
    for (auto& item : split_list(p.value)) {
      if (item.empty()) continue;
      if (!pim::take_read_value()) break;
      // The set takes a copy and the item is then moved into the ordered list, so a repeated
      // keyword appears once, at its first place. Repeats still draw from the budget.
      if (seen.insert(item).second) items.push_back(std::move(item));
    }
  }
  if (!any) return;
  w.member("keywords");
  char sep = '{';
  for (const auto& item : items) {
    w.out().put(sep);
    sep = ',';
    json::append_quoted(w.out(), item);
    w.out().put(":true");
  }
  w.out().put(sep == '{' ? "{}" : "}");
}

}  // namespace

// Writes the members without the surrounding braces, which the caller has to supply. The name
// check comes before any output, so its throw leaves out unchanged. The calls below follow the
// order in which card_to_js sets its members.
void write_card_members(json::TextOut& out, const Component& card) {
  if (card.name != "VCARD") throw Error("not a VCARD");
  CardText w(out);
  out.put("\"@type\":\"Card\",\"version\":\"1.0\"");
  std::string uid = card.text("UID");
  if (uid.rfind("urn:uuid:", 0) == 0) uid.erase(0, 9);
  w.string("uid", uid);
  std::string kind = card.text("KIND");
  if (kind.empty()) kind = card.text("X-ADDRESSBOOKSERVER-KIND");
  kind = to_lower(kind);
  w.string("kind", (kind == "group" || kind == "org" || kind == "location") ? kind : "individual");
  write_name(w, card);
  write_texts(w, card, "NICKNAME", "nicknames", "n", "name");
  write_emails(w, card);
  write_phones(w, card);
  write_addresses(w, card);
  write_organization(w, card);
  write_titles(w, card);
  write_texts(w, card, "URL", "links", "l", "uri");
  write_texts(w, card, "NOTE", "notes", "n", "note");
  write_birthday(w, card);
  write_keywords(w, card);
}

// Builds the vCard for a map, either new or on top of existing, which is cloned and left as it
// was. Lines outside the compared groups come over from the clone. JSON that does not fit the
// record is reported as an invalid contact.
Component card_from_js(const Json& card, const Component* existing) {
  JsCard rec;
  try {
    rec = json::from_json<JsCard>(card);
  } catch (const Error& e) {
    throw wrapf(e, "invalid contact: {}", e);
  }
  Component c;
  std::optional<Json> before;
  if (existing) {
    before = card_to_js(*existing);
    c = existing->clone();
  } else {
    c = Component("VCARD");
    // New cards are 3.0; an existing card keeps its version, which then decides the form of types,
    // preference and kind.
    c.add(Prop{"", "VERSION", {}, "3.0"});
    c.add(Prop{"", "PRODID", {}, escape_text(kCardProdId)});
  }
  bool is4 = trim(c.text("VERSION")) == "4.0";
  std::string uid = rec.uid;
  // The uid comes from the map, else from the stored card, else a new one is made. A stored UID
  // line is not replaced, even when the map names another uid.
  if (uid.empty() && before && member(*before, "uid").is_string()) uid = member(*before, "uid").get<std::string>();
  if (uid.empty()) uid = new_uid();
  if (!existing || !c.prop("UID")) c.set("UID", escape_text(uid));

  for (const auto& g : card_groups()) {
    std::string_view group = g.member;
    // Without a stored card each group counts as changed. Otherwise the comparison is between what
    // the stored card shows and what the map holds, so a shown member missing from the new map
    // counts as a change and its lines go.
    bool changed = !before || !json_equal(member(*before, g.member), member(card, g.member));
    // Forces FN and N to be written when the stored card lacks FN, which vCard requires.
    if (group == "name" && !c.prop("FN")) changed = true;
    if (!changed) continue;
    // Collected from existing, not from c, whose lines are being removed and added again as the
    // loop goes on.
    const KeptLines kept = existing ? kept_lines(*existing, *before, card, group) : KeptLines{};
    std::erase_if(c.props,
                  [&](const Prop& p) { return std::find(g.props.begin(), g.props.end(), p.name) != g.props.end(); });
    write_card_group(c, group, rec, is4, kept);
  }
  // Stamped on every call, even when no group changed.
  c.set("REV", format_basic_date_time(Instant::now().unix_seconds()) + "Z");
  return c;
}

}  // namespace corvane::ical

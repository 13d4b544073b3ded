/*
 * Translates between Microsoft Graph JSON and the shared Vacation and Rule records and writes
 * changes back. Reads go through read_ and changes through write_, the latter inside change(),
 * which turns a permission failure into ErrSettingsDenied. Both setters check their input before
 * the first write and compare it with what the mailbox holds: set_vacation to keep a formatted
 * message and the stored audience, set_rules to leave matching rules alone. A rule that to_rule
 * cannot express stays foreign, and if it is kept, set_rules changes only its position and enabled
 * flag.
 */
#include "backends/exchange/settings.h"

#include <algorithm>
#include <map>
#include <set>

#include "backends/exchange/graph_json.h"
#include "base/json.h"
#include "base/markup.h"
#include "base/text.h"
#include "ical/timezones.h"
#include "mail/mime_parse.h"
#include "oauth/oauth.h"
#include "pim/recurrence.h"

namespace corvane::exchange {

const Error ErrSettingsDenied = Error::known(
    "automatic replies and rules cannot be changed: sign in with Microsoft again (account settings) to grant the "
    "permission, or ask your administrator",
    ErrorCode::permission_denied);

namespace settings_detail {

// Also serves as the yardstick for whether a text still matches stored HTML, see keep_formatting
// and set_vacation.
std::string reply_text(std::string_view html) {
  if (trim_view(html).empty()) return {};
  return trim(mail::html_to_text(html));
}

// A blank line starts a new paragraph and a single newline becomes <br>: "a\n\nb\nc" gives
// <p>a</p>, a newline and <p>b<br>c</p> inside the html and body tags. Blank text gives an empty
// string, not an empty page.
std::string text_to_html(std::string_view text) {
  std::string t;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops the \r of each \r\n pair so that the search for "\n\n" below also finds Windows blank
    // lines. A lone \r stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    t.push_back(text[i]);
  }
  t = trim(t);
  if (t.empty()) return {};
  std::string out = "<html><body>";
  size_t start = 0;
  bool first = true;
  // The text is trimmed and not empty, so the last paragraph ends the loop through the break. With
  // three newlines in a row the third opens the next paragraph: "a\n\n\nb" gives <p>a</p> and
  // <p><br>b</p>.
  while (start <= t.size()) {
    size_t end = t.find("\n\n", start);
    std::string_view para =
        std::string_view(t).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!first) out += "\n";
    first = false;
    out += "<p>";
    std::vector<std::string> lines = split(para, '\n');
    // Escaping comes before the join, otherwise the <br> tags would be escaped too.
    for (auto& line : lines) line = escape_markup(line);
    out += join(lines, "<br>");
    out += "</p>";
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out + "</body></html>";
}

namespace {

// Rule field and Graph condition name, read by to_rule in one direction and by from_rule in the
// other.
const std::pair<const char*, const char*> kConditions[] = {
    {"from", "senderContains"}, {"to", "recipientContains"}, {"subject", "subjectContains"}, {"body", "bodyContains"}};

// The members that say something: not empty, false or null, and no annotations.
std::vector<std::pair<std::string, Json>> effective(const Json* map) {
  std::vector<std::pair<std::string, Json>> out;
  if (map == nullptr || !map->is_object()) return out;
  for (auto it = map->begin(); it != map->end(); ++it) {
    const Json& v = it.value();
    if (it.key().starts_with("@")) continue;
    // Numbers count as content, even zero. The result's size matters: to_rule accepts exactly one
    // condition and one action, so {"senderContains":["x"],"isAutomaticReply":false} has to come
    // out as one entry.
    if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_string() && v.get<std::string>().empty()) ||
        (v.is_array() && v.empty()) || (v.is_object() && v.empty())) {
      continue;
    }
    out.emplace_back(it.key(), v);
  }
  return out;
}

}  // namespace

// Starts out foreign and loses that mark only at the end, once both the condition and the action
// were understood. Id, name, enabled, read-only and stop are filled in for foreign rules as well.
pim::Rule to_rule(const Json& g) {
  pim::Rule r;
  r.id = str(g, "id");
  r.name = str(g, "displayName");
  r.enabled = boolean(g, "isEnabled");
  r.read_only = boolean(g, "isReadOnly");
  r.foreign = true;
  auto conds = effective(member(g, "conditions"));
  auto acts = effective(member(g, "actions"));
  auto excs = effective(member(g, "exceptions"));
  // Stop is a flag of its own in Rule, so it is taken out before the actions are counted. A move
  // with stopProcessingRules then still counts as one action, while stopProcessingRules alone
  // leaves none and the rule stays foreign.
  for (auto it = acts.begin(); it != acts.end(); ++it) {
    if (iequals(it->first, "stopProcessingRules")) {
      r.stop = it->second.is_boolean() && it->second.get<bool>();
      acts.erase(it);
      break;
    }
  }
  if (r.read_only || !excs.empty() || conds.size() != 1 || acts.size() != 1) return r;
  for (const auto& [field, graph] : kConditions) {
    const Json& v = conds[0].second;
    // A list of several texts, such as ["a","b"], does not fit the single value, so the field
    // stays empty and the rule foreign.
    if (iequals(conds[0].first, graph) && v.is_array() && v.size() == 1 && v[0].is_string()) {
      r.field = field;
      r.value = v[0].get<std::string>();
    }
  }
  if (r.field.empty()) return r;
  const std::string& name = acts[0].first;
  const Json& v = acts[0].second;
  // Presence is enough for the switch-like actions, since effective() has already dropped those
  // set to false.
  if (iequals(name, "delete")) {
    r.action = "delete";
  } else if (iequals(name, "forwardTo") && v.is_array() && v.size() == 1) {
    // A forward to several recipients does not get here and matches no later branch, so it ends up
    // foreign.
    const Json* e = member(v[0], "emailAddress");
    std::string address = e != nullptr ? str(*e, "address") : std::string();
    if (!address.empty()) {
      r.action = "forward";
      r.target = address;
    }
  } else if (iequals(name, "markAsRead")) {
    r.action = "read";
  } else if (iequals(name, "moveToFolder") && v.is_string() && !v.get<std::string>().empty()) {
    r.action = "move";
    r.target = v.get<std::string>();
  } else if (iequals(name, "permanentDelete")) {
    r.action = "discard";
  }
  if (!r.action.empty()) {
    r.foreign = false;
  } else {
    // The condition was read but the action was not; clearing both keeps a foreign rule from
    // looking half editable.
    r.field.clear();
    r.value.clear();
    r.target.clear();
  }
  return r;
}

// The reverse of to_rule for rules that are not foreign. Anything that cannot be expressed throws
// ErrInvalidInput, which set_rules relies on to refuse a list before it sends a request.
Json from_rule(const pim::Rule& r) {
  const char* cond = nullptr;
  for (const auto& [field, graph] : kConditions) {
    if (r.field == field) cond = graph;
  }
  if (cond == nullptr)
    throw wrapf(pim::ErrInvalidInput, "{}: unknown rule condition {}", pim::ErrInvalidInput, quote(r.field));
  std::string value = trim(r.value);
  if (value.empty())
    throw wrapf(pim::ErrInvalidInput, "{}: rule {} has no text to look for", pim::ErrInvalidInput, quote(r.name));
  Json actions = Json::object();
  actions["stopProcessingRules"] = r.stop;
  if (r.action == "move") {
    if (r.target.empty())
      throw wrapf(pim::ErrInvalidInput, "{}: rule {} has no folder", pim::ErrInvalidInput, quote(r.name));
    actions["moveToFolder"] = r.target;
  } else if (r.action == "read") {
    actions["markAsRead"] = true;
  } else if (r.action == "delete") {
    actions["delete"] = true;
  } else if (r.action == "discard") {
    actions["permanentDelete"] = true;
  } else if (r.action == "forward") {
    std::string to = trim(r.target);
    // Only the presence of an @ is checked; the rest of the address is left to the server.
    if (to.find('@') == std::string::npos) {
      throw wrapf(pim::ErrInvalidInput, "{}: rule {} has no forwarding address", pim::ErrInvalidInput, quote(r.name));
    }
    actions["forwardTo"] = Json::array({Json{{"emailAddress", Json{{"address", to}}}}});
  } else {
    throw wrapf(pim::ErrInvalidInput, "{}: rule action {} is not supported by Microsoft 365", pim::ErrInvalidInput,
                quote(r.action));
  }
  std::string name = trim(r.name);
  Json g = Json::object();
  // A rule without a name is shown under the text it looks for, for example "boss".
  g["displayName"] = name.empty() ? value : name;
  // A placeholder: set_rules puts the rule's position here before sending.
  g["sequence"] = 0;
  g["isEnabled"] = r.enabled;
  g["conditions"] = Json{{cond, Json::array({value})}};
  g["actions"] = actions;
  return g;
}

}  // namespace settings_detail

namespace {

using settings_detail::reply_text;
using settings_detail::text_to_html;

// An expired sign-in, Graph's access-denied error and a plain 403 all count as a missing
// permission. The original error's text follows in brackets.
std::optional<Error> denied_of(const Error& e) {
  if (is(e, oauth::ErrSignInExpired) || is(e, msgraph::ErrGraphAccessDenied) || msgraph::has_status(e, 403)) {
    return Error::wrap(fmt::format("{} ({})", ErrSettingsDenied, e), ErrSettingsDenied);
  }
  return std::nullopt;
}

// Runs a change; a permission failure becomes ErrSettingsDenied.
template <class F>
void change(F fn) {
  try {
    fn();
  } catch (const Error& e) {
    if (auto d = denied_of(e)) throw *d;
    throw;
  }
}

// The instant of a Graph date-time with its zone; nothing when it does not read.
std::optional<Instant> instant_of(const Json* dt) {
  if (dt == nullptr || !dt->is_object()) return std::nullopt;
  std::string text = str(*dt, "dateTime");
  if (text.empty()) return std::nullopt;
  std::string zone_name = str(*dt, "timeZone");
  pim::Zone zone = nullptr;
  // A missing zone name or UTC leaves the zone null. A name that does not resolve yields nothing,
  // since reading the time in another zone would shift it.
  if (!zone_name.empty() && !iequals(zone_name, "UTC")) {
    zone = ical::load_zone(ical::resolve_tzid(zone_name));
    if (zone == nullptr) return std::nullopt;
  }
  try {
    return pim::parse_local(text, zone);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> utc_string(const Json* dt) {
  auto t = instant_of(dt);
  if (!t) return std::nullopt;
  // Going through whole seconds drops the fraction: 17:30:00.5 becomes 17:30:00Z.
  return Instant::from_unix(t->unix_seconds()).rfc3339();
}

// Missing or blank text gives the zero Instant, which set_vacation takes as "no date". Text that
// does not parse throws.
Instant parse_utc(const std::optional<std::string>& text) {
  if (!text || trim(*text).empty()) return Instant();
  std::string t = trim(*text);
  auto v = Instant::parse_rfc3339(t);
  if (!v) throw wrapf(pim::ErrInvalidInput, "{}: invalid time {}", pim::ErrInvalidInput, quote(*text));
  return v->in_utc();
}

// "2024-05-01T10:00:00.5" as Graph takes a UTC date-time.
std::string graph_utc(const Instant& t) {
  std::string s = t.in_utc().rfc3339();
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  if (auto dot = s.find('.'); dot != std::string::npos) {
    // Keeps the dot and at most seven digits, then strips trailing zeros: ".123456789" becomes
    // ".1234567" and ".500" becomes ".5".
    s = s.substr(0, std::min(s.size(), dot + 8));
    while (s.back() == '0') s.pop_back();
    // The dot itself stops the loop above, and it is last only when the fraction was all zeros.
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

// If the stored HTML reads the same as the text, the HTML is returned untouched. Saving a styled
// reply without editing it therefore does not flatten it to plain paragraphs.
std::string keep_formatting(const std::string& current_html, const std::string& text) {
  if (!current_html.empty() && reply_text(current_html) == trim(text)) return current_html;
  return text_to_html(text);
}

// Leaves out position and the enabled flag, which set_rules patches without replacing the rule.
// Text and target are compared without regard to case. A rule that is foreign in the mailbox never
// matches.
bool same_content(const Json& current, const pim::Rule& want) {
  pim::Rule r = settings_detail::to_rule(current);
  return !r.foreign && r.name == trim(want.name) && r.field == want.field &&
         unicode_lower(r.value) == unicode_lower(trim(want.value)) && r.action == want.action &&
         unicode_lower(r.target) == unicode_lower(trim(want.target)) && r.stop == want.stop;
}

}  // namespace

SettingsService::SettingsService(std::shared_ptr<msgraph::Client> read, std::shared_ptr<msgraph::Client> write,
                                 std::string root)
    : read_(std::move(read)), write_(std::move(write)), root_(std::move(root)) {}

Json SettingsService::auto_replies(const Context& ctx) {
  Json out;
  read_->call(ctx, "GET", root_ + "/mailboxSettings/automaticRepliesSetting", nullptr, &out);
  return out;
}

pim::Vacation SettingsService::vacation(const Context& ctx) {
  Json s = auto_replies(ctx);
  pim::Vacation v;
  std::string status = str(s, "status");
  v.is_enabled = status == "alwaysEnabled" || status == "scheduled";
  v.external_audience = str(s, "externalAudience");
  if (v.external_audience.empty()) v.external_audience = "none";
  // Dates stored under another status are ignored. One that cannot be read is left unset and does
  // not fail the call.
  if (status == "scheduled") {
    v.from_date = utc_string(member(s, "scheduledStartDateTime"));
    v.to_date = utc_string(member(s, "scheduledEndDateTime"));
  }
  std::string internal = str(s, "internalReplyMessage");
  v.text_body = reply_text(internal);
  if (!internal.empty()) v.html_body = internal;
  v.external_text_body = reply_text(str(s, "externalReplyMessage"));
  return v;
}

// The current setting is fetched first because the audience falls back to it and its messages may
// be kept. Every check comes before the single PATCH.
void SettingsService::set_vacation(const Context& ctx, const pim::Vacation& v) {
  Json cur = auto_replies(ctx);
  std::string audience = v.external_audience;
  if (audience.empty()) audience = str(cur, "externalAudience");
  if (audience.empty()) audience = "none";
  if (audience != "none" && audience != "contactsOnly" && audience != "all") {
    throw wrapf(pim::ErrInvalidInput, "{}: unknown external audience {}", pim::ErrInvalidInput,
                quote(v.external_audience));
  }
  std::string status = "disabled";
  // Dates are checked even when the reply is switched off, so a bad one is refused either way.
  Instant from = parse_utc(v.from_date);
  Instant to = parse_utc(v.to_date);
  Json setting = Json::object();
  setting["status"] = "";
  setting["externalAudience"] = audience;
  if (!from.is_zero() || !to.is_zero()) {
    if (from.is_zero() || to.is_zero()) {
      throw wrapf(pim::ErrInvalidInput,
                  "{}: Microsoft 365 needs both a start and an end for a scheduled automatic reply",
                  pim::ErrInvalidInput);
    }
    if (!(to > from)) {
      throw wrapf(pim::ErrInvalidInput, "{}: the automatic reply must end after it starts", pim::ErrInvalidInput);
    }
    // When switched off, the dates are still sent but the status stays "disabled".
    if (v.is_enabled) status = "scheduled";
    setting["scheduledStartDateTime"] = Json{{"dateTime", graph_utc(from)}, {"timeZone", "UTC"}};
    setting["scheduledEndDateTime"] = Json{{"dateTime", graph_utc(to)}, {"timeZone", "UTC"}};
  } else if (v.is_enabled) {
    status = "alwaysEnabled";
  }
  setting["status"] = status;
  std::string internal;
  // HTML wins only while it agrees with the plain text. If both are given and differ, the text is
  // used.
  if (v.html_body && !v.html_body->empty() && (!v.text_body || reply_text(*v.html_body) == *v.text_body)) {
    internal = *v.html_body;
  } else if (v.text_body) {
    internal = keep_formatting(str(cur, "internalReplyMessage"), *v.text_body);
  }
  // Without a text for outside senders they get the internal message; an empty text is a value of
  // its own and does not fall back.
  std::string external =
      v.external_text_body ? keep_formatting(str(cur, "externalReplyMessage"), *v.external_text_body) : internal;
  setting["internalReplyMessage"] = internal;
  setting["externalReplyMessage"] = external;
  Json req = {{"automaticRepliesSetting", setting}};
  change([&] { write_->call(ctx, "PATCH", root_ + "/mailboxSettings", &req, nullptr); });
}

// These names must stay in step with the action branches of from_rule.
std::vector<std::string> SettingsService::rule_actions() { return {"move", "read", "delete", "forward", "discard"}; }

std::string SettingsService::rules_path() const { return root_ + "/mailFolders/inbox/messageRules"; }

std::vector<Json> SettingsService::graph_rules(const Context& ctx) { return read_->get_all(ctx, rules_path()); }

std::vector<pim::Rule> SettingsService::rules(const Context& ctx) {
  std::vector<Json> list = graph_rules(ctx);
  // List order stands for sequence order, and the stable sort keeps rules with equal numbers as
  // the server sent them.
  std::stable_sort(list.begin(), list.end(),
                   [](const Json& a, const Json& b) { return integer(a, "sequence") < integer(b, "sequence"); });
  std::vector<pim::Rule> out;
  for (const Json& g : list) out.push_back(settings_detail::to_rule(g));
  return out;
}

// Takes the complete list: a rule in the mailbox whose id is not in it is deleted, and the index
// plus one becomes the sequence.
void SettingsService::set_rules(const Context& ctx, const std::vector<pim::Rule>& wanted) {
  // Converted up front so that one invalid rule throws before anything is read or changed. Slots
  // of foreign rules stay empty.
  std::vector<std::optional<Json>> converted(wanted.size());
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (!wanted[i].foreign) converted[i] = settings_detail::from_rule(wanted[i]);
  }
  std::vector<Json> current = graph_rules(ctx);
  std::map<std::string, const Json*> by_id;
  // The map points into current, which must not be modified while it is in use.
  for (const Json& g : current) by_id[str(g, "id")] = &g;
  std::set<std::string> wanted_ids;
  for (const auto& r : wanted) {
    if (!r.id.empty()) wanted_ids.insert(r.id);
  }
  for (const Json& g : current) {
    std::string id = str(g, "id");
    if (wanted_ids.count(id)) continue;
    change([&] { write_->call(ctx, "DELETE", rules_path() + "/" + msgraph::seg(id), nullptr, nullptr); });
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    const pim::Rule& r = wanted[i];
    const std::int64_t p = static_cast<std::int64_t>(i) + 1;
    auto cur = r.id.empty() ? by_id.end() : by_id.find(r.id);
    bool present = cur != by_id.end();
    // A foreign rule carries no content to create it from, so it is skipped once the mailbox no
    // longer has it. An ordinary rule in that position is created anew.
    if (r.foreign && !present) continue;
    if (r.foreign || (present && same_content(*cur->second, r))) {
      // Sends only what differs: moving a rule from third to first place sends {"sequence":1}, and
      // an unchanged rule sends nothing.
      Json patch = Json::object();
      if (integer(*cur->second, "sequence") != p) patch["sequence"] = p;
      if (boolean(*cur->second, "isEnabled") != r.enabled) patch["isEnabled"] = r.enabled;
      if (!patch.empty()) {
        change([&] { write_->call(ctx, "PATCH", rules_path() + "/" + msgraph::seg(r.id), &patch, nullptr); });
      }
      continue;
    }
    // The new rule goes in before the old one is removed, so that a refused
    // creation loses no rule.
    Json rule = *converted[i];
    rule["sequence"] = p;
    change([&] { write_->call(ctx, "POST", rules_path(), &rule, nullptr); });
    if (present) {
      change([&] { write_->call(ctx, "DELETE", rules_path() + "/" + msgraph::seg(r.id), nullptr, nullptr); });
    }
  }
}

}  // namespace corvane::exchange

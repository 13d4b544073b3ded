/*
 * Answers a set of Microsoft Graph requests from records held in memory. The constructor registers
 * one route with the fake; route() splits the target into path and parameters, takes the state's
 * mutex and compares path and method in turn, giving nullopt when nothing matches. Tests seed and
 * read the same state through the public methods, which take the same mutex, so a test may change
 * records while requests are being served. Records are kept as ordered JSON and mostly passed
 * through as given, so fields this code does not know survive the round trip.
 */
#include "support/ms_fake_settings.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include "base/text.h"

namespace corvane::testing {

using J = nlohmann::ordered_json;

namespace {

// Undoes URL encoding: "a%20b+c" becomes "a b c". A percent sign with fewer than two characters
// after it is copied as it stands; one followed by a non-hex character makes std::stoi throw.
std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct SettingsTarget {
  std::string path;
  std::map<std::string, std::string> params;
};

// Splits at the separators before decoding, so an encoded "%26" or "%3D" inside a value does not
// break the pair apart. "/users?$search=%22mail%3Aann%22&$top=5" gives the path "/users", $search
// as "mail:ann" with its quotes, and $top as "5". A repeated name keeps its last value.
SettingsTarget parse_settings_target(const std::string& target) {
  SettingsTarget t;
  size_t q = target.find('?');
  t.path = decode(target.substr(0, q));
  if (q == std::string::npos) return t;
  std::string rest = target.substr(q + 1);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t amp = rest.find('&', start);
    std::string pair = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    // A doubled or trailing "&" yields an empty pair, which is skipped; a name without "=" is kept
    // with an empty value.
    if (!pair.empty())
      t.params[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return t;
}

MsFake::Reply err(int status, const std::string& code, const std::string& msg) {
  return {status, J{{"error", J{{"code", code}, {"message", msg}}}}.dump()};
}

// The words of a Graph $search value: "displayName:x" OR "mail:x", or "x".
std::string search_term(std::string v) {
  // Only the first clause is read, up to its closing quote: "displayName:Ann" OR "mail:Ann" gives
  // "ann". This relies on the clauses all carrying the same words.
  auto colon = v.find(':');
  if (colon != std::string::npos) {
    auto end = v.find('"', colon);
    return to_lower(v.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1));
  }
  v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
  return to_lower(v);
}

}  // namespace

struct MsFakeSettings::State {
  std::mutex mu;
  J replies;
  std::vector<J> rules;
  std::vector<J> people, users, groups, contacts;
  std::vector<std::string> meetings;
  std::optional<std::string> join_url = std::string("https://teams.example.com/l/meetup-join/1");
  // One counter serves rules and meetings, so a rule "rule-1" may be followed by "meeting-2".
  // reset() leaves it alone, so generated ids do not start again.
  int next = 1;

  // Takes no lock itself: the public reset() already holds mu, and a std::mutex must not be locked
  // twice by one thread.
  void reset() {
    replies = J{{"status", "disabled"},
                {"externalAudience", "all"},
                {"internalReplyMessage", ""},
                {"externalReplyMessage", ""},
                {"scheduledStartDateTime", J{{"dateTime", "2024-01-01T00:00:00.0000000"}, {"timeZone", "UTC"}}},
                {"scheduledEndDateTime", J{{"dateTime", "2024-01-02T00:00:00.0000000"}, {"timeZone", "UTC"}}}};
    rules.clear();
    people.clear();
    users.clear();
    groups.clear();
    contacts.clear();
    meetings.clear();
    join_url = "https://teams.example.com/l/meetup-join/1";
  }

  std::optional<MsFake::Reply> search(const std::vector<J>& list, const SettingsTarget& t, const MsFake::Request& r,
                                      bool people_source) {
    // Every source but people demands the ConsistencyLevel header. The name is looked up in lower
    // case and the value must be exactly "eventual".
    if (!people_source) {
      auto cl = r.headers.find("consistencylevel");
      if (cl == r.headers.end() || cl->second != "eventual") {
        return err(400, "Request_UnsupportedQuery",
                   "Request with $search query parameter only works through MSGraph with a special request header: "
                   "'ConsistencyLevel: eventual'");
      }
    }
    // Without $search the term is empty, which is found in every record, so the list comes back up
    // to the limit of $top, or 10 by default.
    std::string term = search_term(t.params.count("$search") ? t.params.at("$search") : "");
    int top = t.params.count("$top") ? std::stoi(t.params.at("$top")) : 10;
    J value = J::array();
    for (const J& rec : list) {
      // Name, mail and scored addresses are joined into one lower-case text, so the term may match
      // anywhere in them, not just at the start of a word.
      std::string hay = to_lower(rec.value("displayName", "") + " " + rec.value("mail", ""));
      if (rec.contains("scoredEmailAddresses")) {
        for (auto& e : rec["scoredEmailAddresses"]) hay += " " + to_lower(e.value("address", ""));
      }
      if (hay.find(term) == std::string::npos) continue;
      if (int(value.size()) >= top) break;
      value.push_back(rec);
    }
    return MsFake::Reply{200, J{{"value", value}}.dump()};
  }

  std::optional<MsFake::Reply> route(const MsFake::Request& r) {
    SettingsTarget t = parse_settings_target(r.target);
    std::lock_guard lock(mu);
    const std::string& p = t.path;
    const std::string rules_path = "/me/mailFolders/inbox/messageRules";
    if (p == "/me/mailboxSettings/automaticRepliesSetting" && r.method == "GET")
      return MsFake::Reply{200, replies.dump()};
    if (p == "/me/mailboxSettings" && r.method == "PATCH") {
      J body = J::parse(r.body);
      // Merges key by key: fields the patch leaves out keep their values, while a nested object
      // such as scheduledStartDateTime is replaced whole.
      for (auto& [k, v] : body["automaticRepliesSetting"].items()) replies[k] = v;
      return MsFake::Reply{200, J{{"automaticRepliesSetting", replies}}.dump()};
    }
    if (p == rules_path && r.method == "GET") {
      J value = J::array();
      for (auto& rule : rules) value.push_back(rule);
      return MsFake::Reply{200, J{{"value", value}}.dump()};
    }
    if (p == rules_path && r.method == "POST") {
      J rule = J::parse(r.body);
      // A client may not choose the id, unlike a test, which may pass one to add_rule().
      if (rule.contains("id")) return err(400, "ErrorInvalidRequest", "id is read-only");
      rule["id"] = "rule-" + std::to_string(next++);
      rule["isReadOnly"] = false;
      rule["hasError"] = false;
      rules.push_back(rule);
      return MsFake::Reply{201, rule.dump()};
    }
    if (p.rfind(rules_path + "/", 0) == 0) {
      std::string id = p.substr(rules_path.size() + 1);
      auto it = std::find_if(rules.begin(), rules.end(), [&](const J& x) { return x.value("id", "") == id; });
      // An unknown id answers 404 whatever the method; a known one with a method other than DELETE
      // or PATCH falls through to nullopt.
      if (it == rules.end()) return err(404, "ErrorItemNotFound", "The specified object was not found in the store.");
      if (r.method == "DELETE") {
        rules.erase(it);
        return MsFake::Reply{204, ""};
      }
      if (r.method == "PATCH") {
        J patch = J::parse(r.body);
        for (auto& [k, v] : patch.items()) (*it)[k] = v;
        return MsFake::Reply{200, it->dump()};
      }
    }
    if (p == "/me/people" && r.method == "GET") return search(people, t, r, true);
    if (p == "/users" && r.method == "GET") return search(users, t, r, false);
    if (p == "/contacts" && r.method == "GET") return search(contacts, t, r, false);
    if (p == "/groups" && r.method == "GET") {
      // A missing $filter reads as empty and is refused as well.
      if (t.params["$filter"] != "mailEnabled eq true") return err(400, "BadRequest", "filter expected");
      return search(groups, t, r, false);
    }
    if (p == "/me/onlineMeetings" && r.method == "POST") {
      // The raw body is recorded before it is parsed, so meetings() shows exactly what the client
      // sent.
      meetings.push_back(r.body);
      J body = J::parse(r.body);
      J out{{"id", "meeting-" + std::to_string(next++)}, {"subject", body.value("subject", "")}};
      // With nullopt the reply has no joinWebUrl at all, which lets a test play a meeting created
      // without a link.
      if (join_url) out["joinWebUrl"] = *join_url;
      return MsFake::Reply{201, out.dump()};
    }
    return std::nullopt;
  }
};

MsFakeSettings::MsFakeSettings(MsFake& fake) : s_(std::make_shared<State>()) {
  s_->reset();
  // The route captures its own shared_ptr to the state, not this object, so it stays valid after
  // the MsFakeSettings is destroyed.
  fake.add_route([s = s_](const MsFake::Request& r) { return s->route(r); });
}

void MsFakeSettings::reset() {
  std::lock_guard lock(s_->mu);
  s_->reset();
}

void MsFakeSettings::set_auto_replies(const std::string& json) {
  std::lock_guard lock(s_->mu);
  // Replaces the whole setting, with no defaults filled in, unlike the PATCH route, which merges.
  s_->replies = J::parse(json);
}

std::string MsFakeSettings::auto_replies() {
  std::lock_guard lock(s_->mu);
  return s_->replies.dump();
}

std::string MsFakeSettings::add_rule(const std::string& json) {
  std::lock_guard lock(s_->mu);
  J rule = J::parse(json);
  // A given id is kept unchecked against the stored ones; the counter moves only when an id is
  // made here.
  if (!rule.contains("id")) rule["id"] = "rule-" + std::to_string(s_->next++);
  s_->rules.push_back(rule);
  return rule["id"].get<std::string>();
}

std::vector<std::string> MsFakeSettings::rules() {
  std::lock_guard lock(s_->mu);
  std::vector<std::string> out;
  for (auto& r : s_->rules) out.push_back(r.dump());
  return out;
}

void MsFakeSettings::add_person(const std::string& json) {
  std::lock_guard lock(s_->mu);
  s_->people.push_back(J::parse(json));
}
void MsFakeSettings::add_user(const std::string& json) {
  std::lock_guard lock(s_->mu);
  s_->users.push_back(J::parse(json));
}
void MsFakeSettings::add_group(const std::string& json) {
  std::lock_guard lock(s_->mu);
  s_->groups.push_back(J::parse(json));
}
void MsFakeSettings::add_contact(const std::string& json) {
  std::lock_guard lock(s_->mu);
  s_->contacts.push_back(J::parse(json));
}

std::vector<std::string> MsFakeSettings::meetings() {
  std::lock_guard lock(s_->mu);
  return s_->meetings;
}

void MsFakeSettings::set_join_url(const std::optional<std::string>& url) {
  std::lock_guard lock(s_->mu);
  s_->join_url = url;
}

}  // namespace corvane::testing

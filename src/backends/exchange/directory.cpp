/*
 * Turns typed text into a search term, runs four Graph queries with it in parallel and merges the
 * answers into one list. search_directory drives this: it cleans the term, starts the queries,
 * sorts and joins what came back, and throws only when no source answered. Refusals are remembered
 * between calls in denied_, which the parallel tasks share under mu_.
 */
#include "backends/exchange/directory.h"

#include <algorithm>
#include <optional>
#include <set>

#include "backends/exchange/graph_json.h"
#include "base/parallel.h"
#include "base/text.h"
#include "oauth/oauth.h"

namespace corvane::exchange {

// Besides being the text shown, this value is the marker that search_directory compares errors
// with when it picks the one to throw.
const Error ErrDirectoryDenied = Error::known(
    "the address book of the organisation cannot be searched: sign in with Microsoft again to grant the permission, "
    "or ask your administrator");

namespace {

// Covers the Unicode blanks, among them tab, line breaks and U+0085, which are control characters
// as well. directory_term therefore has to ask here before it drops controls, or "a", tab, "b"
// would become "ab".
bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// An expired sign-in counts as a refusal just as a 403 does, so it also silences the source for a
// while.
bool denied_err(const Error& e) {
  return is(e, oauth::ErrSignInExpired) || is(e, msgraph::ErrGraphAccessDenied) || msgraph::has_status(e, 403);
}

// The term must have passed directory_term: a quote left in it would end the quoted clause early.
std::string directory_search(const std::string& term) {
  return "\"displayName:" + term + "\" OR \"mail:" + term + "\"";
}

}  // namespace

// Collecting words and joining them with one blank also trims both ends. A removed character does
// not split a word: b\c becomes bc.
std::string directory_term(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      // Not UTF-8: kept as it is.
      word.push_back(text[i]);
      ++i;
      continue;
    }
    char32_t c = code_point_at(text, i, len);
    if (is_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied explicitly before the next
      // word.
      word.clear();
    } else if (c != '"' && c != '\\' && !(c <= 0x1F) && !(c >= 0x7F && c <= 0x9F)) {
      word.append(text.substr(i, len));
    }
    i += len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::string joined = join(words, " ");
  std::string out;
  size_t count = 0;
  // Counts code points, not bytes, so the cut never falls inside a UTF-8 sequence. A byte that is
  // not UTF-8 counts as one character, which also keeps the loop moving.
  for (size_t i = 0; i < joined.size() && count < 100; ++count) {
    size_t len = utf8_sequence_length(joined, i);
    if (len == 0) len = 1;
    out.append(joined, i, len);
    i += len;
  }
  return out;
}

// A cheap filter, not a full syntax check: it looks at the last @, so a@b@c passes while @b and a@
// do not. Empty text finds no @ and returns before size() - 1 could wrap around.
bool plausible_address(std::string_view t) {
  size_t at = t.rfind('@');
  if (at == std::string_view::npos || at == 0 || at == t.size() - 1) return false;
  return t.find_first_of(" \t\r\n<>\"") == std::string_view::npos;
}

DirectoryService::DirectoryService(std::shared_ptr<msgraph::Client> people, std::shared_ptr<msgraph::Client> groups,
                                   const Logger& log)
    : people_(std::move(people)),
      groups_(std::move(groups)),
      log_(log),
      now_([] { return std::chrono::system_clock::now(); }) {}

// Expired entries are removed when they are asked about; at the exact end of the period the source
// still counts as denied.
bool DirectoryService::is_denied(const std::string& source) {
  std::lock_guard lock(mu_);
  auto it = denied_.find(source);
  if (it == denied_.end()) return false;
  if (now_() > it->second) {
    denied_.erase(it);
    return false;
  }
  return true;
}

void DirectoryService::deny(const std::string& source) {
  std::lock_guard lock(mu_);
  denied_[source] = now_() + std::chrono::minutes(15);
}

std::vector<pim::DirectoryEntry> DirectoryService::search_people(const Context& ctx, const std::string& term,
                                                                 int limit) {
  Json page = people_->get(
      ctx,
      msgraph::query("/me/people", {{"$search", "\"" + term + "\""},
                                    {"$top", std::to_string(limit)},
                                    {"$select", "displayName,jobTitle,department,scoredEmailAddresses,personType"}}));
  std::vector<pim::DirectoryEntry> out;
  for (const Json& p : items(page, "value")) {
    const Json& addrs = items(p, "scoredEmailAddresses");
    // Has to come before addrs[0]. Only the first address of a person is used, and people without
    // one are left out.
    if (addrs.empty()) continue;
    std::string address = str(addrs[0], "address");
    if (!plausible_address(address)) continue;
    const Json* type = member(p, "personType");
    bool group = type != nullptr && str(*type, "class") == "Group";
    out.push_back(
        {str(p, "displayName"), address, group ? "group" : "person", str(p, "jobTitle"), str(p, "department")});
  }
  return out;
}

// Shared by users, groups and contacts, whose answers have the same shape; kind is fixed by the
// caller, and extra adds query options such as the filter for groups.
std::vector<pim::DirectoryEntry> DirectoryService::search_objects(
    const Context& ctx, const msgraph::Client& c, const char* kind, const std::string& path, int limit,
    const std::string& term, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> q = {{"$search", directory_search(term)},
                                                        {"$select", "displayName,mail"},
                                                        {"$top", std::to_string(limit)},
                                                        {"$count", "true"}};
  q.insert(q.end(), extra.begin(), extra.end());
  // Graph accepts $search on directory objects only with this header.
  Json page = c.get(ctx, msgraph::query(path, q), {{"ConsistencyLevel", "eventual"}});
  std::vector<pim::DirectoryEntry> out;
  for (const Json& o : items(page, "value")) {
    std::string mail = str(o, "mail");
    if (!plausible_address(mail)) continue;
    out.push_back({str(o, "displayName"), mail, kind, "", ""});
  }
  return out;
}

std::vector<pim::DirectoryEntry> DirectoryService::search_directory(const Context& parent, const std::string& text,
                                                                    int limit) {
  std::string term = directory_term(text);
  size_t points = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), that is, the code points:
  // "ü" has two bytes but counts once.
  for (size_t i = 0; i < term.size(); ++i) points += (static_cast<unsigned char>(term[i]) & 0xC0) != 0x80 ? 1 : 0;
  if (points < 2) return {};
  limit = std::clamp(limit, 1, 50);
  // One deadline for the four sources together, since they share this context.
  Context ctx = parent.with_timeout(std::chrono::seconds(10));
  struct Result {
    std::vector<pim::DirectoryEntry> entries;
    std::optional<Error> err;
  };
  // The order must match ops below, and people must stay at index 0 for the merge. The names are
  // also the keys of denied_.
  const char* names[] = {"people", "users", "groups", "contacts"};
  std::function<std::vector<pim::DirectoryEntry>()> ops[] = {
      [&] { return search_people(ctx, term, limit); },
      [&] { return search_objects(ctx, *people_, "person", "/users", limit, term, {}); },
      [&] {
        return search_objects(ctx, *groups_, "group", "/groups", limit, term, {{"$filter", "mailEnabled eq true"}});
      },
      [&] { return search_objects(ctx, *groups_, "contact", "/contacts", limit, term, {}); },
  };
  Result results[4];
  // Each task writes only its own slot of results, so the slots need no lock. Errors are caught
  // inside the task, so one failing source does not spoil the answers of the others.
  parallel_for(4, 4, [&](size_t i) {
    if (is_denied(names[i])) {
      results[i].err = ErrDirectoryDenied;
      return;
    }
    try {
      results[i].entries = ops[i]();
    } catch (...) {
      Error e = current_error();
      if (denied_err(e)) {
        deny(names[i]);
        log_.info("address book source not permitted, skipping it for a while", {{"source", names[i]}, {"err", e}});
        results[i].err = ErrDirectoryDenied;
      } else {
        log_.warn("address book search failed", {{"source", names[i]}, {"err", e}});
        results[i].err = e;
      }
    }
  });
  std::optional<Error> first;
  bool any = false;
  std::vector<pim::DirectoryEntry> people, others;
  for (int i = 0; i < 4; ++i) {
    if (results[i].err) {
      // The first error is kept, but a refusal gives way to a later error of another kind, which
      // says more about what went wrong.
      if (!first || (is(*first, ErrDirectoryDenied) && !is(*results[i].err, ErrDirectoryDenied)))
        first = results[i].err;
      continue;
    }
    any = true;
    auto& into = i == 0 ? people : others;
    into.insert(into.end(), results[i].entries.begin(), results[i].entries.end());
  }
  // Without an answer each slot holds an error, so first is set here.
  if (!any) throw *first;
  std::string lower = unicode_lower(term);
  // Only the others are sorted; people keep the order Graph gave them. Entries equal in rank and
  // name stay in the order users, groups, contacts.
  std::stable_sort(others.begin(), others.end(), [&](const pim::DirectoryEntry& a, const pim::DirectoryEntry& b) {
    int ra = pim::directory_match_rank(lower, a), rb = pim::directory_match_rank(lower, b);
    if (ra != rb) return ra < rb;
    return unicode_lower(a.name) < unicode_lower(b.name);
  });
  std::vector<pim::DirectoryEntry> out;
  std::set<std::string> taken;
  // People come first, so for an address found twice their entry wins, with its job title and
  // department. Addresses are compared in lower case.
  for (auto* list : {&people, &others}) {
    for (auto& e : *list) {
      // The limit is applied again here because each source may have returned that many entries by
      // itself.
      if (static_cast<int>(out.size()) >= limit) return out;
      std::string key = unicode_lower(e.email);
      if (key.empty() || !taken.insert(key).second) continue;
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace corvane::exchange

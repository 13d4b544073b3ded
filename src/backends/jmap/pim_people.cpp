// Address books and cards, principals, free/busy and the directory search.

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "backends/jmap/json_fields.h"
#include "backends/jmap/pim_service.h"
#include "base/answer_pager.h"
#include "base/json.h"
#include "base/text.h"
#include "pim/answer_cards.h"
#include "pim/card_reading.h"

namespace corvane::jmapmail {

using jmap::kContacts;
using jmap::kPrincipals;

namespace {

// A value that is not an object gives an empty map, and a member that is not a boolean stays in
// the map as false. So {"mayRead": true, "mayWrite": 1} yields mayRead true and mayWrite false.
std::map<std::string, bool> people_bool_map(const Json& o) {
  std::map<std::string, bool> out;
  if (!o.is_object()) return out;
  for (auto it = o.begin(); it != o.end(); ++it) out[it.key()] = it->is_boolean() && it->get<bool>();
  return out;
}

pim::AddressBook book_of(const Json& b) {
  pim::AddressBook book;
  book.id = str(b, "id");
  book.name = str(b, "name");
  book.sort_order = num(b, "sortOrder");
  book.is_default = boolean(b, "isDefault");
  // A shareWith that is not an object leaves share_with empty, and a sharer whose value is not an
  // object gets no entry rather than an entry without rights.
  if (const Json& sw = member(b, "shareWith"); sw.is_object()) {
    for (auto it = sw.begin(); it != sw.end(); ++it) {
      if (it->is_object()) book.share_with[it.key()] = people_bool_map(*it);
    }
  }
  const auto rights = people_bool_map(member(b, "myRights"));
  // Looks a right up with find, so that a right the server did not name reads as false.
  auto right = [&](const char* k) {
    auto it = rights.find(k);
    return it != rights.end() && it->second;
  };
  book.my_rights.may_read = right("mayRead");
  book.my_rights.may_write = right("mayWrite");
  book.my_rights.may_delete = right("mayDelete");
  book.my_rights.may_share = right("mayShare");
  book.my_rights.may_admin = right("mayAdmin");
  // The names include rights whose value is false, so they tell which rights the server spoke of,
  // not which are granted.
  for (const auto& [k, _] : rights) book.right_names.push_back(k);
  return book;
}

// One page of a query answer: how many ids came, and whether the list ended.
struct PageEnd {
  std::size_t got = 0;
  bool done = false;
};

// The server may clamp the page ("limit" in the answer) or cap it silently;
// the total, when given, decides, else a page shorter than asked ends it.
PageEnd page_end(const Json& answer, std::int64_t position_after, std::int64_t asked) {
  PageEnd p;
  const Json& ids = member(answer, "ids");
  p.got = ids.is_array() ? ids.size() : 0;
  // Without this clamp a page cut by the server would look like the last one. Asked for 500 with
  // an answer limit of 100, 100 ids and no total, the test below is 100 < 100 and paging goes on;
  // 100 < 500 would end it. A limit of zero or less is ignored.
  if (const Json& l = member(answer, "limit"); l.is_number_integer() && l.get<std::int64_t>() > 0) {
    asked = std::min<std::int64_t>(asked, l.get<std::int64_t>());
  }
  const Json& total = member(answer, "total");
  // An empty page ends the list even when the total promises more: the position would not move,
  // and the next request would ask the same again.
  if (p.got == 0) {
    p.done = true;
  } else if (total.is_number_integer()) {
    // position_after must already include this page's ids, so callers advance their position
    // before they call.
    p.done = position_after >= total.get<std::int64_t>();
  } else {
    p.done = static_cast<std::int64_t>(p.got) < asked;
  }
  return p;
}

// Going through whole seconds drops the fraction of a second from the text that is sent.
std::string free_busy_utc_text(const Instant& t) { return Instant::from_unix(t.unix_seconds()).rfc3339(); }

// Splits calls into requests of at most max calls each.
template <class F>
void in_batches(std::size_t count, int max, F&& each_batch) {
  // A limit of zero or less counts as one, since a step of zero would never end the loop. Seven
  // calls with a limit of three run as [0,3), [3,6) and [6,7); a count of zero runs nothing.
  const std::size_t step = static_cast<std::size_t>(std::max(1, max));
  for (std::size_t start = 0; start < count; start += step) each_batch(start, std::min(count, start + step));
}

// White-space runs as single blanks, no blanks at the ends.
std::string collapse_spaces(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // A blank is only remembered here and written before the next visible character. Leading
      // runs vanish because out is still empty, trailing ones because nothing follows: " a \t b "
      // becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The first n code points of valid UTF-8 text (bytes that start no valid
// sequence count alone).
std::string first_code_points(const std::string& s, std::size_t n, std::size_t* count) {
  std::size_t i = 0, k = 0;
  while (i < s.size() && k < n) {
    std::size_t len = utf8_sequence_length(s, i);
    // A length of zero marks an invalid sequence; stepping one byte keeps the loop moving.
    i += len ? len : 1;
    ++k;
  }
  // count receives the code points of the whole text, not of the part returned: with n = 3 and
  // five code points the result holds three and count is 5. A null pointer skips this second pass.
  if (count) {
    std::size_t rest = k;
    for (std::size_t j = i; j < s.size(); ++rest) {
      std::size_t len = utf8_sequence_length(s, j);
      j += len ? len : 1;
    }
    *count = rest;
  }
  return s.substr(0, i);
}

}  // namespace

// ---- address books and cards ------------------------------------------------------------

std::vector<pim::AddressBook> PimService::address_books(const Context& ctx) {
  // Null ids ask for all address books of the account.
  Json answer = call(ctx, kContacts, "AddressBook/get", Json{{"ids", nullptr}});
  std::vector<pim::AddressBook> out;
  for (const auto& b : list_of(answer)) {
    if (b.is_object()) out.push_back(book_of(b));
  }
  // The stable sort leaves books with equal sortOrder in the order the server gave.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.sort_order < b.sort_order; });
  return out;
}

// An empty book_id creates a book, any other renames that one and returns the same id. The "a" is
// a creation id that lives only within the request; created_id exchanges it for the server's id.
std::string PimService::save_address_book(const Context& ctx, const std::string& book_id, const std::string& name) {
  if (!book_id.empty()) {
    set(ctx, kContacts, "AddressBook/set", Json{{"update", Json{{book_id, Json{{"name", name}}}}}});
    return book_id;
  }
  return set(ctx, kContacts, "AddressBook/set", Json{{"create", Json{{"a", Json{{"name", name}}}}}}).created_id("a");
}

// The contents go along with the book; without onDestroyRemoveContents the server would refuse to
// destroy a book that still holds cards.
void PimService::delete_address_book(const Context& ctx, const std::string& book_id) {
  set(ctx, kContacts, "AddressBook/set", Json{{"destroy", Json::array({book_id})}, {"onDestroyRemoveContents", true}});
}

// The map replaces the book's whole shareWith, so anyone missing from share loses access. Callers
// pass the full set, not just the changes.
void PimService::share_address_book(const Context& ctx, const std::string& book_id, const pim::ShareMap& share) {
  // Starting from an object makes an empty share go out as {} and not as null.
  Json map = Json::object();
  for (const auto& [who, rights] : share) {
    Json r = Json::object();
    for (const auto& [k, v] : rights) r[k] = v;
    map[who] = r;
  }
  set(ctx, kContacts, "AddressBook/set", Json{{"update", Json{{book_id, Json{{"shareWith", map}}}}}});
}

std::vector<Json> PimService::contacts(const Context& ctx, const std::vector<std::string>& book_ids) {
  // Read from the list's text, so that the cards and the list's bounds are
  // those of every list.
  Json list = json::parse(contacts_text(ctx, book_ids));
  std::vector<Json> out;
  out.reserve(list.size());
  for (auto& card : list) out.push_back(std::move(card));
  return out;
}

// Fetches the cards page by page and builds the list as text, turning each card into text as it is
// read, so that the whole list need not be held as parsed JSON.
std::string PimService::contacts_text(const Context& ctx, const std::vector<std::string>& book_ids) {
  const std::string acc = account(ctx, kContacts);
  // Exactly one book id narrows the query. None or several send an empty filter, and the result is
  // then not limited to the given books.
  const Json filter = book_ids.size() == 1 ? Json{{"inAddressBook", book_ids.front()}} : Json::object();
  // The query pages by the server's get limit because the get in the same request must take all
  // the ids the query returns.
  const int page = client_->session_get_limit(ctx);
  PageBounds bounds = limits_.card_list;
  // The smaller of the two request bounds applies, and a contact_pages of zero or less counts as
  // one page.
  bounds.requests =
      std::min<std::size_t>(bounds.requests, static_cast<std::size_t>(std::max(1, limits_.contact_pages)));
  AnswerPager pager(bounds);
  pim::AnswerCards text;
  std::string card_text;
  std::int64_t position = 0;
  pager.run(ctx, [&] {
    // Never more than the list may still keep.
    const auto asked =
        static_cast<std::int64_t>(std::min<std::size_t>(static_cast<std::size_t>(page), pager.items_left()));
    auto req = client_->new_request({kContacts});
    auto q = req.add("ContactCard/query", Json{{"accountId", acc},
                                               {"filter", filter},
                                               {"position", position},
                                               {"limit", asked},
                                               {"calculateTotal", true}});
    // The get takes its ids from the query's answer by reference, which saves a round trip for
    // each page.
    auto g = req.add("ContactCard/get", Json{{"accountId", acc}, {"#ids", jmap::ref(q, "ContactCard/query", "/ids")}});
    req.send(ctx);
    Json qa, ga;
    req.result(q, &qa);
    req.result(g, &ga);
    if (!list_of(ga).empty()) {
      // The answer's own list, checked by list_of, is taken apart rather than copied.
      for (auto& c : ga["list"]) {
        {
          // The inner block ends the reading with each card. Emptying c then frees its parsed
          // values, so the page shrinks while the text grows.
          const pim::CardReading reading(ctx);
          pim::take_card_values(c);
          card_text = json::dump(c);
          c = Json();
        }
        // The pager is asked before the card is added, with the size of its text; a card it
        // refuses is left out and ends this page.
        if (!pager.keep(card_text.size())) break;
        text.add(card_text);
      }
    }
    const Json& ids = member(qa, "ids");
    // The position moves by the ids queried, not by the cards received. If 100 ids bring only 98
    // cards, the next page still starts 100 further on; counting cards would read two entries
    // twice.
    position += ids.is_array() ? static_cast<std::int64_t>(ids.size()) : 0;
    return !page_end(qa, position, asked).done;
  });
  // A list that hit a bound is still returned, but marked, so that it can be told from a complete
  // one.
  if (pager.cut()) {
    text.mark_cut();
    log_.warn("contact list cut short", {{"cards", pager.items()}, {"bound", pager.stopped_by()}});
  }
  return text.finish();
}

Json PimService::contact(const Context& ctx, const std::string& card_id) {
  Json answer = call(ctx, kContacts, "ContactCard/get", Json{{"ids", Json::array({card_id})}});
  if (list_of(answer).empty()) throw errorf("contact {} not found", card_id);
  // The check above guarantees a first element, which is moved out before the rest of the answer
  // is released.
  Json card = std::move(answer["list"][0]);
  answer = Json();
  const pim::CardReading whole(ctx, pim::kMaxWholeCardValues);
  pim::take_card_values(card);
  // Has to follow take_card_values, which does the reading that may be cut. A single card is
  // returned whole or refused, unlike a list, which may be shortened.
  whole.refuse_if_cut();
  return card;
}

namespace {
// A missing, null or empty map all count as having no entries.
bool has_entries(const Json& v) { return v.is_object() && !v.empty(); }
}  // namespace

// An empty card_id creates a card, any other patches that card and returns its id. A patch that is
// not an object throws before anything is sent.
std::string PimService::save_contact(const Context& ctx, const std::string& card_id, const Json& patch) {
  if (!patch.is_object()) throw wrapf(pim::ErrInvalidInput, "{}: card is not an object", pim::ErrInvalidInput);
  Json obj = patch;
  if (!card_id.empty()) {
    // card_id alone names the card; dropping both members keeps an update from touching the card's
    // identity.
    obj.erase("id");
    obj.erase("uid");
    set(ctx, kContacts, "ContactCard/set", Json{{"update", Json{{card_id, obj}}}});
    return card_id;
  }
  if (!obj.contains("@type")) obj["@type"] = "Card";
  if (!obj.contains("version")) obj["version"] = "1.0";
  // A new card without a book goes to the first default book, or else to the only book there is.
  // With two books and no default, none is filled in and the decision stays with the server.
  if (!has_entries(member(obj, "addressBookIds"))) {
    auto books = address_books(ctx);
    std::string target;
    for (const auto& b : books) {
      if (b.is_default) {
        target = b.id;
        break;
      }
    }
    if (target.empty() && books.size() == 1) target = books.front().id;
    if (!target.empty()) obj["addressBookIds"] = Json{{target, true}};
  }
  return set(ctx, kContacts, "ContactCard/set", Json{{"create", Json{{"k", obj}}}}).created_id("k");
}

void PimService::delete_contact(const Context& ctx, const std::string& card_id) {
  set(ctx, kContacts, "ContactCard/set", Json{{"destroy", Json::array({card_id})}});
}

// ---- principals -----------------------------------------------------------------------

std::vector<std::string> PimService::query_principals(const Context& ctx, const std::string& acc,
                                                      const std::string& text) {
  std::vector<Json> filters;
  if (text.empty()) {
    filters.push_back(Json::object());
  } else if (text.find('@') == std::string::npos) {
    filters.push_back(Json{{"text", text}});
  } else {
    filters.push_back(Json{{"text", text}});
    filters.push_back(Json{{"email", text}});
    if (std::string local = text.substr(0, text.find('@')); !local.empty()) filters.push_back(Json{{"text", local}});
  }
  auto req = client_->new_request({kPrincipals});
  std::vector<std::string> calls;
  for (const auto& f : filters) {
    calls.push_back(req.add("Principal/query", Json{{"accountId", acc}, {"filter", f}, {"limit", 50}}));
  }
  req.send(ctx);
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& c : calls) {
    Json a;
    req.result(c, &a);
    for (const auto& id : strings(a, "ids")) {
      // At most 50 ids are kept over all filters together. Answers are read in filter order, so
      // matches of the full text come before those of the local part.
      if (ids.size() >= 50) break;
      if (seen.insert(id).second) ids.push_back(id);
    }
  }
  return ids;
}

std::vector<Principal> PimService::principals(const Context& ctx, const std::string& text,
                                              const std::optional<std::vector<std::string>>& given) {
  const std::string acc = account(ctx, kPrincipals);
  // Given ids replace the search, but text still filters the result below when it holds an "@". An
  // empty given list returns nothing without a get.
  std::vector<std::string> ids = given ? *given : query_principals(ctx, acc, text);
  if (ids.empty()) return {};
  // The calendars capability is named as well because mayShareWith is read from under it.
  auto req = client_->new_request({kPrincipals, jmap::kCalendars});
  auto g = req.add("Principal/get",
                   Json{{"accountId", acc},
                        {"ids", ids},
                        {"properties", Json::array({"id", "type", "name", "email", "description", "capabilities"})}});
  req.send(ctx);
  Json a;
  req.result(g, &a);
  const std::string lower = to_lower(text);
  const bool by_address = lower.find('@') != std::string::npos;
  std::vector<Principal> out;
  for (const auto& p : list_of(a)) {
    Principal pr;
    pr.id = str(p, "id");
    pr.type = str(p, "type");
    pr.name = str(p, "name");
    pr.email = str(p, "email");
    pr.description = str(p, "description");
    if (by_address && to_lower(pr.email).find(lower) == std::string::npos &&
        to_lower(pr.name).find(lower) == std::string::npos) {
      continue;
    }
    pr.may_share_with = boolean(member(member(p, "capabilities"), jmap::kCalendars), "mayShareWith");
    out.push_back(std::move(pr));
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return to_lower(x.name) < to_lower(y.name); });
  return out;
}

// ---- free/busy ------------------------------------------------------------------------

std::vector<pim::Availability> PimService::availability(const Context& ctx, const std::vector<std::string>& emails,
                                                        const Instant& from, const Instant& to) {
  if (emails.size() > 30) throw wrapf(pim::ErrInvalidInput, "at most {} addresses", 30);
  const std::int64_t span = to.unix_seconds() - from.unix_seconds();
  // The range must be longer than zero and at most 62 days. span counts whole seconds, so the last
  // test catches the fraction: exactly 62 days pass, 62 days and half a second do not.
  if (!(from < to) || span > 62LL * 24 * 3600 || (span == 62LL * 24 * 3600 && to.nanos() > from.nanos())) {
    throw wrapf(pim::ErrInvalidInput, "invalid time range");
  }
  const std::string acc = account(ctx, kPrincipals);
  std::vector<pim::Availability> out(emails.size());
  // The result has one slot per address in the order given, duplicates included; whatever fails
  // later for one address is noted in its own slot.
  for (std::size_t i = 0; i < emails.size(); ++i) out[i].email = emails[i];
  if (emails.empty()) return out;
  // The server's limit on calls per request splits both rounds.
  const int max_calls = client_->session(ctx)->core_limits().max_calls_in_request;

  // Runs parallel to emails; an empty entry means that the address had no principal or that its
  // query failed, and the second round leaves it out.
  std::vector<std::string> principal(emails.size());
  in_batches(emails.size(), max_calls, [&](std::size_t b, std::size_t e) {
    auto req = client_->new_request({kPrincipals});
    std::vector<std::string> calls;
    for (std::size_t i = b; i < e; ++i) {
      calls.push_back(
          req.add("Principal/query", Json{{"accountId", acc}, {"filter", Json{{"email", emails[i]}}}, {"limit", 1}}));
    }
    req.send(ctx);
    for (std::size_t i = b; i < e; ++i) {
      // Each result has its own try, so one failing query leaves the other addresses intact. An
      // error thrown by send is outside it and ends the whole call.
      try {
        Json a;
        req.result(calls[i - b], &a);
        auto ids = strings(a, "ids");
        if (!ids.empty()) {
          principal[i] = ids.front();
          out[i].known = true;
        }
      } catch (const Error& err) {
        out[i].error = err.text();
      }
    }
  });

  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < emails.size(); ++i) {
    if (!principal[i].empty()) found.push_back(i);
  }
  if (found.empty()) return out;

  // Call 0 is the principal look-up, calls 1.. the availability per address.
  const std::vector<std::string> using_{kPrincipals, jmap::kAvailability, jmap::kCalendars};
  std::map<std::string, Json> by_id;
  // The extra call is the look-up. With three addresses found and a limit of two, the first batch
  // holds the look-up and the first address, the second batch the other two.
  in_batches(found.size() + 1, max_calls, [&](std::size_t b, std::size_t e) {
    auto req = client_->new_request(using_);
    std::string get_call;
    std::vector<std::string> calls;
    for (std::size_t k = b; k < e; ++k) {
      if (k == 0) {
        Json ids = Json::array();
        for (auto i : found) ids.push_back(principal[i]);
        get_call = req.add("Principal/get", Json{{"accountId", acc},
                                                 {"ids", ids},
                                                 {"properties", Json::array({"id", "name", "email", "description"})}});
        continue;
      }
      calls.push_back(req.add("Principal/getAvailability", Json{{"accountId", acc},
                                                                {"id", principal[found[k - 1]]},
                                                                {"utcStart", free_busy_utc_text(from)},
                                                                {"utcEnd", free_busy_utc_text(to)},
                                                                {"showDetails", true},
                                                                {"eventProperties", Json::array({"title"})}}));
    }
    req.send(ctx);
    // Only the batch that starts at zero sets get_call; the others skip this.
    if (!get_call.empty()) {
      try {
        Json a;
        req.result(get_call, &a);
        for (const auto& p : list_of(a)) by_id[str(p, "id")] = p;
      } catch (const Error&) {  // names stay empty
      }
    }
    // calls has no entry for the look-up, so indexes count from max(b, 1): in the first batch k =
    // 1 reads calls[0], and in a batch starting at 2, k = 2 reads calls[0].
    for (std::size_t k = std::max<std::size_t>(b, 1); k < e; ++k) {
      auto& slot = out[found[k - 1]];
      try {
        Json a;
        req.result(calls[k - std::max<std::size_t>(b, 1)], &a);
        for (const auto& p : list_of(a)) {
          pim::BusyPeriod bp;
          if (auto t = Instant::parse_rfc3339(str(p, "utcStart"))) bp.start = *t;
          if (auto t = Instant::parse_rfc3339(str(p, "utcEnd"))) bp.end = *t;
          bp.status = str(p, "busyStatus");
          if (bp.status.empty()) bp.status = "confirmed";
          bp.title = str(member(p, "event"), "title");
          slot.busy.push_back(std::move(bp));
        }
      } catch (const Error& err) {
        slot.error = err.text();
      }
    }
  });
  for (auto i : found) {
    auto it = by_id.find(principal[i]);
    if (it == by_id.end()) continue;
    std::string name = str(it->second, "name");
    std::string desc = str(it->second, "description");
    out[i].name = name == str(it->second, "email") && !desc.empty() ? desc : name;
  }
  return out;
}

// ---- directory ------------------------------------------------------------------------

std::vector<pim::DirectoryEntry> directory_entries(const Json& principals) {
  std::vector<pim::DirectoryEntry> out;
  if (!principals.is_array()) return out;
  for (const auto& p : principals) {
    const std::string type = str(p, "type");
    // Only individuals and groups become entries; principals of other types are passed over, as
    // are those without an "@" in their address.
    std::string kind = type == "individual" ? "person" : type == "group" ? "group" : "";
    if (kind.empty()) continue;
    const std::string email = str(p, "email");
    if (email.find('@') == std::string::npos) continue;
    std::string name = str(p, "name");
    const std::string desc = str(p, "description");
    // An empty or address-like name is replaced by the description. If that is empty too, an
    // address-like name stays and an empty one becomes the email.
    if ((name.empty() || name.find('@') != std::string::npos) && !desc.empty()) name = desc;
    if (name.empty()) name = email;
    pim::DirectoryEntry e;
    e.name = name;
    e.email = email;
    e.kind = kind;
    out.push_back(std::move(e));
  }
  return out;
}

// Addresses are compared without regard to case and the first entry of each wins, so the order of
// the input decides which name survives.
std::vector<pim::DirectoryEntry> dedupe_entries(std::vector<pim::DirectoryEntry> entries) {
  std::set<std::string> seen;
  std::vector<pim::DirectoryEntry> out;
  for (auto& e : entries) {
    if (seen.insert(unicode_lower(e.email)).second) out.push_back(std::move(e));
  }
  return out;
}

std::pair<std::vector<pim::DirectoryEntry>, bool> PimService::directory(const Context& ctx) {
  // The lock is held through the fetch, so callers arriving meanwhile wait and then find the fresh
  // cache instead of fetching it again.
  std::lock_guard lock(dir_mu_);
  const auto now = std::chrono::steady_clock::now();
  if (dir_ && now - dir_->at < limits_.directory_life) return {dir_->entries, dir_->complete};
  const std::string acc = account(ctx, kPrincipals);
  // Pages of at most the server's get limit, each honouring the limit the
  // server clamps it to; the cache is complete only when the list ended
  // before the size cap.
  const int get_limit = client_->session_get_limit(ctx);
  Json all = Json::array();
  std::int64_t position = 0;
  bool complete = false;
  // Only the number of entries and of requests is bounded here; the other two bounds are set to
  // their largest values. Negative settings count as zero.
  AnswerPager pager({static_cast<std::size_t>(std::max(0, limits_.directory_size)), SIZE_MAX,
                     static_cast<std::size_t>(std::max(0, limits_.directory_pages)),
                     AnswerPager::Clock::duration::max()});
  pager.run(ctx, [&] {
    const auto ask = static_cast<std::int64_t>(
        std::min<std::size_t>(static_cast<std::size_t>(std::max(1, get_limit)), pager.items_left()));
    auto req = client_->new_request({kPrincipals});
    auto q = req.add("Principal/query", Json{{"accountId", acc},
                                             {"filter", Json::object()},
                                             {"position", position},
                                             {"limit", ask},
                                             {"calculateTotal", true}});
    auto g =
        req.add("Principal/get", Json{{"accountId", acc},
                                      {"#ids", jmap::ref(q, "Principal/query", "/ids")},
                                      {"properties", Json::array({"id", "type", "name", "email", "description"})}});
    req.send(ctx);
    Json qa, ga;
    req.result(q, &qa);
    req.result(g, &ga);
    for (auto& p : list_of(ga)) {
      if (!pager.keep()) break;
      all.push_back(std::move(p));
    }
    const Json& ids = member(qa, "ids");
    position += ids.is_array() ? static_cast<std::int64_t>(ids.size()) : 0;
    // If the pager stops at a bound first, the last page has left this false, which tells
    // search_directory to ask the server as well.
    complete = page_end(qa, position, ask).done;
    return !complete;
  });
  // The cache is replaced only after all pages were read, so an error thrown on the way leaves the
  // old one in place. Its age counts from before the fetch.
  DirectoryCache c;
  c.at = now;
  c.entries = dedupe_entries(directory_entries(all));
  c.complete = complete;
  dir_ = c;
  return {c.entries, c.complete};
}

std::vector<pim::DirectoryEntry> PimService::search_directory(const Context& ctx, const std::string& text_in,
                                                              int limit) {
  std::string text = collapse_spaces(text_in);
  std::size_t count = 0;
  text = first_code_points(text, 100, &count);
  // Fewer than two code points find nothing and cost no request. Characters count, not bytes, so a
  // single accented letter is still too short.
  if (count < 2) return {};
  auto [cached, complete] = directory(ctx);
  const std::string lower = unicode_lower(text);
  std::vector<pim::DirectoryEntry> found;
  for (const auto& e : cached) {
    if (unicode_lower(e.name).find(lower) != std::string::npos ||
        unicode_lower(e.email).find(lower) != std::string::npos) {
      found.push_back(e);
    }
  }
  // The cached part may lack matches, so the server is searched too. Its principals go through
  // directory_entries to get the same choice of types and names as the cached ones.
  if (!complete) {
    auto more = principals(ctx, text, std::nullopt);
    Json raw = Json::array();
    for (const auto& p : more) raw.push_back(json::to_json(p));
    for (auto& e : directory_entries(raw)) found.push_back(std::move(e));
  }
  // Cached entries stand first, so they win over the server's entry for the same address.
  found = dedupe_entries(std::move(found));
  // The keys are computed once per entry and indexes are sorted instead of entries. Lower ranks
  // come first, then names by lower-case order; full ties keep the order found.
  std::vector<std::pair<int, std::string>> keys;
  std::vector<std::size_t> order(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    order[i] = i;
    keys.emplace_back(pim::directory_match_rank(lower, found[i]), unicode_lower(found[i].name));
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  // A limit of 0 becomes 1 and one of 200 becomes 50.
  limit = std::clamp(limit, 1, 50);
  std::vector<pim::DirectoryEntry> out;
  for (std::size_t i = 0; i < order.size() && static_cast<int>(out.size()) < limit; ++i) out.push_back(found[order[i]]);
  return out;
}

}  // namespace corvane::jmapmail

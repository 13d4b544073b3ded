/*
 * Answers JMAP method calls out of in-memory maps, so that tests can drive a client against a
 * server whose content they control. A call arriving through the hook set on server_, or through
 * answer(), goes to dispatch(), which takes the mutex, applies planned failures, finds the account
 * and routes on the two halves of the method name. Listing, paging and editing are built on get(),
 * query() and set_objects(); each set handler supplies its own checks as lambdas and wraps the
 * outcome with set_answer(). Fixture calls work on the same maps under the same mutex, while blob
 * contents stay in server_. File nodes also keep a numbered log, from which node_changes() works
 * out what changed.
 */
#pragma once
// A stateful JMAP server for the standard capabilities the Cyrus test server
// lacks: calendars and events (with iCalendar parsing), address books and
// cards, principals with availability, file nodes with changes, and sieve
// scripts validated by Pigeonhole's sievec. Objects live in memory per
// account; queries page with the server's own clamped limit, gets refuse
// more ids than maxObjectsInGet, set calls apply JMAP patches and answer
// per-object errors as the JMAP documents describe them.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/instant.h"
#include "base/json.h"
#include "base/text.h"
#include "ical/content_line.h"
#include "ical/event_convert.h"
#include "support/jmap_fake.h"
#include "pim/event.h"
#include "pim/patch.h"
#include "pim/recurrence.h"
#include "pim/rule_ranges.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::jmapmail::testing {

// Kept outside PimServer because its default member initializers are needed by the constructor's
// default argument "= {}". For a struct nested in the class they would not be usable until the
// whole class is complete.
struct PimServerLimits {
  int max_query = 0;           // the most ids a query answers (0: no clamp)
  bool report_limit = true;    // a clamped query says so in "limit"
  int max_get = 256;           // maxObjectsInGet
  int max_calls = 16;          // maxCallsInRequest
  bool singular_rule = false;  // events carry "recurrenceRule" instead of "recurrenceRules"
  // Scheduling messages sent record their status on each participant
  // ("5.1" for an address at .invalid, else "1.1"); without, nothing tells.
  bool schedule_status = false;
  // Queries never say their list ended: no total, and full pages that wrap
  // round to the first ids again.
  bool never_last = false;
};

class PimServer {
 public:
  using Limits = PimServerLimits;

  static constexpr const char* kMe = "u1";
  static constexpr const char* kShared = "team";   // calendars and contacts; its mail cannot be read
  static constexpr const char* kMailOnly = "box";  // mail only

  // What the session promises must match what is enforced: max_calls goes both to server_ and into
  // the core capability, while max_get is published here and enforced by get(). A client that
  // splits its requests by the session's numbers then stays within both.
  explicit PimServer(Limits limits = {}) : limits_(limits) {
    server_.set_stateful(true, true);
    server_.set_max_calls(limits.max_calls);
    Json s = server_.default_session();
    Json core{{"maxObjectsInGet", limits.max_get},
              {"maxCallsInRequest", limits.max_calls},
              {"maxObjectsInSet", 256},
              {"maxSizeUpload", 50000000}};
    // Each of these is offered by the session, by the kMe account, and with kMe as its primary
    // account. The other two accounts spell out their shorter lists below.
    const std::vector<std::string> all{
        "urn:ietf:params:jmap:mail",       "urn:ietf:params:jmap:submission",
        "urn:ietf:params:jmap:calendars",  "urn:ietf:params:jmap:contacts",
        "urn:ietf:params:jmap:principals", "urn:ietf:params:jmap:principals:availability",
        "urn:ietf:params:jmap:filenode",   "urn:ietf:params:jmap:sieve",
        "urn:ietf:params:jmap:blob",       "urn:ietf:params:jmap:vacationresponse"};
    // Assigning the whole object drops the capabilities of the default session, so a test sees
    // just core and the list above. Core describes the server and is not repeated among the
    // account capabilities.
    s["capabilities"] = Json{{"urn:ietf:params:jmap:core", core}};
    Json mine = Json::object();
    for (const auto& c : all) {
      s["capabilities"][c] = Json::object();
      mine[c] = Json::object();
      s["primaryAccounts"][c] = kMe;
    }
    s["accounts"] =
        Json{{kMe, Json{{"name", "me"}, {"isPersonal", true}, {"isReadOnly", false}, {"accountCapabilities", mine}}},
             {kShared, Json{{"name", "Team"},
                            {"isPersonal", false},
                            {"isReadOnly", false},
                            {"accountCapabilities", Json{{"urn:ietf:params:jmap:mail", Json::object()},
                                                         {"urn:ietf:params:jmap:calendars", Json::object()},
                                                         {"urn:ietf:params:jmap:contacts", Json::object()},
                                                         {"urn:ietf:params:jmap:principals", Json::object()}}}}},
             {kMailOnly, Json{{"name", "Box"},
                              {"isPersonal", false},
                              {"isReadOnly", false},
                              {"accountCapabilities", Json{{"urn:ietf:params:jmap:mail", Json::object()}}}}}};
    server_.set_session(s);
    // The hook captures this, so the object has to stay where it was built; the mutex member
    // already rules out copying and moving. A wrapper can replace the hook through server() and
    // hand whatever it does not answer itself to answer().
    server_.set_methods([this](const std::string& name, const Json& args) { return dispatch(name, args); });
  }

  jmap::testing::FakeJmap& server() { return server_; }
  // One method call as the server answers it, for wrappers that add methods.
  std::pair<std::string, Json> answer(const std::string& name, const Json& args) { return dispatch(name, args); }
  std::string session_url() const { return server_.session_url(); }

  // ---- fixtures (thread-safe) ----

  std::string add_calendar(const std::string& account, Json cal) {
    // The default id is built before value() looks for one, so seq_ advances even when the
    // calendar brings its own. Adding one calendar with an id and then one without names the
    // second "cal2". A calendar with an id already present is replaced.
    std::lock_guard lock(mu_);
    auto& a = accounts_[account];
    std::string id = cal.value("id", "cal" + std::to_string(++seq_));
    cal["id"] = id;
    if (!cal.contains("myRights")) cal["myRights"] = all_rights();
    a.calendars[id] = cal;
    return id;
  }
  // seq_ is shared by all kinds of object: a calendar and then an event, both without ids, become
  // "cal1" and "ev2". Nothing here checks calendarIds or @type, so a fixture can hold an event
  // that set_events() would refuse.
  std::string add_event(const std::string& account, Json ev) {
    std::lock_guard lock(mu_);
    std::string id = ev.value("id", "ev" + std::to_string(++seq_));
    ev["id"] = id;
    if (!ev.contains("uid")) ev["uid"] = "uid-" + id;
    accounts_[account].events[id] = ev;
    return id;
  }
  std::string add_book(const std::string& account, Json book) {
    std::lock_guard lock(mu_);
    std::string id = book.value("id", "book" + std::to_string(++seq_));
    book["id"] = id;
    if (!book.contains("myRights")) book["myRights"] = Json{{"mayRead", true}, {"mayWrite", true}};
    accounts_[account].books[id] = book;
    return id;
  }
  // The card is stored as given, without the @type and address book checks of set_cards(). Cards
  // for an account that does not exist yet create it, since accounts_ is filled on first use.
  std::string add_card(const std::string& account, Json card) {
    std::lock_guard lock(mu_);
    std::string id = card.value("id", "card" + std::to_string(++seq_));
    card["id"] = id;
    accounts_[account].cards[id] = card;
    return id;
  }
  // The principal needs a string "id": get_principals() and query_principals() read it without a
  // fallback, and availability() finds the busy blocks by it. Each block is an object with
  // utcStart and utcEnd. Principals belong to no account, so every account that may ask sees the
  // same ones.
  void add_principal(Json p, std::vector<Json> busy = {}) {
    std::lock_guard lock(mu_);
    principals_.push_back(p);
    busy_[p.value("id", "")] = std::move(busy);
  }
  // A node, with a stored blob for files.
  std::string add_node(Json node, const std::string& content = "") {
    // The blob is stored before mu_ is taken, which is why blob_seq_ is atomic. Only a "File" gets
    // one; content passed with any other type is ignored, and a file's own blobId and size are
    // overwritten to fit the stored content.
    std::string blob;
    if (node.value("@type", "") == "File") {
      blob = "N" + std::to_string(++blob_seq_);
      server_.put_blob(blob, content);
    }
    std::lock_guard lock(mu_);
    std::string id = node.value("id", "n" + std::to_string(++seq_));
    node["id"] = id;
    if (!node.contains("modified")) node["modified"] = "2026-01-01T00:00:00Z";
    if (!blob.empty()) {
      node["blobId"] = blob;
      node["size"] = content.size();
    }
    // Logging before storing is harmless, because both happen under one lock and node_changes()
    // looks at the nodes only when it is asked.
    node_changed(accounts_[kMe], id);
    accounts_[kMe].nodes[id] = node;
    return id;
  }
  // The script is not run through sievec and its name is not compared with others, so tests can
  // plant scripts that set_scripts() would refuse. An active one takes over from the script that
  // was active before, as the account holds a single active id.
  std::string add_sieve(const std::string& name, const std::string& content, bool active) {
    std::string blob = "S" + std::to_string(++blob_seq_);
    server_.put_blob(blob, content);
    std::lock_guard lock(mu_);
    auto& a = accounts_[kMe];
    std::string id = "sieve" + std::to_string(++seq_);
    a.scripts[id] = Json{{"id", id}, {"name", name}, {"blobId", blob}};
    if (active) a.active = id;
    return id;
  }
  // null: the server holds no vacation object at all.
  void set_vacation(Json v) {
    std::lock_guard lock(mu_);
    vacation_ = std::move(v);
  }
  // File-node changes the server can no longer calculate from older states.
  void forget_node_changes() {
    // A client holding exactly the current state can still ask and gets an empty answer. With the
    // state at 5, sinceState "4" is refused afterwards and "5" is accepted.
    std::lock_guard lock(mu_);
    accounts_[kMe].changes_floor = accounts_[kMe].state;
  }
  // Calls of that method answer "serverFail".
  void fail(const std::string& method, bool on = true) {
    // This switch is tested before the fail_after() counter, so calls refused by it do not use
    // that counter up, and switching it off leaves the counter as it stands.
    std::lock_guard lock(mu_);
    if (on) {
      failing_.insert(method);
    } else {
      failing_.erase(method);
    }
  }
  // Calls of that method answer "serverFail" once `answered` of them have
  // answered.
  void fail_after(const std::string& method, int answered) {
    std::lock_guard lock(mu_);
    // Setting a number again restarts the count for that method. The counter stays until then,
    // whatever fail() is told.
    fail_after_[method] = answered;
  }
  // Every FileNode/changes answer reports more changes, for ever.
  void set_endless_changes(bool on) {
    std::lock_guard lock(mu_);
    endless_changes_ = on;
  }

  Json vacation() {
    std::lock_guard lock(mu_);
    return vacation_;
  }
  // Returns a copy taken under the lock, as the readers below do, so a test can walk it while the
  // server goes on changing the account. Asking for an account not seen before creates it empty.
  std::map<std::string, Json> events(const std::string& account) {
    std::lock_guard lock(mu_);
    return accounts_[account].events;
  }
  std::map<std::string, Json> cards(const std::string& account) {
    std::lock_guard lock(mu_);
    return accounts_[account].cards;
  }
  std::map<std::string, Json> nodes() {
    std::lock_guard lock(mu_);
    return accounts_[kMe].nodes;
  }
  std::map<std::string, Json> scripts() {
    std::lock_guard lock(mu_);
    return accounts_[kMe].scripts;
  }
  std::string active_script() {
    std::lock_guard lock(mu_);
    return accounts_[kMe].active;
  }
  std::string blob(const std::string& id) { return server_.blob(id).value_or(""); }
  // Method names of every call so far.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& [name, _] : server_.calls()) out.push_back(name);
    return out;
  }

 private:
  // Everything one account holds, each map keyed by object id. Since std::map sorts its keys as
  // text, listings come in that order: "card10" stands before "card2". The active script is
  // recorded only by its id, empty when there is none.
  struct Account {
    std::map<std::string, Json> calendars, events, books, cards, nodes, scripts;
    std::string active;
    long state = 1;                                      // file-node state
    long changes_floor = 0;                              // oldest state changes can be given from
    std::vector<std::pair<long, std::string>> node_log;  // state after the change, node id
  };

  static Json all_rights() {
    return Json{{"mayReadFreeBusy", true}, {"mayReadItems", true}, {"mayWriteAll", true},
                {"mayDelete", true},       {"mayShare", true},     {"mayAdmin", true}};
  }
  // A method-level error: the reply's name becomes "error" in place of the method name, and the
  // whole call counts as refused. Failures of single objects inside a set call go through
  // set_error() instead.
  static std::pair<std::string, Json> error(const std::string& type, const std::string& desc = "") {
    Json e{{"type", type}};
    if (!desc.empty()) e["description"] = desc;
    return {"error", e};
  }
  // A missing key or a value of another type gives an empty string. value() with a string default
  // would throw on the wrong type, which matters for arguments straight from a client.
  static std::string str_of(const Json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  // Gives every change a number of its own and keeps node_log sorted by it, which node_changes()
  // relies on to stop early. The account starts at state 1, so the first change is logged as 2.
  // Call it with mu_ held.
  void node_changed(Account& a, const std::string& id) {
    ++a.state;
    a.node_log.emplace_back(a.state, id);
  }

  std::pair<std::string, Json> dispatch(const std::string& name, const Json& args) {
    // Held for the whole call, so each call sees and leaves a consistent account. std::mutex is
    // not recursive: code reached from here must not call the public fixtures or readers that lock
    // mu_, or the thread would wait for itself. blob contents can still be read, as that goes to
    // server_.
    std::lock_guard lock(mu_);
    if (failing_.count(name)) return error("serverFail", "failing on purpose");
    // The counter is compared before it is lowered. With fail_after(name, 2) it reads 2, then 1,
    // and both calls are answered; the third reads 0 and fails, and so do later ones as it sinks
    // below zero.
    if (auto it = fail_after_.find(name); it != fail_after_.end() && it->second-- <= 0) {
      return error("serverFail", "failing on purpose");
    }
    const std::string acc = str_of(args, "accountId");
    // Checked before accounts_ is touched, as the lookup below would otherwise create an account
    // for whatever id a client sends.
    if (acc != kMe && acc != kShared && acc != kMailOnly) return error("accountNotFound");
    Account& a = accounts_[acc];
    // A name without a slash is harmless: find() gives npos, so type is the whole name, and npos +
    // 1 wraps to 0, so op is the whole name too. Neither matches a branch.
    const auto slash = name.find('/');
    const std::string type = name.substr(0, slash), op = name.substr(slash + 1);
    if (type == "Calendar")
      return op == "get"   ? get(a.calendars, name, args, acc)
             : op == "set" ? set_calendars(a, args, acc)
                           : error("unknownMethod");
    if (type == "CalendarEvent") {
      if (op == "get") return get_events(a, args, acc);
      if (op == "query") return query_events(a, args, acc);
      if (op == "set") return set_events(a, args, acc);
      if (op == "parse") return parse_events(args, acc);
    }
    if (type == "AddressBook")
      return op == "get"   ? get(a.books, name, args, acc)
             : op == "set" ? set_books(a, args, acc)
                           : error("unknownMethod");
    if (type == "ContactCard") {
      if (op == "get") return get(a.cards, name, args, acc);
      if (op == "query") return query_cards(a, args, acc);
      if (op == "set") return set_cards(a, args, acc);
    }
    if (type == "Principal") {
      if (op == "get") return get_principals(args, acc);
      if (op == "query") return query_principals(args, acc);
      if (op == "getAvailability") return availability(args, acc);
    }
    // The types below exist for kMe alone. An unknown operation of a type handled above in an if
    // block also falls through to here: "ContactCard/copy" is answered accountNotSupportedByMethod
    // for kShared, but unknownMethod for kMe.
    if (acc != kMe) return error("accountNotSupportedByMethod");
    if (type == "FileNode") {
      // Passes the account's real state, where other types use the fixed default, so that a client
      // can hand it back as sinceState in FileNode/changes.
      if (op == "get") return get(a.nodes, name, args, acc, std::to_string(a.state));
      if (op == "changes") return node_changes(a, args, acc);
      if (op == "set") return set_nodes(a, args, acc);
    }
    if (type == "SieveScript") {
      if (op == "get") return get_scripts(a, args, acc);
      if (op == "set") return set_scripts(a, args, acc);
      if (op == "validate") return validate(args, acc);
    }
    if (type == "VacationResponse" && op == "get") {
      Json list = vacation_.is_null() ? Json::array() : Json::array({vacation_});
      return {name, Json{{"accountId", acc}, {"state", "1"}, {"list", list}, {"notFound", Json::array()}}};
    }
    if (type == "VacationResponse" && op == "set") {
      // The single vacation object is put in a map of one entry so that set_objects() can patch
      // and check it. When the server holds none the map is empty, and an update of "singleton" is
      // answered notFound. Only "update" is passed on; create and destroy requests have no effect
      // and no mention in the answer.
      std::map<std::string, Json> one;
      if (!vacation_.is_null()) one["singleton"] = vacation_;
      auto o = set_objects(
          one, Json{{"update", args.value("update", Json::object())}}, "v",
          [](Json& v, bool) -> std::optional<Json> {
            for (const char* k : {"fromDate", "toDate", "subject", "textBody", "htmlBody"}) {
              if (v.contains(k) && !v[k].is_null() && !v[k].is_string()) return set_error("invalidProperties", {k});
            }
            // The default is a Json value, so value() hands back whatever is stored without
            // converting it. A string or null here therefore reaches is_boolean() and gives a
            // proper set error rather than an exception.
            if (!v.value("isEnabled", Json(false)).is_boolean()) return set_error("invalidProperties", {"isEnabled"});
            return std::nullopt;
          },
          no_error);
      // set_objects() worked on the copy, so the result has to be carried back. After a refused
      // update the entry still holds the old object, and storing it again changes nothing.
      if (one.count("singleton")) vacation_ = one["singleton"];
      return {name, set_answer(acc, o)};
    }
    return error("unknownMethod");
  }

  // ---- generic /get, /query, /set ----

  std::pair<std::string, Json> get(const std::map<std::string, Json>& objects, const std::string& name,
                                   const Json& args, const std::string& acc, const std::string& state = "1") {
    const Json ids = args.value("ids", Json());
    if (!ids.is_null() && !ids.is_array()) return error("invalidArguments", "ids");
    // Without ids the call asks for everything, and the limit then applies to the number of stored
    // objects. With max_get at 256, an account of 257 cards refuses a get without ids, and the
    // client has to query and fetch in portions.
    const size_t count = ids.is_null() ? objects.size() : ids.size();
    if (count > static_cast<size_t>(limits_.max_get)) return error("requestTooLarge");
    Json list = Json::array(), not_found = Json::array();
    // The id is returned even if the client did not list it, as JMAP requires. Properties the
    // object lacks are left out without an error, and names that are not strings are skipped.
    auto pick = [&](const Json& o) {
      if (!args.contains("properties") || !args["properties"].is_array()) return o;
      Json out{{"id", o["id"]}};
      for (const auto& p : args["properties"]) {
        if (p.is_string() && o.contains(p.get<std::string>())) out[p.get<std::string>()] = o[p.get<std::string>()];
      }
      return out;
    };
    if (ids.is_null()) {
      for (const auto& [_, o] : objects) list.push_back(pick(o));
    } else {
      for (const auto& id : ids) {
        // An id that is not a string cannot match and is returned in notFound as it came. An id
        // asked for twice is answered twice.
        auto it = id.is_string() ? objects.find(id.get<std::string>()) : objects.end();
        if (it == objects.end()) {
          not_found.push_back(id);
        } else {
          list.push_back(pick(it->second));
        }
      }
    }
    return {name, Json{{"accountId", acc}, {"state", state}, {"list", list}, {"notFound", not_found}}};
  }

  // One page of matching ids: position, the server's clamp, the total.
  std::pair<std::string, Json> query(const std::string& name, const std::vector<std::string>& matching,
                                     const Json& args, const std::string& acc) {
    long position = args.value("position", 0L);
    if (position < 0) return error("invalidArguments", "position");
    // An absent or non-numeric limit means no limit in practice. Zero is allowed and gives an
    // empty page.
    long limit = args.contains("limit") && args["limit"].is_number() ? args["limit"].get<long>() : 1000000;
    if (limit < 0) return error("invalidArguments", "limit");
    Json out{{"accountId", acc}, {"queryState", "1"}, {"canCalculateChanges", false}, {"position", position}};
    // With max_query 4 and 10 matches, a call for position 8 and limit 50 is cut to limit 4 and
    // returns the items at 8 and 9. The answer names the limit only if it was cut and report_limit
    // is on; otherwise the client can learn of the clamp only from the short page.
    if (limits_.max_query > 0 && limit > limits_.max_query) {
      limit = limits_.max_query;
      if (limits_.report_limit) out["limit"] = limit;
    }
    Json ids = Json::array();
    if (limits_.never_last) {
      // With 3 matches, position 2 and limit 4, the indexes are 2, 0, 1 and 2 again. The empty
      // check stands in the loop condition to keep the modulo from dividing by zero. Use max_query
      // along with never_last, since a call without a limit otherwise collects 1000000 ids.
      for (long i = position; !matching.empty() && i < position + limit; ++i)
        ids.push_back(matching[static_cast<std::size_t>(i) % matching.size()]);
      out["ids"] = ids;
      return {name, out};
    }
    // A position past the end is no error and gives an empty page, which a client can take as the
    // end of the list.
    for (long i = position; i < static_cast<long>(matching.size()) && i < position + limit; ++i)
      ids.push_back(matching[i]);
    out["ids"] = ids;
    if (args.value("calculateTotal", false)) out["total"] = matching.size();
    return {name, out};
  }

  // What set_objects() did, object by object. The created and not_created entries are keyed by the
  // client's creation id, the update and destroy ones by the object's id; only destroyed is a
  // plain list.
  struct SetOutcome {
    Json created = Json::object(), updated = Json::object(), destroyed = Json::array();
    Json not_created = Json::object(), not_updated = Json::object(), not_destroyed = Json::object();
  };
  static Json set_answer(const std::string& acc, const SetOutcome& o) {
    Json out{{"accountId", acc}, {"oldState", "1"}, {"newState", "2"}};
    // JMAP wants null rather than an empty map or list for a part with nothing to report. The two
    // states above are constants and do not follow Account::state.
    auto put = [&](const char* k, const Json& v) { out[k] = v.empty() ? Json(nullptr) : v; };
    put("created", o.created);
    put("updated", o.updated);
    put("destroyed", o.destroyed);
    put("notCreated", o.not_created);
    put("notUpdated", o.not_updated);
    put("notDestroyed", o.not_destroyed);
    return out;
  }
  // Describes why one object of a set call was refused, while the rest of the call goes on. props
  // names the offending properties and is left out when empty, as is the description.
  static Json set_error(const std::string& type, std::vector<std::string> props = {}, const std::string& desc = "") {
    Json e{{"type", type}};
    if (!props.empty()) e["properties"] = props;
    if (!desc.empty()) e["description"] = desc;
    return e;
  }

  // Applies create, update (JMAP patches) and destroy with the checks given.
  template <class Check, class Destroy>
  SetOutcome set_objects(std::map<std::string, Json>& objects, const Json& args, const std::string& prefix,
                         Check&& check, Destroy&& may_destroy,
                         std::map<std::string, std::string>* created_ids = nullptr) {
    // The three parts run in the order create, update, destroy, each object on its own: a refusal
    // is recorded and the loop moves on, with no rollback of earlier successes. check may complete
    // or correct the object before it is stored, and returning nullopt accepts it.
    SetOutcome o;
    if (auto c = args.find("create"); c != args.end() && c->is_object()) {
      for (auto it = c->begin(); it != c->end(); ++it) {
        Json obj = *it;
        if (obj.contains("id")) {
          o.not_created[it.key()] = set_error("invalidProperties", {"id"});
          continue;
        }
        // The number is used up even if the check then refuses the object, so ids may have gaps.
        // The id is set before the check because checks compare it with those of other objects or
        // derive values from it.
        std::string id = prefix + std::to_string(++seq_);
        obj["id"] = id;
        if (auto e = check(obj, true)) {
          o.not_created[it.key()] = *e;
          continue;
        }
        objects[id] = obj;
        o.created[it.key()] = Json{{"id", id}};
        // Lets the caller turn a reference to a creation id into the real id once the call is
        // done; set_scripts() needs this to activate a script created in the same call.
        if (created_ids) (*created_ids)[it.key()] = id;
      }
    }
    if (auto u = args.find("update"); u != args.end() && u->is_object()) {
      for (auto it = u->begin(); it != u->end(); ++it) {
        auto found = objects.find(it.key());
        if (found == objects.end()) {
          o.not_updated[it.key()] = set_error("notFound");
          continue;
        }
        // Patch and check work on a copy, so a patch that fails halfway or a refused result leaves
        // the stored object as it was.
        Json obj = found->second;
        try {
          pim::apply_patch(obj, *it);
        } catch (const std::exception& e) {
          o.not_updated[it.key()] = set_error("invalidPatch", {}, e.what());
          continue;
        }
        // Naming the id in a patch is refused even if the value is unchanged. The first comparison
        // catches a patch that altered it by other means.
        if (obj.value("id", "") != it.key() || (it->contains("id"))) {
          o.not_updated[it.key()] = set_error("invalidProperties", {"id"});
          continue;
        }
        // found is still used after this, so a check passed in here must not erase entries of the
        // map it checks against.
        if (auto e = check(obj, false)) {
          o.not_updated[it.key()] = *e;
          continue;
        }
        found->second = obj;
        // In JMAP, null for an updated object means the server has no further property values to
        // tell the client.
        o.updated[it.key()] = nullptr;
      }
    }
    if (auto d = args.find("destroy"); d != args.end() && d->is_array()) {
      for (const auto& id : *d) {
        std::string k = id.is_string() ? id.get<std::string>() : "";
        if (!objects.count(k)) {
          o.not_destroyed[k] = set_error("notFound");
          continue;
        }
        // may_destroy does more than judge: it may also remove what hangs on the object, even
        // other entries of this same map. That is why the object is erased by key afterwards and
        // not through an iterator found earlier. An id removed as a dependant before its own turn
        // comes is answered notFound.
        if (auto e = may_destroy(k)) {
          o.not_destroyed[k] = *e;
          continue;
        }
        objects.erase(k);
        o.destroyed.push_back(k);
      }
    }
    return o;
  }
  static std::optional<Json> no_error(const std::string&) { return std::nullopt; }

  // ---- calendars ----

  std::pair<std::string, Json> set_calendars(Account& a, const Json& args, const std::string& acc) {
    // Without this flag a calendar that still holds events cannot be destroyed. The rule is
    // applied by the destroy lambda below, which collects the events first and erases only after
    // deciding, so a refusal touches nothing and the map is not changed while it is being walked.
    const bool remove_events = args.value("onDestroyRemoveEvents", false);
    auto o = set_objects(
        a.calendars, args, "cal",
        [&](Json& c, bool created) -> std::optional<Json> {
          if (!c.contains("name") || !c["name"].is_string() || c["name"].get<std::string>().empty()) {
            return set_error("invalidProperties", {"name"});
          }
          // Only at creation are rights filled in; an update keeps what the object has after its
          // patch.
          if (created && !c.contains("myRights")) c["myRights"] = all_rights();
          return std::nullopt;
        },
        [&](const std::string& id) -> std::optional<Json> {
          std::vector<std::string> inside;
          for (const auto& [eid, e] : a.events) {
            if (e.contains("calendarIds") && e["calendarIds"].contains(id)) inside.push_back(eid);
          }
          if (!inside.empty() && !remove_events) return set_error("calendarHasEvent");
          for (const auto& eid : inside) a.events.erase(eid);
          return std::nullopt;
        });
    return {"Calendar/set", set_answer(acc, o)};
  }

  std::pair<std::string, Json> get_events(Account& a, const Json& args, const std::string& acc) {
    // Which of the two spellings is unknown depends on singular_rule. Asking for the wrong one
    // refuses the whole call, so a client has to find out which form this server speaks;
    // set_events() refuses the same name on writing.
    const std::string wrong = limits_.singular_rule ? "recurrenceRules" : "recurrenceRule";
    if (auto p = args.find("properties"); p != args.end() && p->is_array()) {
      for (const auto& x : *p) {
        if (x == wrong) return error("invalidArguments", "unknown property " + wrong);
      }
    }
    return get(a.events, "CalendarEvent/get", args, acc);
  }

  // Missing and non-string values both give nullopt. query_events() takes that as an open end of
  // the window, while availability() refuses the call.
  static std::optional<Instant> utc(const Json& f, const char* k) {
    auto it = f.find(k);
    if (it == f.end() || !it->is_string()) return std::nullopt;
    return Instant::parse_rfc3339(it->get<std::string>());
  }

  // Whether some instance of the event overlaps [after, before). Rules the
  // client's expansion refuses leave the server its start to go by.
  static bool in_window(const Json& raw, std::optional<Instant> after, std::optional<Instant> before) {
    // An open end is replaced by a fixed one, as the expansion needs two bounds: Unix time 0
    // below, and 4102444800 above, which is the start of the year 2100.
    Instant from = after ? *after : Instant::from_unix(0);
    Instant to = before ? *before : Instant::from_unix(4102444800);
    try {
      auto ev = json::from_json<pim::Event>(raw);
      ev.normalize();
      try {
        return !pim::expand_event(ev, from, to, nullptr).empty();
      } catch (const Error& e) {
        // Only errors that mark the event as hostile fall back to testing its start alone, with
        // the start included and the end excluded. Other errors are thrown on and, like a start
        // that cannot be read, end in the outer handler, which counts the event as outside the
        // window.
        if (!pim::is_hostile_object(e)) throw;
        const Instant start = pim::parse_local(ev.start, nullptr);
        return !(start < from) && start < to;
      }
    } catch (const std::exception&) {
      return false;
    }
  }

  // Filter conditions are combined, so an event has to pass each one given. The expansion is run
  // only when a window is asked for; an event that cannot be converted is therefore found by a
  // query without after and before, but not by one with them.
  std::pair<std::string, Json> query_events(Account& a, const Json& args, const std::string& acc) {
    Json f = args.value("filter", Json::object());
    if (f.is_null()) f = Json::object();
    auto after = utc(f, "after"), before = utc(f, "before");
    std::vector<std::pair<std::string, std::string>> matching;  // start, id
    for (const auto& [id, e] : a.events) {
      if (f.contains("uid") && e.value("uid", "") != f["uid"]) continue;
      if (f.contains("inCalendar") &&
          !(e.contains("calendarIds") && e["calendarIds"].contains(f["inCalendar"].get<std::string>())))
        continue;
      if ((after || before) && !in_window(e, after, before)) continue;
      matching.emplace_back(e.value("start", ""), id);
    }
    // Orders by the text of "start", then by id, which gives paging a stable order. Local times in
    // the fixed ISO form sort correctly as text, but time zones play no part in it.
    std::sort(matching.begin(), matching.end());
    std::vector<std::string> ids;
    for (auto& [_, id] : matching) ids.push_back(id);
    return query("CalendarEvent/query", ids, args, acc);
  }

  std::pair<std::string, Json> set_events(Account& a, const Json& args, const std::string& acc) {
    auto o = set_objects(
        a.events, args, "ev",
        [&](Json& e, bool created) -> std::optional<Json> {
          if (e.value("@type", "") != "Event") return set_error("invalidProperties", {"@type"});
          const char* wrong = limits_.singular_rule ? "recurrenceRules" : "recurrenceRule";
          // Null is accepted here and then erased, so a client may clear the spelling this server
          // does not know without being refused; only a real value is an error.
          if (e.contains(wrong) && !e[wrong].is_null()) return set_error("invalidProperties", {wrong});
          e.erase(wrong);
          if (!e.contains("calendarIds") || !e["calendarIds"].is_object() || e["calendarIds"].empty()) {
            return set_error("invalidProperties", {"calendarIds"});
          }
          // This runs on the patched object, so moving an event is checked against its final set
          // of calendars: one unknown id among several refuses the whole change. Only the keys are
          // looked at.
          for (auto it = e["calendarIds"].begin(); it != e["calendarIds"].end(); ++it) {
            if (!a.calendars.count(it.key())) return set_error("invalidProperties", {"calendarIds"});
          }
          if (created && !e.contains("uid")) e["uid"] = "srv-" + e["id"].get<std::string>();
          // sendSchedulingMessages is an argument of the call, not of the event, so it applies to
          // each event created or updated in it. The status is written before the event is stored,
          // and a later get shows it.
          if (limits_.schedule_status && args.value("sendSchedulingMessages", false)) record_schedule_status(e);
          return std::nullopt;
        },
        no_error);
    return {"CalendarEvent/set", set_answer(acc, o)};
  }

  // Participants with the owner role are skipped, as the organizer does not receive its own
  // message. An event without a participants object is left alone, and earlier statuses of the
  // others are overwritten.
  static void record_schedule_status(Json& e) {
    auto parts = e.find("participants");
    if (parts == e.end() || !parts->is_object()) return;
    for (auto& p : *parts) {
      if (!p.is_object()) continue;
      const Json roles = p.value("roles", Json::object());
      if (roles.is_object() && roles.value("owner", false)) continue;
      const std::string address = p.value("calendarAddress", "");
      p["scheduleStatus"] = Json::array({address.ends_with(".invalid") ? "5.1" : "1.1"});
    }
  }

  // Sorts each blob into one of three results: parsed, not parsable or not found. Nothing is
  // stored in the account; a client takes the parsed events and creates them itself with
  // CalendarEvent/set.
  std::pair<std::string, Json> parse_events(const Json& args, const std::string& acc) {
    Json parsed = Json::object(), not_parsable = Json::array(), not_found = Json::array();
    for (const auto& b : args.value("blobIds", Json::array())) {
      auto data = server_.blob(b.get<std::string>());
      if (!data) {
        not_found.push_back(b);
        continue;
      }
      try {
        Json list = Json::array();
        for (const auto& cal : ical::parse(*data)) {
          Json ev = ical::event_to_js(cal);
          ev["@type"] = "Event";
          // The calendar's METHOD is copied onto the event in lower case, so "REQUEST" becomes
          // "request". If the property occurs more than once, the last one stays.
          for (const auto& p : cal.props) {
            if (iequals(p.name, "METHOD")) ev["method"] = to_lower(p.value);
          }
          list.push_back(ev);
        }
        // Assigned only after the whole blob went through, so one calendar that fails to convert
        // puts the blob in notParsable without a partial result.
        parsed[b.get<std::string>()] = list;
      } catch (const std::exception&) {
        not_parsable.push_back(b);
      }
    }
    return {"CalendarEvent/parse", Json{{"accountId", acc},
                                        {"parsed", parsed.empty() ? Json(nullptr) : parsed},
                                        {"notParsable", not_parsable},
                                        {"notFound", not_found}}};
  }

  // ---- contacts ----

  std::pair<std::string, Json> set_books(Account& a, const Json& args, const std::string& acc) {
    // Works like the calendar counterpart: a book with cards is refused unless this flag is set.
    // The cards to remove are gathered first and erased once the decision is made.
    const bool remove = args.value("onDestroyRemoveContents", false);
    auto o = set_objects(
        a.books, args, "book",
        [&](Json& b, bool created) -> std::optional<Json> {
          if (!b.contains("name") || !b["name"].is_string()) return set_error("invalidProperties", {"name"});
          if (created && !b.contains("myRights")) b["myRights"] = Json{{"mayRead", true}, {"mayWrite", true}};
          return std::nullopt;
        },
        [&](const std::string& id) -> std::optional<Json> {
          std::vector<std::string> inside;
          for (const auto& [cid, c] : a.cards) {
            if (c.contains("addressBookIds") && c["addressBookIds"].contains(id)) inside.push_back(cid);
          }
          if (!inside.empty() && !remove) return set_error("addressBookHasContents");
          for (const auto& cid : inside) a.cards.erase(cid);
          return std::nullopt;
        });
    return {"AddressBook/set", set_answer(acc, o)};
  }

  // Without inAddressBook, or with a null filter, every card of the account matches. The ids
  // follow the map's text order, so pages fit together as long as no card is added or removed in
  // between.
  std::pair<std::string, Json> query_cards(Account& a, const Json& args, const std::string& acc) {
    Json f = args.value("filter", Json::object());
    if (f.is_null()) f = Json::object();
    std::vector<std::string> ids;
    for (const auto& [id, c] : a.cards) {
      if (f.contains("inAddressBook") &&
          !(c.contains("addressBookIds") && c["addressBookIds"].contains(f["inAddressBook"].get<std::string>()))) {
        continue;
      }
      ids.push_back(id);
    }
    return query("ContactCard/query", ids, args, acc);
  }

  // A card has to name at least one address book, and each book named has to exist. The check sees
  // the card after patching, so taking it out of its last book by an update is refused and the
  // stored card stays as it was.
  std::pair<std::string, Json> set_cards(Account& a, const Json& args, const std::string& acc) {
    auto o = set_objects(
        a.cards, args, "card",
        [&](Json& c, bool) -> std::optional<Json> {
          if (c.value("@type", "") != "Card") return set_error("invalidProperties", {"@type"});
          if (!c.contains("addressBookIds") || !c["addressBookIds"].is_object() || c["addressBookIds"].empty()) {
            return set_error("invalidProperties", {"addressBookIds"});
          }
          for (auto it = c["addressBookIds"].begin(); it != c["addressBookIds"].end(); ++it) {
            if (!a.books.count(it.key())) return set_error("invalidProperties", {"addressBookIds"});
          }
          return std::nullopt;
        },
        no_error);
    return {"ContactCard/set", set_answer(acc, o)};
  }

  // ---- principals ----

  std::pair<std::string, Json> get_principals(const Json& args, const std::string& acc) {
    // Principals are kept in a list to preserve their order for queries, so a map is built here
    // for get() to work on. Of two with the same id, the later one is returned.
    std::map<std::string, Json> all;
    for (const auto& p : principals_) all[p["id"].get<std::string>()] = p;
    Json a = args;
    return get(all, "Principal/get", a, acc);
  }

  // Matching ignores case: email has to be equal as a whole, while text may occur anywhere in the
  // name, email or description. With both given, both have to hold. Results keep the order in
  // which the principals were added.
  std::pair<std::string, Json> query_principals(const Json& args, const std::string& acc) {
    Json f = args.value("filter", Json::object());
    if (f.is_null()) f = Json::object();
    std::vector<std::string> ids;
    for (const auto& p : principals_) {
      if (f.contains("email") && to_lower(p.value("email", "")) != to_lower(f["email"].get<std::string>())) continue;
      if (f.contains("text")) {
        std::string t = to_lower(f["text"].get<std::string>());
        bool hit = false;
        for (const char* k : {"name", "email", "description"}) {
          if (to_lower(p.value(k, "")).find(t) != std::string::npos) hit = true;
        }
        if (!hit) continue;
      }
      ids.push_back(p["id"].get<std::string>());
    }
    return query("Principal/query", ids, args, acc);
  }

  // An unknown principal refuses the call with notFound, while a known one without busy blocks
  // gives an empty list. The window has to be given in full, with its start before its end.
  std::pair<std::string, Json> availability(const Json& args, const std::string& acc) {
    auto it = busy_.find(str_of(args, "id"));
    if (it == busy_.end()) return error("notFound");
    auto from = utc(args, "utcStart"), to = utc(args, "utcEnd");
    if (!from || !to || !(*from < *to)) return error("invalidArguments", "utcStart/utcEnd");
    Json list = Json::array();
    for (const auto& b : it->second) {
      auto s = utc(b, "utcStart"), e = utc(b, "utcEnd");
      // Two half-open spans overlap if each starts before the other ends. For a window from 10:00
      // to 12:00, a block from 9:00 to 10:00 is left out and one from 11:30 to 13:00 is returned
      // whole, not cut to the window.
      if (s && e && *s < *to && *from < *e) list.push_back(b);
    }
    return {"Principal/getAvailability", Json{{"accountId", acc}, {"list", list}}};
  }

  // ---- file nodes ----

  std::pair<std::string, Json> node_changes(Account& a, const Json& args, const std::string& acc) {
    long since = 0;
    try {
      // stol throws on text that is not a number and on overflow, and an absent sinceState arrives
      // as an empty string. All of these are answered like a state the server no longer knows, so
      // the client has to load everything anew.
      since = std::stol(str_of(args, "sinceState"));
    } catch (const std::exception&) {
      return error("cannotCalculateChanges");
    }
    if (since < a.changes_floor || since > a.state) return error("cannotCalculateChanges");
    long max = args.value("maxChanges", 1000L);
    std::vector<std::string> created, updated, destroyed;
    std::set<std::string> seen;
    long reached = since;
    for (const auto& [st, id] : a.node_log) {
      if (st <= since) continue;
      // The maximum counts distinct nodes, not log entries. With the log 2:n1, 3:n2, 4:n1,
      // sinceState 1 and a maximum of 1, n1 is taken at 2 and n2 ends the page, so newState is 2
      // and more is reported. Asking from 2 then gives n2, and from 3 gives n1 once more.
      if (static_cast<long>(seen.size()) >= max && !seen.count(id)) break;
      reached = st;
      if (!seen.insert(id).second) continue;
      // What is reported is the node's present condition, not the logged step: a node added and
      // then destroyed within the span appears only as destroyed. New nodes are listed as updated,
      // as the log does not tell the two apart.
      if (!a.nodes.count(id)) {
        destroyed.push_back(id);
      } else {
        updated.push_back(id);
      }
    }
    bool more = reached < a.state;
    if (endless_changes_) more = true;
    return {"FileNode/changes", Json{{"accountId", acc},
                                     {"oldState", std::to_string(since)},
                                     {"newState", std::to_string(reached)},
                                     {"hasMoreChanges", more},
                                     {"created", Json::array()},
                                     {"updated", updated},
                                     {"destroyed", destroyed}}};
  }

  // Changes are logged in two places. The destroy lambda logs removed descendants at once, while
  // created, updated and directly destroyed nodes are gathered in touched and logged after
  // set_objects() is done. Both lambdas add to touched only when they accept, so refused nodes
  // leave no log entry.
  std::pair<std::string, Json> set_nodes(Account& a, const Json& args, const std::string& acc) {
    const bool remove_children = args.value("onDestroyRemoveChildren", false);
    std::vector<std::string> touched;
    auto o = set_objects(
        a.nodes, args, "n",
        [&](Json& n, bool created) -> std::optional<Json> {
          const std::string type = n.value("@type", "");
          if (type != "File" && type != "Directory") return set_error("invalidProperties", {"@type"});
          const std::string name = n.value("name", "");
          if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            return set_error("invalidProperties", {"name"});
          }
          std::string parent =
              n.contains("parentId") && n["parentId"].is_string() ? n["parentId"].get<std::string>() : "";
          // count() comes first so that operator[] cannot add an empty node for an unknown parent.
          // A missing or null parentId puts the node at the top level.
          if (!parent.empty() && (!a.nodes.count(parent) || a.nodes[parent].value("@type", "") != "Directory")) {
            return set_error("invalidProperties", {"parentId"});
          }
          for (const auto& [id, other] : a.nodes) {
            std::string op =
                other.contains("parentId") && other["parentId"].is_string() ? other["parentId"].get<std::string>() : "";
            // Names are unique within one parent and compared with case. The node's own entry is
            // skipped, or an update that keeps its name would collide with its stored version.
            if (id != n["id"] && op == parent && other.value("name", "") == name) return set_error("alreadyExists");
          }
          if (type == "File") {
            auto blob = server_.blob(n.value("blobId", ""));
            if (!blob) return set_error("invalidProperties", {"blobId"});
            // The size comes from the blob, whatever the client sent, so it stays right when an
            // update points the file to other content.
            n["size"] = blob->size();
          }
          n["modified"] = "2026-01-02T03:04:05Z";
          (void)created;
          touched.push_back(n["id"].get<std::string>());
          return std::nullopt;
        },
        [&](const std::string& id) -> std::optional<Json> {
          std::vector<std::string> below{id};
          // below grows while it is walked, which gathers children level by level: for a directory
          // with a subdirectory holding one file it ends as the directory, the subdirectory and
          // the file. Entry 0 is the requested node itself, left for set_objects() to erase.
          for (size_t i = 0; i < below.size(); ++i) {
            for (const auto& [cid, c] : a.nodes) {
              if (c.contains("parentId") && c["parentId"] == below[i]) below.push_back(cid);
            }
          }
          if (below.size() > 1 && !remove_children) return set_error("nodeHasChildren");
          for (size_t i = 1; i < below.size(); ++i) {
            a.nodes.erase(below[i]);
            node_changed(a, below[i]);
          }
          touched.push_back(id);
          return std::nullopt;
        });
    // One entry for each accepted operation, so a node created by one item and changed by another
    // gets a number for each.
    for (const auto& id : touched) node_changed(a, id);
    return {"FileNode/set", set_answer(acc, o)};
  }

  // ---- sieve ----

  std::pair<std::string, Json> get_scripts(Account& a, const Json& args, const std::string& acc) {
    // isActive is worked out on a copy, because only Account::active records it. That way
    // activating another script needs no change to the scripts themselves.
    std::map<std::string, Json> all = a.scripts;
    for (auto& [id, s] : all) s["isActive"] = id == a.active;
    return get(all, "SieveScript/get", args, acc);
  }

  // Returns nullopt for a script that sievec compiles, else its output as the reason. It starts a
  // real process each time, and callers hold mu_, so other calls wait for it to end.
  std::optional<std::string> sieve_problem(const std::string& script) {
    corvane::testing::TempDir dir;
    auto path = dir / "s.sieve";
    // The stream is a temporary and is closed at the end of this statement, so the text is fully
    // written before sievec opens the file. Binary mode keeps line endings as the client sent
    // them.
    std::ofstream(path, std::ios::binary) << script;
    std::string out;
    corvane::testing::RunOptions o;
    o.output = &out;
    o.merge_stderr = true;
    int rc = corvane::testing::run_program({"sievec", path.string(), (dir / "s.svbin").string()}, o);
    if (rc == 0) return std::nullopt;
    // An empty result would leave the client's error without a reason, so a failure without output
    // gets a fixed text.
    return trim(out).empty() ? std::string("sievec failed") : trim(out);
  }

  std::pair<std::string, Json> validate(const Json& args, const std::string& acc) {
    auto data = server_.blob(str_of(args, "blobId"));
    if (!data) return error("invalidArguments", "blobId");
    auto problem = sieve_problem(*data);
    // A script that does not compile is still a successful call: the answer carries an error
    // object, or null when the script is fine. Only an unknown blob fails the call itself.
    Json err = problem ? Json{{"type", "invalidSieve"}, {"description", *problem}} : Json(nullptr);
    return {"SieveScript/validate", Json{{"accountId", acc}, {"error", err}}};
  }

  std::pair<std::string, Json> set_scripts(Account& a, const Json& args, const std::string& acc) {
    std::map<std::string, std::string> created;
    auto o = set_objects(
        a.scripts, args, "sieve",
        [&](Json& s, bool) -> std::optional<Json> {
          // Runs for updates too, so a mere renaming looks up the blob and compiles the script
          // again.
          auto data = server_.blob(s.value("blobId", ""));
          if (!data) return set_error("invalidProperties", {"blobId"});
          if (auto problem = sieve_problem(*data)) return set_error("invalidSieve", {}, *problem);
          for (const auto& [id, other] : a.scripts) {
            if (id != s["id"] && other.value("name", "") == s.value("name", "")) return set_error("alreadyExists");
          }
          // Whatever the client sent as isActive is dropped, since get_scripts() derives it.
          // Activation goes only through the two arguments read below.
          s.erase("isActive");
          return std::nullopt;
        },
        [&](const std::string& id) -> std::optional<Json> {
          // Judged by the script active before the call, as activation comes afterwards.
          // Destroying the active script while activating another in the same call is refused, and
          // that refusal also stops the activation.
          if (id == a.active) return set_error("scriptIsActive");
          return std::nullopt;
        },
        &created);
    const bool failed = !o.not_created.empty() || !o.not_updated.empty() || !o.not_destroyed.empty();
    if (!failed) {
      if (auto act = args.find("onSuccessActivateScript"); act != args.end() && act->is_string()) {
        std::string id = act->get<std::string>();
        // "#k1" stands for the script created under the creation id "k1" in this call and is
        // replaced by its real id. An unknown reference becomes an empty id, which no script has,
        // so the active script stays as it is.
        if (!id.empty() && id[0] == '#') id = created.count(id.substr(1)) ? created[id.substr(1)] : "";
        if (a.scripts.count(id)) a.active = id;
      } else if (args.value("onSuccessDeactivateScript", false)) {
        a.active.clear();
      }
    }
    return {"SieveScript/set", set_answer(acc, o)};
  }

  // Holds the session and the blobs and is used without mu_ in places such as blob() and
  // methods(). It is built first, and its hook is set only in the constructor body, when all other
  // members exist.
  jmap::testing::FakeJmap server_;
  Limits limits_;
  std::mutex mu_;  // guards everything below
  std::map<std::string, Account> accounts_;
  std::vector<Json> principals_;
  std::map<std::string, std::vector<Json>> busy_;
  Json vacation_ = Json{{"id", "singleton"}, {"isEnabled", false}};
  bool endless_changes_ = false;
  std::set<std::string> failing_;
  std::map<std::string, int> fail_after_;  // guarded by mu_
  int seq_ = 0;
  // Numbers the blobs of files and scripts together, so a file and then a script get "N1" and
  // "S2". It is the counter advanced outside mu_, hence atomic.
  std::atomic<int> blob_seq_{0};
};

}  // namespace corvane::jmapmail::testing

/*
 * Runs the API server in a test against fake stores, so that a request can be checked both by its
 * reply and by the store calls it caused. PimRig starts the manager and server, and when the
 * manager builds an account, the account's id decides which fakes of its Kit are attached. The
 * fakes of one Kit share a CallLog: a store call typically writes its line first and then throws
 * the planted error, if there is one. Most answers are fixed samples, while MemoryFiles really
 * keeps what is put into it. Kits belong to the rig, not to the manager, so they outlast a
 * restart.
 */
#pragma once
// A running API server over a real account manager whose accounts carry
// recording calendar, contact, file and settings stores, with the calendar,
// contact, settings, file and mail routes registered.

#include <date/tz.h>
#include <httplib.h>

#include <set>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/mail_routes_server.h"
#include "api/file_routes.h"
#include "api/pim_routes.h"
#include "app/pim_server.h"
#include "base/json.h"
#include "files/store.h"
#include "pim/answer_occurrences.h"
#include "pim/stores.h"
#include "support/api_client.h"

namespace corvane::api::testing {

// One log of store calls per account: "op arg arg ...".
class CallLog {
 public:
  // Called by the fakes before check(), so a call that is made to fail still shows in the log.
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Hands over the lines and leaves the log empty, so a test sees just the calls made since it
  // last asked.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // Set to make every store operation fail with it.
  void fail_with(std::optional<Error> err) {
    // The error stays planted for later calls too, until this is called again with nullopt.
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  void check() {
    std::lock_guard lock(mu_);
    if (fail_) throw *fail_;
  }

 private:
  // Guards both the lines and the planted error, since the server's handlers and the test can
  // reach them at the same time.
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<Error> fail_;
};

// Writes a list as one word of a log line: ids a and b give "[a|b]", an empty list gives "[]".
inline std::string join_ids(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "|" : "") + ids[i];
  return out + "]";
}

class FakeCalendars : public pim::CalendarStore {
 public:
  // Keeps a reference to the log, so the log must outlive the store.
  explicit FakeCalendars(CallLog& log) : log_(log) {}
  std::vector<pim::Calendar> calendars(const Context&) override {
    log_.add("calendars");
    log_.check();
    pim::Calendar c;
    c.id = "cal1";
    c.name = "Work";
    return {c};
  }
  void delete_calendar(const Context&, const std::string& id) override {
    log_.add("delete_calendar " + id);
    log_.check();
  }
  void delete_event(const Context&, const std::string& id, bool notify) override {
    // The last word records the notify flag, so a test can tell a deletion that informs the guests
    // from a silent one.
    log_.add("delete_event " + id + (notify ? " notify" : " quiet"));
    log_.check();
  }
  Json event(const Context&, const std::string& id) override {
    log_.add("event " + id);
    log_.check();
    return Json{{"id", id}, {"title", "Planning"}};
  }
  std::vector<pim::Occurrence> occurrences(const Context&, const std::vector<std::string>& ids, const Instant& from,
                                           const Instant& to, pim::Zone zone) override {
    // A missing time zone is logged as "-", which keeps the number of words in the line the same.
    log_.add("occurrences " + join_ids(ids) + " " + from.rfc3339() + " " + to.rfc3339() + " " +
             (zone ? zone.name() : std::string("-")));
    log_.check();
    pim::Occurrence o;
    o.event_id = "ev1";
    o.calendar_id = "cal1";
    o.title = "Planning";
    // The sample starts and ends at the start of the asked range, so it fits whatever range a test
    // uses.
    o.start = from;
    o.end = from;
    return {o};
  }
  // The calendar "cut" answers as one whose bounds left out all of it;
  // those whose ids begin with "unread" cannot be read.
  pim::OccurrenceAnswer occurrence_answer(const Context& ctx, const std::vector<std::string>& ids, const Instant& from,
                                          const Instant& to, pim::Zone zone, pim::ObjectBound* bound) override {
    // Applies only when "cut" is the sole id asked for. It returns before check(), so a planted
    // error does not reach this answer.
    if (ids == std::vector<std::string>{"cut"}) {
      log_.add("occurrences cut");
      pim::OccurrenceAnswer answer;
      answer.cut = true;
      return answer;
    }
    pim::OccurrenceAnswer answer = CalendarStore::occurrence_answer(ctx, ids, from, to, zone, bound);
    // One entry for each asked id, in the same order, because an entry does not say which calendar
    // it belongs to. The ids cal1 and unread2 give nullopt followed by the error.
    std::vector<std::optional<Error>> failures;
    for (const auto& id : ids) {
      if (id.rfind("unread", 0) == 0) {
        failures.push_back(Error("webdav: REPORT: 500 Internal Server Error"));
      } else {
        failures.push_back(std::nullopt);
      }
    }
    pim::settle_unread_calendars(answer, ids, failures);
    return answer;
  }
  std::string save_calendar(const Context&, const std::string& id, const Json& patch) override {
    // An empty id means a new calendar and leaves two spaces in the log line, "save_calendar
    // {...}"; the reply is then "cal-new". With an id, that id comes back. The patch is logged but
    // not stored, so calendars() goes on giving the same sample.
    log_.add("save_calendar " + id + " " + json::dump(patch));
    log_.check();
    return id.empty() ? "cal-new" : id;
  }
  std::string save_event(const Context&, const std::string& id, const Json& patch, bool send) override {
    // Ends in "send" or "nosend", so the log shows which choice about invitations reached the
    // store.
    log_.add("save_event " + id + " " + json::dump(patch) + (send ? " send" : " nosend"));
    log_.check();
    return id.empty() ? "ev-new" : id;
  }

 private:
  CallLog& log_;
};

class FakeContacts : public pim::ContactStore {
 public:
  // Shares the account's log by reference; like the calendars, it answers samples and stores
  // nothing.
  explicit FakeContacts(CallLog& log) : log_(log) {}
  std::vector<pim::AddressBook> address_books(const Context&) override {
    log_.add("address_books");
    log_.check();
    pim::AddressBook b;
    b.id = "book1";
    b.name = "People";
    return {b};
  }
  std::vector<Json> contacts(const Context&, const std::vector<std::string>& ids) override {
    // The asked books are only logged: the same single card comes back whichever ids are given.
    log_.add("contacts " + join_ids(ids));
    log_.check();
    return {Json{{"id", "card1"}, {"name", Json{{"full", "Carol"}}}}};
  }
  void delete_address_book(const Context&, const std::string& id) override {
    log_.add("delete_address_book " + id);
    log_.check();
  }
  void delete_contact(const Context&, const std::string& id) override {
    log_.add("delete_contact " + id);
    log_.check();
  }
  std::string save_address_book(const Context&, const std::string& id, const std::string& name) override {
    log_.add("save_address_book " + id + " " + name);
    log_.check();
    // Same rule as for calendars: an empty id creates and gets a fixed new id, any other id is
    // returned unchanged.
    return id.empty() ? "book-new" : id;
  }
  Json contact(const Context&, const std::string& id) override {
    log_.add("contact " + id);
    log_.check();
    return Json{{"id", id}, {"name", Json{{"full", "Carol"}}}};
  }
  std::string save_contact(const Context&, const std::string& id, const Json& patch) override {
    log_.add("save_contact " + id + " " + json::dump(patch));
    log_.check();
    return id.empty() ? "card-new" : id;
  }

 private:
  CallLog& log_;
};

class FakeSettings : public pim::AvailabilityStore,
                     public pim::OnlineMeetingStore,
                     public pim::DirectoryStore,
                     public pim::VacationStore,
                     public pim::RuleStore {
 public:
  // One object stands for five kinds of store, so a test reads their calls from one log, in the
  // order they were made.
  explicit FakeSettings(CallLog& log) : log_(log) {}
  std::vector<pim::Availability> availability(const Context&, const std::vector<std::string>& emails,
                                              const Instant& from, const Instant& to) override {
    log_.add("availability " + join_ids(emails) + " " + from.rfc3339() + " " + to.rfc3339());
    log_.check();
    std::vector<pim::Availability> out;
    // Gives one known entry per asked address, in the order asked, with no busy times filled in.
    for (const auto& e : emails) {
      pim::Availability a;
      a.email = e;
      a.known = true;
      out.push_back(a);
    }
    return out;
  }
  pim::OnlineMeeting create_online_meeting(const Context&, const std::string& provider, const std::string& subject,
                                           const Instant& start, const Instant& end) override {
    // Logs the length in seconds instead of the two times: a meeting from 10:00 to 10:30 ends the
    // line with "1800". The start is left for meeting_start.
    log_.add("create_online_meeting " + provider + " " + subject + " " +
             std::to_string(end.unix_seconds() - start.unix_seconds()));
    log_.check();
    // Set after check(), so a call that fails leaves the value of the last successful one.
    meeting_start = start;
    return {provider, "https://meet.example.org/1"};
  }
  // Neither logged nor failed by a planted error, so a test that counts calls does not see it.
  std::vector<std::string> providers(const Context&) override { return {"teamsForBusiness", "other"}; }
  std::vector<pim::DirectoryEntry> search_directory(const Context&, const std::string& text, int limit) override {
    log_.add("search_directory " + text + " " + std::to_string(limit));
    log_.check();
    pim::DirectoryEntry e;
    e.name = "Dana";
    e.email = "dana@example.org";
    return {e};
  }
  void set_vacation(const Context&, const pim::Vacation& v) override {
    // The whole setting is logged as JSON, so a test can compare every encoded field that came
    // through the API.
    log_.add("set_vacation " + json::encode(v));
    log_.check();
  }
  pim::Vacation vacation(const Context&) override {
    log_.add("vacation");
    log_.check();
    pim::Vacation v;
    v.is_enabled = true;
    v.subject = "Away";
    return v;
  }
  // Answers without logging or check(), as providers() does.
  std::vector<std::string> rule_actions() override { return {"move", "delete"}; }
  std::vector<pim::Rule> rules(const Context&) override {
    log_.add("rules");
    log_.check();
    pim::Rule r;
    r.id = "r1";
    r.name = "Newsletters";
    r.action = "move";
    return {r};
  }
  void set_rules(const Context&, const std::vector<pim::Rule>& rules) override {
    // Only the number of rules is logged and none are kept; rules() still answers its one sample
    // afterwards.
    log_.add("set_rules " + std::to_string(rules.size()));
    log_.check();
  }
  // Not covered by a lock, so read it once the request that sets it has been answered.
  Instant meeting_start;

 private:
  CallLog& log_;
};

// A JMAP-like calendar and contact service with the server operations.
class FakePim : public app::PimService, public app::PimServerOps {
 public:
  // The inner fakes get the same log as this object, so forwarded calls and server operations
  // appear in one sequence.
  explicit FakePim(CallLog& log) : log_(log), cal_(log), con_(log), set_(log) {}
  // Gives a plain pointer to this same object, which is valid only while the FakePim lives.
  app::PimServerOps* server_ops() override { return this; }
  app::Capabilities capabilities(const Context&) override { return {{"calendars", true}, {"contacts", true}}; }
  // The stores delegate to the plain fakes.
  std::vector<pim::Calendar> calendars(const Context& c) override { return cal_.calendars(c); }
  void delete_calendar(const Context& c, const std::string& id) override { cal_.delete_calendar(c, id); }
  void delete_event(const Context& c, const std::string& id, bool n) override { cal_.delete_event(c, id, n); }
  Json event(const Context& c, const std::string& id) override { return cal_.event(c, id); }
  // Only occurrences() is forwarded, not occurrence_answer(), so the special ids "cut" and
  // "unread..." of FakeCalendars have no effect through this class.
  std::vector<pim::Occurrence> occurrences(const Context& c, const std::vector<std::string>& ids, const Instant& f,
                                           const Instant& t, pim::Zone z) override {
    return cal_.occurrences(c, ids, f, t, z);
  }
  std::string save_calendar(const Context& c, const std::string& id, const Json& p) override {
    return cal_.save_calendar(c, id, p);
  }
  std::string save_event(const Context& c, const std::string& id, const Json& p, bool s) override {
    return cal_.save_event(c, id, p, s);
  }
  std::vector<pim::AddressBook> address_books(const Context& c) override { return con_.address_books(c); }
  std::vector<Json> contacts(const Context& c, const std::vector<std::string>& ids) override {
    return con_.contacts(c, ids);
  }
  void delete_address_book(const Context& c, const std::string& id) override { con_.delete_address_book(c, id); }
  void delete_contact(const Context& c, const std::string& id) override { con_.delete_contact(c, id); }
  std::string save_address_book(const Context& c, const std::string& id, const std::string& n) override {
    return con_.save_address_book(c, id, n);
  }
  Json contact(const Context& c, const std::string& id) override { return con_.contact(c, id); }
  std::string save_contact(const Context& c, const std::string& id, const Json& p) override {
    return con_.save_contact(c, id, p);
  }
  // Goes to this object's own FakeSettings, not to the Kit's. The two write to the same log, so
  // the lines look alike.
  std::vector<pim::DirectoryEntry> search_directory(const Context& c, const std::string& t, int l) override {
    return set_.search_directory(c, t, l);
  }
  void set_vacation(const Context& c, const pim::Vacation& v) override { set_.set_vacation(c, v); }
  pim::Vacation vacation(const Context& c) override { return set_.vacation(c); }

  std::vector<Json> parse_icalendar(const Context&, const std::string& blob) override {
    log_.add("parse_icalendar " + blob);
    log_.check();
    return {Json{{"title", "Invitation"}}};
  }
  std::string respond_invitation(const Context&, const std::string& blob, const std::vector<std::string>& addresses,
                                 const std::string& status) override {
    log_.add("respond_invitation " + blob + " " + join_ids(addresses) + " " + status);
    log_.check();
    return "ev-answered";
  }
  void share_address_book(const Context&, const std::string& id, const pim::ShareMap& m) override {
    // Logs how many entries the share map has, not whom it names.
    log_.add("share_address_book " + id + " " + std::to_string(m.size()));
    log_.check();
  }
  std::vector<app::SieveScript> sieve_scripts(const Context&) override {
    log_.add("sieve_scripts");
    log_.check();
    return {app::SieveScript{"s1", "main", true, "b1", "keep;", false}};
  }
  std::string save_sieve_script(const Context&, const std::string& id, const std::string& name,
                                const std::string& content, bool activate) override {
    // The name stands in brackets so that an empty one stays visible as "[]". The word "activate"
    // is added only when asked for; otherwise the line ends with the script's content.
    log_.add("save_sieve_script " + id + " [" + name + "] " + content + (activate ? " activate" : ""));
    log_.check();
    return id.empty() ? "s-new" : id;
  }
  void set_sieve_active(const Context&, const std::string& id) override {
    // Brackets again make an empty id visible, as "set_sieve_active []".
    log_.add("set_sieve_active [" + id + "]");
    log_.check();
  }
  void delete_sieve_script(const Context&, const std::string& id) override {
    log_.add("delete_sieve_script " + id);
    log_.check();
  }
  std::vector<app::Principal> principals(const Context&, const std::string& text,
                                         const std::optional<std::vector<std::string>>& ids) override {
    // Tells a missing id list, logged as "none", from an empty one, logged as "[]".
    log_.add("principals [" + text + "] " + (ids ? join_ids(*ids) : "none"));
    log_.check();
    return {app::Principal{"p1", "individual", "Erin", "erin@example.org", "", true}};
  }

 private:
  CallLog& log_;
  FakeCalendars cal_;
  FakeContacts con_;
  FakeSettings set_;
};

// Files in memory, with the error texts of the real stores.
class MemoryFiles : public files::Store {
 public:
  // The root is there from the start, and remove() and move() both refuse it, so listing "/" works
  // even in an empty store.
  explicit MemoryFiles(CallLog& log) : log_(log) { dirs_.insert("/"); }

  // Seeds a file for a test without a log line. The parent folder is neither checked nor created:
  // list() finds the file only if its folder exists.
  void put(const std::string& path, std::string data, std::string type = "application/octet-stream") {
    std::lock_guard lock(mu_);
    files_[files::clean(path)] = {std::move(data), std::move(type)};
  }
  bool exists(const std::string& path) {
    std::lock_guard lock(mu_);
    auto p = files::clean(path);
    return files_.count(p) > 0 || dirs_.count(p) > 0;
  }
  // An absent file and an empty one both give an empty string; exists() tells them apart.
  std::string content(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = files_.find(files::clean(path));
    return it == files_.end() ? std::string() : it->second.data;
  }
  std::string type(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = files_.find(files::clean(path));
    return it == files_.end() ? std::string() : it->second.type;
  }
  // The size open() reports instead of the real one (a store that lies).
  std::optional<std::int64_t> reported_size;

  void remove(const Context&, const std::string& path) override {
    // Logs the path as the caller passed it, before cleaning, so a test sees what the API handed
    // over.
    log_.add("remove " + path);
    log_.check();
    std::lock_guard lock(mu_);
    auto p = files::clean(path);
    if (p == "/") throw Error("the root folder cannot be deleted");
    if (files_.erase(p) == 0 && dirs_.erase(p) == 0) throw missing(p);
  }
  std::vector<files::File> list(const Context&, const std::string& folder) override {
    log_.add("list " + folder);
    log_.check();
    std::lock_guard lock(mu_);
    auto dir = files::clean(folder);
    if (dirs_.count(dir) == 0) throw missing(dir);
    std::vector<files::File> out;
    // The root must be left out because parent("/") is "/" again; without the check the root would
    // list itself as its own child.
    auto child = [&](const std::string& p) { return p != "/" && parent(p) == dir; };
    for (const auto& d : dirs_) {
      if (child(d)) out.push_back({d, name_of(d), true, 0, Instant(), "", ""});
    }
    for (const auto& [p, f] : files_) {
      if (child(p))
        out.push_back({p, name_of(p), false, static_cast<std::int64_t>(f.data.size()), Instant(), f.type, ""});
    }
    files::sort(out);
    return out;
  }
  std::string mkdir(const Context&, const std::string& parent_dir, const std::string& name) override {
    log_.add("mkdir " + parent_dir + " " + name);
    log_.check();
    // The result is not used, so a bad name can be refused only by an exception, which here comes
    // before anything is changed.
    files::valid_name(name);
    std::lock_guard lock(mu_);
    auto p = join(files::clean(parent_dir), name);
    // Files and folders share one set of names, so a folder cannot take the name of a file in the
    // same place.
    if (files_.count(p) || dirs_.count(p)) throw errorf("a file named {} already exists", quote(name));
    dirs_.insert(p);
    return p;
  }
  void move(const Context&, const std::string& from, const std::string& to) override {
    log_.add("move " + from + " " + to);
    log_.check();
    std::lock_guard lock(mu_);
    // The target is the full new path with the file's name, not the folder to move into.
    auto f = files::clean(from), t = files::clean(to);
    if (f == "/") throw Error("the root folder cannot be moved");
    auto it = files_.find(f);
    // Only files are looked up, so the path of a folder is answered as not found.
    if (it == files_.end()) throw missing(f);
    files_[t] = it->second;
    files_.erase(it);
  }
  files::OpenedFile open(const Context&, const std::string& path) override {
    log_.add("open " + path);
    log_.check();
    std::lock_guard lock(mu_);
    auto p = files::clean(path);
    // A folder gets an error of its own, so the caller can tell it from a path that does not
    // exist.
    if (dirs_.count(p)) throw errorf("invalid path: {} is not a file", p);
    auto it = files_.find(p);
    if (it == files_.end()) throw missing(p);
    files::OpenedFile f;
    f.reader = std::make_unique<StringReader>(it->second.data);
    f.content_type = it->second.type;
    // With reported_size set, the size no longer agrees with the data the reader gives, which lets
    // a test see how the API copes with a wrong length.
    f.size = reported_size ? *reported_size : static_cast<std::int64_t>(it->second.data.size());
    return f;
  }
  std::string upload(const Context&, const std::string& folder, const std::string& name, const std::string& type,
                     Reader& content, bool overwrite) override {
    log_.add("upload " + folder + " " + name + " " + type + (overwrite ? " overwrite" : ""));
    log_.check();
    files::valid_name(name);
    // Reads the whole upload before taking the lock, so a slow sender does not hold up other calls
    // on the store.
    std::string data = read_all(content);
    std::lock_guard lock(mu_);
    auto p = join(files::clean(folder), name);
    // Without overwrite an existing file stays as it is, though the content has been read by then.
    if (!overwrite && files_.count(p)) throw errorf("a file named {} already exists", quote(name));
    files_[p] = {std::move(data), type};
    return p;
  }

 private:
  struct Entry {
    std::string data;
    std::string type;
  };
  // Wraps ErrFileNotFound and also puts its text before the path, so the kind of error and the
  // path concerned both reach the caller.
  static Error missing(const std::string& p) {
    return wrapf(files::ErrFileNotFound, "{}: {}", files::ErrFileNotFound, p);
  }
  // The root is a case of its own: "/" and "a" give "/a" rather than "//a", while "/a" and "b"
  // give "/a/b".
  static std::string join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
  }
  // Expects a cleaned path that starts with a slash: "/a/b" gives "/a", and both "/a" and "/" give
  // "/".
  static std::string parent(const std::string& p) {
    auto slash = p.rfind('/');
    return slash == 0 ? "/" : p.substr(0, slash);
  }
  static std::string name_of(const std::string& p) { return p.substr(p.rfind('/') + 1); }

  CallLog& log_;
  // Guards dirs_ and files_. The log has its own lock, which is released before this one is taken
  // in the store operations.
  std::mutex mu_;
  std::set<std::string> dirs_;
  std::map<std::string, Entry> files_;
};

// What one test account carries; ids pick it: "full" has every store and
// the server operations, "dav" calendars, contacts, files and free/busy,
// "nomail" only files, anything else only mail.
struct Kit {
  // Must stay the first member: the fakes below take a reference to it when they are built, and
  // members are destroyed in reverse order, so it also goes last.
  CallLog log;
  std::shared_ptr<FakeCalendars> calendars = std::make_shared<FakeCalendars>(log);
  std::shared_ptr<FakeContacts> contacts = std::make_shared<FakeContacts>(log);
  // Serves "dav" accounts for free/busy, and "full" ones also for rules and meetings.
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>(log);
  std::shared_ptr<FakePim> pim = std::make_shared<FakePim>(log);
  std::shared_ptr<MemoryFiles> files = std::make_shared<MemoryFiles>(log);
  std::shared_ptr<FakeServerMail> mail = std::make_shared<FakeServerMail>("server");
};

// Holds everything one test needs, from configuration to running server. The manager, view and
// server are made anew by start(), while the configuration, the kits and the desktop stay for the
// rig's whole life.
struct PimRig : ManagerRig {
  PimRig() {
    // Opened here and not in start(), so that a restarted manager finds the accounts the test has
    // configured.
    cfg = config::open(dir.path() / "config");
    downloads = dir.path() / "downloads";
    std::filesystem::create_directories(downloads);
    desktop.downloads = downloads.string();
    ui = embedded_ui_files({{"index.html", "x"}});
    start();
  }
  // Stops the server and manager while the members they refer to still exist.
  ~PimRig() { stop(); }

  // A new manager and server over the same configuration, secrets and
  // stores, as at the next start of the program; the configured accounts
  // connect in the background.
  void restart() {
    // The order matters, as start() replaces the manager, view and server objects that stop() has
    // to shut down first. The constructor does not call mgr->start(), so only a restart connects
    // the configured accounts by itself.
    stop();
    start();
    mgr->start(Context());
  }

  void start() {
    app::ManagerSettings s;
    s.connect_timeout = std::chrono::seconds(5);
    s.shutdown_wait = std::chrono::milliseconds(100);
    s.upload_dir = dir.path() / "uploads";
    // Intervals of an hour are far longer than a test runs, so timed probes and retries do not
    // disturb what the test observes.
    s.offline.probe_tick = std::chrono::hours(1);
    s.offline.retry_first = std::chrono::hours(1);
    s.offline.retry_max = std::chrono::hours(1);
    mgr = app::make_manager(*cfg, keys, bus, Logger(), s);
    // Registers the one account type of the rig under the name "imap"; its builder hands every
    // account to build(). The lambda captures this, so the rig must stay in place while the
    // manager can still connect accounts.
    mgr->register_type({.name = "imap",
                        .build = [this](const Context&, const app::BuildInput& in) { return build(in); },
                        .dav = app::DavAttachment::all_later,
                        .record_identities = true});
    view = std::make_unique<TestManager>(*mgr, bus);
    // The server gets the view, the desktop and the UI files as objects owned by the rig, so these
    // must stay alive until the server is gone.
    server = std::make_unique<Server>(Server::Options{
        *view, desktop, *ui, Logger(), BuildInfo{"1", "c"}, {mail_routes(), pim_routes(), file_routes()}});
    server->listen();
    port = std::stoi(server->host().substr(server->host().rfind(':') + 1));
  }
  void stop() {
    // The server goes first, so that no request is still being handled when the manager shuts
    // down.
    server->shutdown(Context().with_timeout(std::chrono::seconds(30)));  // a loaded machine stops slowly
    mgr->shutdown();
    server.reset();
  }

  std::shared_ptr<app::Account> build(const app::BuildInput& in) {
    // While down is set, connecting fails as a refused connection would, and no Kit is created or
    // touched.
    if (down) throw Error("dav: connect 127.0.0.1:1: connection refused", NetKind::refused);
    Kit& k = kit(in.config.id);
    auto acc = std::make_shared<app::Account>();
    acc->config = in.config;
    const std::string& id = in.config.id;
    // The id is matched by its beginning, so "full2" is a full account too and a test can have
    // several of one sort, each with its own Kit.
    if (id.rfind("nomail", 0) != 0) acc->mail = k.mail;
    if (id.rfind("nomail", 0) == 0) {
      acc->files = k.files;
    } else if (id.rfind("full", 0) == 0) {
      // One FakePim fills the six slots from pim to vacation. The Kit's own calendars and contacts
      // are not used here, so a test of a "full" account should look at the log, which they share.
      acc->pim = k.pim;
      acc->calendars = k.pim;
      acc->contacts = k.pim;
      acc->directory = k.pim;
      acc->vacation = k.pim;
      // Rules, meetings and availability come from the Kit's FakeSettings, so meeting_start is to
      // be read from kit(id).settings.
      acc->rules = k.settings;
      acc->meetings = k.settings;
      acc->availability = k.settings;
      acc->files = k.files;
    } else if (id.rfind("dav", 0) == 0) {
      acc->calendars = k.calendars;
      acc->contacts = k.contacts;
      acc->files = k.files;
      acc->availability = k.settings;
    }
    // Runs last, so it can replace or clear anything set above.
    if (decorate) decorate(*acc);
    return acc;
  }
  // Optional change of every account built (real stores in place of fakes).
  std::function<void(app::Account&)> decorate;

  // Creates the Kit at first use, by the test or by build(), whichever comes first. A test can
  // thus seed files or plant an error before the account connects. Later calls with the id give
  // the same Kit, also after a restart.
  Kit& kit(const std::string& id) {
    std::lock_guard lock(mu);
    auto& k = kits[id];
    if (!k) k = std::make_unique<Kit>();
    return *k;
  }

  // Uses the current port and token, so take a new client after restart().
  httplib::Client client() const {
    httplib::Client c = corvane::testing::api_client(port, server->token());
    return c;
  }

  // Calendar, contact and file events since the last call ("type account").
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // Empties the subscription without waiting: an event published after this returns shows up in
    // the next call, and events of other types are dropped on the way.
    while (auto ev = sub.try_receive()) {
      if (ev->type.rfind("calendar.", 0) == 0 || ev->type.rfind("contacts.", 0) == 0 ||
          ev->type.rfind("files.", 0) == 0) {
        out.push_back(ev->type + " " + ev->account);
      }
    }
    return out;
  }

  // Atomic because the test sets it while the manager may be connecting accounts in the
  // background.
  std::atomic<bool> down{false};
  // Guards the kits map only; what is inside a Kit has locks of its own where it needs them.
  std::mutex mu;
  // Held by pointer because a Kit contains a mutex and cannot be moved, and so that references
  // given out by kit() stay valid as the map grows.
  std::map<std::string, std::unique_ptr<Kit>> kits;
  std::unique_ptr<TestManager> view;
  RecordingDesktop desktop;
  std::filesystem::path downloads;
  std::unique_ptr<UiFiles> ui;
  // Declared after the view, desktop and UI files it refers to, so it is destroyed before them.
  std::unique_ptr<Server> server;
  int port = 0;
};

}  // namespace corvane::api::testing

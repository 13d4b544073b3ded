/*
 * Drives the account manager through its public calls, with a temporary configuration folder, an
 * in-memory keyring and fake mail backends standing in for servers. When the manager connects an
 * "imap" account, the harness's builder runs the test's on_build script, records the new backend
 * with the input it received, and lets decorate shape the account. Tests then compare the
 * manager's statuses, errors and bus events with what the recorded backends saw. Connects, closes
 * and watches can run on other threads, so tests wait with eventually or await_event and use a
 * Gate to force an interleaving. Scripts must be set before the connect they are meant for, and
 * subscriptions taken before the action whose events are expected.
 */
#include "app/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "config/store.h"
#include "imap/client.h"
#include "keyring/store.h"
#include "mail/upload_store.h"
#include "support/eventually.h"
#include "support/memory_keyring.h"
#include "support/record_rules.h"
#include "support/fake_mail_backend.h"
#include "support/temp_dir.h"
#include "backends/imap/record_rules.h"
#include "config/account_part.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using ::corvane::testing::FakeWatchingMailBackend;

using corvane::testing::eventually;

// Opens once; everyone waiting passes.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter that has just found it false cannot miss the
  // notification before it sleeps. Nothing sets it back: a wait that begins after open returns at
  // once.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    // The predicate covers both a spurious wake-up and a gate that was opened before the wait
    // began.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

using corvane::testing::MemoryKeyring;

// A backend whose close or watch can be held until a gate opens.
class HoldingBackend : public FakeWatchingMailBackend {
 public:
  // Null unless a test sets it, and close then goes straight through. Ownership is shared because
  // a test's own pointer leaves scope before its harness does, while a task may still be inside
  // wait.
  std::shared_ptr<Gate> close_gate;  // close waits for it
  std::shared_ptr<Gate> watch_gate;  // watch ignores its context until it opens
  // Atomic because the test reads it while close may be running on a manager thread.
  std::atomic<bool> close_started{false};

  void close() override {
    // Set before the gate, so a test can see that close was entered while it is still held. Set
    // after the gate, it would tell nothing until the hang was over.
    close_started = true;
    if (close_gate) close_gate->wait();
    FakeWatchingMailBackend::close();
  }
  void watch(const Context& ctx, const std::function<void()>& on_change,
             const std::function<void(const Error&)>& on_lost) override {
    if (watch_gate) {
      // The context is not looked at here, so ending the watch's token does not free this thread;
      // only the gate does. It then returns without ever handing the callbacks to the base class.
      watch_gate->wait();
      return;
    }
    FakeWatchingMailBackend::watch(ctx, on_change, on_lost);
  }
};

// An empty calendar store that is its own fingerprinter; only fingerprint has behaviour. The test
// scripts the value and the failure with set while the manager's poll reads them from another
// thread, hence the mutex around the three fields.
class FingerprintCalendars : public pim::CalendarStore, public pim::Fingerprinter {
 public:
  pim::Fingerprinter* calendar_fingerprints() override { return this; }
  std::vector<pim::Calendar> calendars(const Context&) override { return {}; }
  void delete_calendar(const Context&, const std::string&) override {}
  void delete_event(const Context&, const std::string&, bool) override {}
  Json event(const Context&, const std::string&) override { return Json::object(); }
  std::vector<pim::Occurrence> occurrences(const Context&, const std::vector<std::string>&, const Instant&,
                                           const Instant&, pim::Zone) override {
    return {};
  }
  std::string save_calendar(const Context&, const std::string&, const Json&) override { return {}; }
  std::string save_event(const Context&, const std::string&, const Json&, bool) override { return {}; }

  std::string fingerprint(const Context&) override {
    std::lock_guard lock(mu);
    // Counted before the failure test, so failing checks count as well. The poll test needs this
    // to know that checks went on while the fingerprint could not be read.
    ++checks;
    if (failing) throw Error("PROPFIND failed");
    return value;
  }
  // Value and failure flag change under one lock, so no check can see the new value with the old
  // flag: after set("b", true) a check throws and cannot return "b" first. Leaving out the second
  // argument clears an earlier failure.
  void set(std::string v, bool fail = false) {
    std::lock_guard lock(mu);
    value = std::move(v);
    failing = fail;
  }
  int check_count() {
    std::lock_guard lock(mu);
    return checks;
  }

 private:
  std::mutex mu;
  std::string value = "a";
  bool failing = false;
  int checks = 0;
};

// One successful pass through the builder. The shared pointer keeps the backend alive after the
// manager has dropped its account, so tests can still ask whether it was closed.
struct Built {
  std::shared_ptr<HoldingBackend> backend;
  BuildInput input;
};

// The sign-ins of a type whose secret comes from a Microsoft sign-in, where
// no sign-in is ever reached.
class UnusedSignIn : public MicrosoftSignIn {
 public:
  // The calls that would carry a sign-in forward throw, so a test that reaches one by mistake
  // fails with a clear text. cancel and forget do nothing, and a call to them goes unnoticed.
  std::pair<std::string, std::string> start(const SignInHost&, const SignInRequestBody&) override { throw unused(); }
  SignInStatus status(const Context&, const std::string&, std::chrono::milliseconds) override { throw unused(); }
  void cancel(const std::string&) override {}
  std::string grant(const std::string&) override { throw unused(); }
  void forget(const std::string&) override {}

 private:
  static Error unused() { return Error("no sign-in in this test"); }
};

// A manager over a temporary configuration folder, an in-memory secret
// store and a log file, with a test builder for "imap" and the real types'
// record rules.
class ManagerHarness {
 public:
  // Most tests look at the backends themselves: the offline cache, which
  // wraps them, stays off unless asked for.
  explicit ManagerHarness(ManagerSettings settings = fast(), bool cache = false) {
    ::corvane::testing::register_record_rules();
    // Append mode puts each write at the end of the file, and log_text reads the same file by name
    // while the manager is still writing through this descriptor.
    log_fd_ = ::open((dir_ / "test.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    logger_ = Logger(std::make_shared<LogSink>(std::vector<int>{log_fd_}, LogLevel::debug));
    cfg = config::open(dir_.path());
    // Stored before the manager is made, so the manager finds the preference already in place
    // whenever it looks.
    if (!cache) cfg->set_prefs({{"offlineCache", Json(false)}});
    mgr = make_manager(*cfg, keys, bus, logger_, settings);
    register_imap();
  }
  ~ManagerHarness() {
    // Shut-down comes first because it tells the tasks to end; only then can the count of owners
    // fall to the harness's own pointer.
    mgr->shutdown();
    // Tasks hold the manager; none may outlive the stores it refers to.
    if (!eventually([&] { return mgr.use_count() == 1; })) ADD_FAILURE() << "background tasks outlived the test";
    // The manager goes before the log descriptor is closed. Otherwise a late log line could meet a
    // closed descriptor number, or one already reused for another file.
    mgr.reset();
    ::close(log_fd_);
  }

  // A new manager over the same configuration, secrets and bus, as at the
  // next start of the program.
  void restart(ManagerSettings settings) {
    // The old run must have ended before the new manager starts, because both work on the same
    // configuration folder and the offline stores in it. The scripts and the list of built
    // backends belong to the harness and carry over, so a test may need to compare build counts
    // from before and after.
    mgr->shutdown();
    if (!eventually([&] { return mgr.use_count() == 1; })) ADD_FAILURE() << "background tasks outlived the run";
    // The new manager is made first and the assignment then drops the last reference to the old
    // one, which by now has no tasks left.
    mgr = make_manager(*cfg, keys, bus, logger_, settings);
    // Types are registered with a manager object, so a fresh one has to be told about the test
    // builder again.
    register_imap();
  }

  // A test builder for "imap", with the real type's DAV attachment,
  // identities and refused login.
  void register_imap() {
    // The builder captures the harness, which outlives its manager by the order in the destructor.
    // A test may call register_type again with the same name to put its own entry in place of this
    // one.
    mgr->register_type({.name = "imap",
                        .build = [this](const Context& ctx, const BuildInput& in) { return build(ctx, in); },
                        .dav = DavAttachment::all_later,
                        .record_identities = true,
                        .rejects_credential = [](const Error& e) { return is(e, imap::ErrIMAPAuthFailed); }});
  }

  // Limits that guard against a hang are generous, as with the 5 s to connect, so a slow machine
  // does not fail a test. Intervals that a test has to sit through are a few milliseconds, so
  // several polls or refreshes fit into one wait.
  static ManagerSettings fast() {
    ManagerSettings s;
    s.connect_timeout = 5s;
    // A test with a stuck task waits this long in shutdown, and the value reappears in the log as
    // "waited=100ms". Tests that must see a slow task end set a longer one.
    s.shutdown_wait = 100ms;
    s.dav_poll = 5ms;
    s.session_refresh = 5ms;
    return s;
  }

  // Optional script run at the start of every build (may throw or block).
  std::function<void(const Context&, const BuildInput&)> on_build;
  // Optional extra set-up of the built account.
  std::function<void(Account&)> decorate;

  // Runs on the thread that is connecting, in a fixed order: script, record, decorate. A script
  // that throws leaves no entry in built_, so a refused connect does not raise the count that
  // tests check.
  std::shared_ptr<Account> build(const Context& ctx, const BuildInput& in) {
    if (on_build) on_build(ctx, in);
    auto backend = std::make_shared<HoldingBackend>();
    {
      // The lock covers only the list. on_build may block on a gate for a long time, and holding
      // the mutex there would stall parallel connects and the test's own calls to built.
      std::lock_guard lock(mu_);
      built_.push_back({backend, in});
    }
    auto acc = std::make_shared<Account>();
    acc->config = in.config;
    acc->mail = backend;
    // Called once mail is set and before the manager gets the account, so a decorator can cast
    // acc.mail to the fake backend even when the cache will wrap it later.
    if (decorate) decorate(*acc);
    return acc;
  }

  // Returns a copy, so the caller can walk it while other connects add entries. The backends in it
  // are shared, and their state stays current.
  std::vector<Built> built() {
    std::lock_guard lock(mu_);
    return built_;
  }

  // Writes the record and the secret directly, bypassing the manager: nothing connects until the
  // test asks for it. An empty password stores no secret, which is how tests reach the "missing"
  // state.
  config::Account add_account(const std::string& id, const std::string& password = "secret") {
    config::Account a;
    a.id = id;
    a.type = "imap";
    a.name = "Account " + id;
    a.email = id + "@example.org";
    config::edit_part<imapacct::RecordPart>(a, [&](imapacct::RecordPart& p) {
      p.imap_host = "127.0.0.1";
      p.smtp_host = "127.0.0.1";
    });
    a.validate();
    cfg->put_account(a);
    if (!password.empty()) keys.set(a.secret_key(), password);
    return a;
  }

  // Opens the file anew on each call and so returns what has been written up to then. With an
  // empty file the insertion sets the stream's fail bit, but str still gives an empty string.
  std::string log_text() const {
    std::ifstream in(dir_ / "test.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Children are looked up in the same list, by ids such as "a1~box". An unknown id fails the test
  // and yields a blank status, so inside eventually this may be used only for an account that is
  // already listed.
  Status status(const std::string& id) {
    for (auto& s : mgr->statuses()) {
      if (s.id == id) return s;
    }
    ADD_FAILURE() << "no status for " << id;
    return {};
  }

  // Gives an empty string when get succeeds, so comparing the result with an expected text also
  // fails for an account that is connected after all. An error of a kind other than
  // ErrNotConnected is reported here.
  std::string get_error(const std::string& id) {
    try {
      mgr->get(id);
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrNotConnected));
      return e.text();
    }
    return "";
  }

  ::corvane::testing::TempDir dir_;
  std::unique_ptr<config::Store> cfg;
  MemoryKeyring keys;
  Bus bus;
  std::shared_ptr<Manager> mgr;

 private:
  int log_fd_ = -1;
  Logger logger_;
  std::mutex mu_;
  std::vector<Built> built_;
};

// The next event of a type for an account, skipping others.
bool await_event(Subscription& sub, const std::string& type, const std::string& account) {
  // One deadline for the whole wait: a stream of other events cannot prolong it. When receive
  // gives nothing more, the loop ends and the result is false.
  auto ctx = Context().with_timeout(20s);
  while (auto ev = sub.receive(ctx)) {
    // Skipped events are consumed. Waiting for one event and then another works only if the second
    // is queued behind the first.
    if (ev->type == type && ev->account == account) return true;
  }
  return false;
}

// Takes only what is queued at this moment and does not wait, so it fits calls that publish before
// they return. An event that belongs to no account ends in a bare "@", as in "accounts.changed@".
std::vector<std::string> drain_types_at_accounts(Subscription& sub) {
  std::vector<std::string> out;
  while (auto ev = sub.try_receive()) out.push_back(ev->type + "@" + ev->account);
  return out;
}

// ---- error classification ----------------------------------------------------

TEST(ManagerErrors, NetworkAndCredentialClassification) {
  const Error refused("dial tcp: connection refused", NetKind::refused);
  // The sentinel is wrapped together with the server's text, as a login failure arrives in
  // practice. It must be recognised by kind through the wrapping, not by comparing texts.
  const Error auth = wrapf(imap::ErrIMAPAuthFailed, "{}: [AUTHENTICATIONFAILED] nope", imap::ErrIMAPAuthFailed);
  // The two answers are independent and may both be false. A server that was reached but answered
  // too slowly is not a network error, while a deadline that ran out is; otherwise a slow answer
  // would count as being offline.
  struct Case {
    const char* name;
    Error err;
    bool network;
    bool credential;
  } cases[] = {
      {"refused through wrapping", wrapf(refused, "imap: connect h:993: {}", refused), true, false},
      {"deadline", wrapf(ErrDeadlineExceeded, "x: {}", ErrDeadlineExceeded), true, false},
      {"server reached but too slow", wrapf(ErrServerTimeout, "webdav: GET u: {}", ErrServerTimeout), false, false},
      {"offline", ErrOffline, true, false},
      {"imap refusal", auth, false, true},
      {"no password", ErrNoPassword, false, true},
      {"server answer", Error("imap select: NO no such folder"), false, false},
      {"cancelled", ErrCancelled, false, false},
  };
  ManagerHarness h;
  for (const auto& c : cases) {
    EXPECT_EQ(is_network_error(c.err), c.network) << c.name;
    EXPECT_EQ(h.mgr->needs_password(c.err), c.credential) << c.name;
  }
  EXPECT_EQ(ErrOffline.text(), "no connection to the server – the action is not possible offline");
  // Another registered type's refusals count too: an account's DAV services
  // may be that type's.
  const Error http401 = Error::known("webdav: 401 Unauthorized");
  // Asked before and after the registration, with the same underlying error, so that only the
  // newly registered type can account for the change.
  EXPECT_FALSE(h.mgr->needs_password(http401));
  h.mgr->register_type({.name = "dav", .rejects_credential = [http401](const Error& e) { return is(e, http401); }});
  EXPECT_TRUE(h.mgr->needs_password(wrapf(http401, "propfind: {}", http401)));
}

TEST(ManagerStatus, JsonShape) {
  Status configured;
  configured.id = "a1";
  configured.type = "dav";
  configured.name = "Cal";
  // Compares the whole text, which fixes the order of the keys and shows which are present even
  // when empty, such as email and tls. Unset members such as error, parentId, shared and offline
  // are left out.
  EXPECT_EQ(json::encode(configured),
            R"({"id":"a1","type":"dav","name":"Cal","email":"","displayName":"","username":"",)"
            R"("tls":{},"connected":false,"capabilities":{}})");
  Status child;
  child.id = "a1~x";
  child.type = "jmap";
  child.parent_id = "a1";
  child.shared = true;
  child.connected = true;
  child.offline = true;
  // Two pending changes with nothing in the outbox: the first count is written, and the zero count
  // is left out rather than written as 0.
  child.pending_changes = 2;
  child.capabilities = {{"mail", true}, {"calendars", false}};
  auto j = json::to_json(child);
  EXPECT_EQ(j["parentId"], "a1");
  EXPECT_EQ(j["shared"], true);
  EXPECT_EQ(j["offline"], true);
  EXPECT_EQ(j["pendingChanges"], 2);
  EXPECT_FALSE(j.contains("outbox"));
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(json::dump(j["capabilities"]), R"({"calendars":false,"mail":true})");
}

// ---- connect at start ------------------------------------------------------------

TEST(ManagerStart, ConnectFailuresAreRecordedWithPasswordState) {
  // In the first row fails is empty, so the builder would succeed if it were called. The expected
  // zero attempts show that a missing password ends the connect before the builder runs.
  struct Case {
    const char* name;
    std::string password;        // stored; empty: none
    std::optional<Error> fails;  // what the server does
    std::string error;
    std::string needs;
    bool reaches_server;
  } cases[] = {
      {"no stored secret", "", std::nullopt, "no password stored for this account", "missing", false},
      {"login refused", "pw",
       wrapf(imap::ErrIMAPAuthFailed, "{}: [AUTHENTICATIONFAILED] Authentication failed.", imap::ErrIMAPAuthFailed),
       "imap: authentication failed: [AUTHENTICATIONFAILED] Authentication failed.", "rejected", true},
      {"server broken", "pw", Error("imap: greeting: BYE server shutting down"),
       "imap: greeting: BYE server shutting down", "", true},
      {"unreachable", "pw", Error("imap: connect 127.0.0.1:993: connection refused", NetKind::refused),
       "imap: connect 127.0.0.1:993: connection refused", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness h;
    h.add_account("a1", c.password);
    std::atomic<int> attempts{0};
    h.on_build = [&](const Context&, const BuildInput&) {
      // Counted before the throw, so a refused login still counts as one attempt.
      ++attempts;
      if (c.fails) throw *c.fails;
    };
    // Subscribed before start, because start leaves the connect to a background task whose event
    // could otherwise pass before anyone listens.
    auto sub = h.bus.subscribe();
    h.mgr->start(Context());
    ASSERT_TRUE(await_event(sub, "account.status", "a1"));
    // The event does not tell whether the log line has been written yet, so the test waits for the
    // line as well before it looks at the state.
    ASSERT_TRUE(eventually([&] { return h.log_text().find("account connection failed") != std::string::npos; }));
    EXPECT_EQ(attempts.load(), c.reaches_server ? 1 : 0);
    auto st = h.status("a1");
    EXPECT_FALSE(st.connected);
    EXPECT_EQ(st.error, c.error);
    EXPECT_EQ(st.needs_password, c.needs);
    EXPECT_TRUE(st.capabilities.empty());
    EXPECT_EQ(h.get_error("a1"), "account is not connected: " + c.error);
    EXPECT_TRUE(h.built().empty());  // nothing installed, nothing left open
  }
}

TEST(ManagerStart, TypesWithoutBackendFailNamingTheType) {
  ManagerHarness h;
  struct Case {
    std::string type;
    std::string error;
  } cases[] = {
      {"jmap", R"("jmap" accounts are not supported yet: no backend for this account type is available)"},
      {"dav", R"("dav" accounts are not supported yet: no backend for this account type is available)"},
      {"exchange", R"("exchange" accounts are not supported yet: no backend for this account type is available)"},
  };
  for (const auto& c : cases) {
    config::Account a;
    a.id = "id-" + c.type;
    a.type = c.type;
    a.email = "ann@example.org";
    a.username = "ann";
    a.dav_url = "https://dav.example.org/";
    a.validate();
    h.cfg->put_account(a);
    h.keys.set(a.secret_key(), "pw");
    // The failure shows up twice: reconnect throws it to the caller, and the manager keeps it as
    // the account's error, which the next check reads.
    EXPECT_THROW(h.mgr->reconnect(Context(), a.id), Error);
    EXPECT_EQ(h.status(a.id).error, c.error) << c.type;
  }
  // "imap" is plain until its service registers.
  ManagerHarness bare;
  // Replaces the harness's own "imap" entry with one that has no build function. Since the record
  // and the password are in order, only the lack of a builder can fail the connect.
  bare.mgr->register_type({.name = "imap"});
  bare.add_account("i1");
  try {
    bare.mgr->reconnect(Context(), "i1");
    ADD_FAILURE() << "connected without a builder";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), R"("imap" accounts are not supported yet: no backend for this account type is available)");
  }
}

TEST(ManagerStart, ConnectInstallsWatchesAndPublishes) {
  ManagerHarness h;
  h.add_account("a1");
  auto sub = h.bus.subscribe();
  h.mgr->start(Context());
  ASSERT_TRUE(await_event(sub, "account.status", "a1"));
  auto acc = h.mgr->get("a1");
  ASSERT_EQ(h.built().size(), 1u);
  auto backend = h.built()[0].backend;
  // With the cache off nothing wraps the backend, so mail and raw_mail are the same object.
  EXPECT_EQ(acc->mail, backend);
  EXPECT_EQ(acc->raw_mail, backend);
  EXPECT_EQ(h.built()[0].input.secrets.password, "secret");
  EXPECT_FALSE(acc->dav_pending);  // no DAV services named
  auto st = h.status("a1");
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.error, "");
  // Stores the account lacks are listed as false rather than left out, so a reader can tell "no"
  // from "not known".
  Capabilities want{{"mail", true},      {"vacation", false}, {"rules", false},    {"calendars", false},
                    {"contacts", false}, {"files", false},    {"directory", false}};
  EXPECT_EQ(st.capabilities, want);

  // Three changes seen by the watch: three announcements.
  ASSERT_TRUE(eventually([&] { return backend->watchers() == 1; }));
  // Triggered in a row without waiting, then counted: three changes must give three events, not
  // one merged event.
  for (int i = 0; i < 3; ++i) backend->trigger_change();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(await_event(sub, "mail.changed", "a1"));
}

TEST(ManagerStart, StartWithoutAccountsStartsNothing) {
  ManagerHarness h;
  h.mgr->start(Context());
  EXPECT_TRUE(h.mgr->statuses().empty());
  // The harness calls shutdown again when it is destroyed, so a repeated call has to be accepted.
  h.mgr->shutdown();
  EXPECT_EQ(h.log_text().find("still running"), std::string::npos);
}

// ---- replacing, removing, shutting down -------------------------------------------

TEST(ManagerReconnect, ReplacesAndClosesOldObjectKeepingUploads) {
  ManagerHarness h;
  h.add_account("a1");
  h.mgr->reconnect(Context(), "a1");
  // A copy of the first entry, kept because its backend and upload store are checked after the
  // manager has replaced them.
  auto first = h.built()[0];
  auto uploads = first.input.uploads();
  StringReader data("attachment bytes");
  auto up = uploads->put("a.txt", "text/plain", data);
  // Waits until the watch really runs. Otherwise the later check for zero watchers could pass
  // merely because none had ever started.
  ASSERT_TRUE(eventually([&] { return first.backend->watchers() == 1; }));

  h.mgr->reconnect(Context(), "a1");
  auto second = h.built()[1];
  EXPECT_EQ(h.mgr->get("a1")->mail, second.backend);
  ASSERT_TRUE(eventually([&] { return first.backend->closed(); }));
  EXPECT_TRUE(eventually([&] { return first.backend->watchers() == 0; }));  // its token ended
  EXPECT_FALSE(second.backend->closed());
  // The same upload store, with the upload still there.
  EXPECT_EQ(second.input.uploads(), uploads);
  EXPECT_TRUE(uploads->open(up.id).has_value());

  // The test still holds the upload store, so a lookup after the removal shows that its contents
  // are gone and not just the manager's reference to it.
  h.mgr->remove_account("a1");
  EXPECT_FALSE(uploads->open(up.id).has_value());
  EXPECT_TRUE(eventually([&] { return second.backend->closed(); }));
}

TEST(ManagerRemove, ForgetsEverythingAndAnnounces) {
  ManagerHarness h;
  auto a = h.add_account("a1");
  h.keys.set(a.smtp_secret_key(), "smtp");
  h.mgr->reconnect(Context(), "a1");
  // Subscribed after the connect, so the status event of the connect stays out of the list and the
  // removal's single event can be compared exactly.
  auto sub = h.bus.subscribe();
  h.mgr->remove_account("a1");
  EXPECT_EQ(drain_types_at_accounts(sub), std::vector<std::string>{"accounts.changed@"});
  EXPECT_TRUE(h.keys.values().empty());
  EXPECT_FALSE(h.cfg->account("a1"));
  // Without a record there is no stored failure either, so the text ends without the colon and
  // reason that a failed connect leaves.
  EXPECT_EQ(h.get_error("a1"), "account is not connected");
  EXPECT_TRUE(h.mgr->statuses().empty());
  try {
    h.mgr->remove_account("a1");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "account a1 not found");
  }
}

TEST(ManagerRemove, AFailedSecretRemovalIsLoggedAndTheAccountStillGoes) {
  ManagerHarness h;
  h.add_account("a1", "pw-4711");
  // The removal must not throw for this: keeping the account because of a locked keyring would
  // leave the user unable to get rid of it. The failure goes to the log, with the account's id.
  h.keys.fail_remove(Error("the keyring is locked"));
  h.mgr->remove_account("a1");
  EXPECT_FALSE(h.cfg->account("a1"));
  std::string log = h.log_text();
  EXPECT_NE(log.find("remove secret"), std::string::npos) << log;
  EXPECT_NE(log.find("the keyring is locked"), std::string::npos) << log;
  EXPECT_NE(log.find("account=a1"), std::string::npos) << log;
  EXPECT_EQ(log.find("pw-4711"), std::string::npos) << "the password itself stays out of the log";
}

TEST(ManagerLocking, HangingCloseBlocksNeitherCallersNorShutdown) {
  ManagerHarness h;
  h.add_account("a1");
  h.add_account("a2");
  auto gate = std::make_shared<Gate>();
  // Every backend built from here on waits for the same gate in close, including the one that
  // replaces the first. The cast holds because build puts a HoldingBackend into mail before it
  // calls decorate.
  h.decorate = [&](Account& acc) { std::static_pointer_cast<HoldingBackend>(acc.mail)->close_gate = gate; };
  h.mgr->reconnect(Context(), "a1");
  h.mgr->reconnect(Context(), "a2");
  auto a1 = h.built()[0].backend;

  // The replaced object's logout hangs: the reconnect, the removal and every
  // reader go on.
  h.mgr->reconnect(Context(), "a1");
  // From here the first close is known to be in progress and held, so the calls that follow prove
  // they do not wait for it.
  ASSERT_TRUE(eventually([&] { return a1->close_started.load(); }));
  EXPECT_EQ(h.mgr->statuses().size(), 2u);
  EXPECT_TRUE(h.mgr->get("a1"));
  h.mgr->remove_account("a2");
  EXPECT_EQ(h.get_error("a2"), "account is not connected");

  // Shut-down closes with the same hang and still returns, with the warning.
  h.mgr->shutdown();
  EXPECT_NE(h.log_text().find("background tasks still running at shutdown"), std::string::npos);
  EXPECT_NE(h.log_text().find("waited=100ms"), std::string::npos);
  EXPECT_THROW(h.mgr->get("a1"), Error);
  // Has to come before the harness is destroyed: its destructor waits for the tasks to let go of
  // the manager, and the held closes would keep them alive.
  gate->open();
}

TEST(ManagerShutdown, StuckTaskIsLeftWithWarning) {
  ManagerHarness h;
  h.add_account("a1");
  auto gate = std::make_shared<Gate>();
  h.decorate = [&](Account& acc) { std::static_pointer_cast<HoldingBackend>(acc.mail)->watch_gate = gate; };
  h.mgr->reconnect(Context(), "a1");
  // The watch ignores its ended context, so shutdown can only give up after its 100 ms and log the
  // warning.
  h.mgr->shutdown();
  EXPECT_NE(h.log_text().find("background tasks still running at shutdown"), std::string::npos);
  // The close must not wait for the watch to return, because the gate is still shut at this point.
  EXPECT_TRUE(eventually([&] { return h.built()[0].backend->closed(); }));
  // Frees the watch thread so that the harness can see the last task let go of the manager.
  gate->open();
}

TEST(ManagerShutdown, ConnectAfterShutdownInstallsNothing) {
  ManagerHarness h;
  h.add_account("a1");
  h.mgr->shutdown();
  EXPECT_EQ(h.log_text().find("still running"), std::string::npos);
  try {
    // The build itself still runs, as the single recorded backend below shows. The manager refuses
    // the finished account at installation, and must then close what it was given.
    h.mgr->reconnect(Context(), "a1");
    ADD_FAILURE() << "connected after shutdown";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrShuttingDown));
  }
  EXPECT_FALSE(h.status("a1").connected);
  ASSERT_EQ(h.built().size(), 1u);
  EXPECT_TRUE(eventually([&] { return h.built()[0].backend->closed(); }));
}

// ---- concurrent connects ------------------------------------------------------------

TEST(ManagerConcurrency, OlderConnectNeverInstallsOverNewer) {
  // Both endings of the late connect matter. A success could put the old object over the new one,
  // and a failure could write its error over a working account.
  struct Case {
    const char* name;
    bool old_fails;
  } cases[] = {{"older succeeds late", false}, {"older fails late", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shut-down below must see the start-up task end, however slowly.
    ManagerSettings settings = ManagerHarness::fast();
    // With the usual 100 ms a slow machine could leave the start-up task running at shutdown, and
    // the check for "still running" would fail for the wrong reason.
    settings.shutdown_wait = 60s;
    ManagerHarness h(settings);
    h.add_account("a1", "old");
    auto hold = std::make_shared<Gate>();
    std::atomic<bool> held{false};
    h.on_build = [&](const Context&, const BuildInput& in) {
      // Only builds with the old password are held. The save uses the new one, so its test and its
      // connect pass through while the older connect hangs.
      if (in.secrets.password != "old") return;
      held = true;
      hold->wait();
      if (c.old_fails) throw Error("imap: login: NO old password refused");
    };
    h.mgr->start(Context());  // the start-up connect with the old password hangs
    ASSERT_TRUE(eventually([&] { return held.load(); }));

    config::Account edited = *h.cfg->account("a1");
    AccountSecrets s;
    s.password = "new";
    // Runs to its end while the old connect is held in the builder, which makes it the newer of
    // the two although it finishes first.
    h.mgr->save_account(Context(), edited, s);
    auto installed = h.mgr->get("a1");
    hold->open();

    // The start-up connect ends without touching the account.
    EXPECT_TRUE(eventually([&] {
      for (auto& b : h.built()) {
        if (b.input.secrets.password == "old") return b.backend->closed();
      }
      // Reached when no build with the old password is recorded. If the old connect fails, that is
      // final and the wait ends at once. If it succeeds, the entry appears only after the gate
      // opens, so false makes eventually try again until the entry is there and closed.
      return c.old_fails;
    }));
    h.mgr->shutdown();  // waits for the start-up task
    EXPECT_EQ(h.log_text().find("still running"), std::string::npos);
    auto st = h.status("a1");
    // The start-up task has ended by now, so an empty error proves that its late failure was
    // dropped.
    EXPECT_EQ(st.error, "");
    EXPECT_EQ(h.keys.values().at("account:a1"), "new");
  }
}

// Account a1 is removed while a connect of it is held in the builder; the
// connect then goes on.
void connect_racing_removal(ManagerHarness& h) {
  h.add_account("a1");
  auto hold = std::make_shared<Gate>();
  std::atomic<bool> held{false};
  h.on_build = [&](const Context&, const BuildInput&) {
    held = true;
    hold->wait();
  };
  // An exception leaving the thread function would end the process, so the helper also requires
  // that a connect overtaken by a removal returns without throwing.
  std::thread connecting([&] { h.mgr->reconnect(Context(), "a1"); });
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  // Returns while the connect is still held in the builder: the removal does not wait for it, and
  // the connect has to find out by itself afterwards.
  h.mgr->remove_account("a1");
  hold->open();
  // Once joined, reconnect has returned, so a caller can look at the installed state and the files
  // on disk straight away. The closing of the discarded backend may still be under way.
  connecting.join();
}

TEST(ManagerConcurrency, ConnectRacingRemovalInstallsNothing) {
  ManagerHarness h;
  connect_racing_removal(h);
  EXPECT_EQ(h.get_error("a1"), "account is not connected");
  ASSERT_EQ(h.built().size(), 1u);
  EXPECT_TRUE(eventually([&] { return h.built()[0].backend->closed(); }));
}

TEST(ManagerConcurrency, ConnectIsBoundedByTheTimeLimit) {
  auto settings = ManagerHarness::fast();
  settings.connect_timeout = 20ms;
  ManagerHarness h(settings);
  h.add_account("a1");
  h.on_build = [](const Context& ctx, const BuildInput&) {
    // The caller's context has no deadline, so only the manager's own 20 ms limit can end this
    // wait. check then throws the deadline error that becomes the account's status.
    ctx.wait();  // a server that never answers
    ctx.check();
  };
  EXPECT_THROW(h.mgr->reconnect(Context(), "a1"), Error);
  auto st = h.status("a1");
  EXPECT_FALSE(st.connected);
  EXPECT_EQ(st.error, "context deadline exceeded");
}

TEST(ManagerConcurrency, ParallelReconnectsAndSavesLeaveOneInstalled) {
  ManagerHarness h;
  h.add_account("a1");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop moves on while the threads run. Even numbers
    // reconnect with one build each, and odd ones save with two, so the total is 4 + 8.
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        h.mgr->reconnect(Context(), "a1");
      } else {
        // Empty secrets keep the stored password, so these saves need no input of their own and
        // compete only for the installation.
        h.mgr->save_account(Context(), *h.cfg->account("a1"), {});
      }
      // The result is not used; the call puts a reader among the writers.
      h.mgr->statuses();
    });
  }
  for (auto& t : threads) t.join();
  auto installed = h.mgr->get("a1")->mail;
  auto built = h.built();
  // Four saves test once and connect once: 12 builds in all.
  ASSERT_EQ(built.size(), 12u);
  int open = 0;
  EXPECT_TRUE(eventually([&] {
    // Counted afresh on each try, because replaced objects are closed in the background and the
    // number falls towards one only gradually.
    open = 0;
    for (auto& b : built) open += b.backend->closed() ? 0 : 1;
    return open == 1;
  }));
  for (auto& b : built) {
    if (!b.backend->closed()) {
      // One open backend is not enough: it must be the one callers get. Otherwise the manager
      // would be serving a closed connection and leaking a live one.
      EXPECT_EQ(b.backend, installed);
    }
  }
  EXPECT_TRUE(h.status("a1").connected);
}

// ---- account operations ----------------------------------------------------------------

TEST(ManagerSave, NewAccountIsTestedStoredAndConnected) {
  ManagerHarness h;
  auto sub = h.bus.subscribe();
  // The record carries no id, which makes this save a new account; the manager gives it one of 16
  // characters.
  config::Account a;
  a.type = "imap";
  a.email = "ann@example.org";
  config::edit_part<imapacct::RecordPart>(a, [&](imapacct::RecordPart& p) {
    p.imap_host = "127.0.0.1";
    p.smtp_host = "127.0.0.1";
  });
  a.webdav_url = "https://files.example.org/";
  a.webdav_username = "ann-files";
  AccountSecrets s{"pw", "smtp-pw", "dav-pw", ""};
  auto stored = h.mgr->save_account(Context(), a, s);
  EXPECT_EQ(stored.id.size(), 16u);
  // The port was not set above, so the 993 was filled in on the way to the store.
  EXPECT_EQ(config::read_part<imapacct::RecordPart>(stored).imap_port, 993);
  EXPECT_EQ(h.cfg->account(stored.id), stored);
  // Each service's password has its own key, formed from a prefix and the account id, so they can
  // be kept or removed one by one.
  std::map<std::string, std::string> secrets{{"account:" + stored.id, "pw"},
                                             {"account-smtp:" + stored.id, "smtp-pw"},
                                             {"account-webdav:" + stored.id, "dav-pw"}};
  EXPECT_EQ(h.keys.values(), secrets);
  auto built = h.built();
  // The first build is the connection test and is closed again; the second is the connect that
  // stays installed.
  ASSERT_EQ(built.size(), 2u);
  EXPECT_TRUE(eventually([&] { return built[0].backend->closed(); }));
  EXPECT_EQ(h.mgr->get(stored.id)->mail, built[1].backend);
  EXPECT_TRUE(h.mgr->get(stored.id)->dav_pending);  // the WebDAV folder follows the mail connection
  auto events = drain_types_at_accounts(sub);
  // The test build announces nothing. The status of the connect comes before the change of the
  // account list, and the exact comparison holds that order in place.
  EXPECT_EQ(events, (std::vector<std::string>{"account.status@" + stored.id, "accounts.changed@"}));
}

TEST(ManagerSave, FailuresAndKeptSecrets) {
  ManagerHarness h;
  auto a = h.add_account("a1", "stored-pw");
  h.keys.set(a.smtp_secret_key(), "stored-smtp");
  h.keys.set(a.webdav_secret_key(), "stored-dav");
  // A type whose secret comes from a Microsoft sign-in.
  h.mgr->register_type({.name = "exchange", .microsoft_sign_in = std::make_shared<UnusedSignIn>()});

  // Empty password fields keep the stored secrets; no WebDAV user name drops
  // the WebDAV password.
  h.mgr->save_account(Context(), a, {});
  // The last build is the connect after the test, so this shows the secrets the installed account
  // really works with.
  EXPECT_EQ(h.built().back().input.secrets.password, "stored-pw");
  EXPECT_EQ(h.built().back().input.secrets.smtp, "stored-smtp");
  EXPECT_EQ(h.built().back().input.secrets.webdav, "");
  EXPECT_EQ(h.keys.values().count(a.webdav_secret_key()), 0u);

  struct Case {
    const char* name;
    config::Account record;
    AccountSecrets secrets;
    std::string error;
  } cases[] = {
      {"unknown id",
       [&] {
         auto r = a;
         // A password is supplied, so the unknown id alone can cause the refusal.
         r.id = "nope";
         return r;
       }(),
       {"pw", "", "", ""},
       "account nope not found"},
      {"type changed without password",
       [&] {
         auto r = a;
         // The stored password belongs to the old type and is not carried over, although the id is
         // known and an unchanged type would have kept it.
         r.type = "jmap";
         return r;
       }(),
       {},
       "password is required"},
      {"exchange without sign-in",
       [&] {
         auto r = a;
         // An empty id makes it a new account. The type registered above takes its secret from a
         // sign-in, so the message asks for that and not for a password.
         r.id = "";
         r.type = "exchange";
         return r;
       }(),
       {},
       "please sign in with Microsoft first"},
      {"invalid record",
       [&] {
         auto r = a;
         r.email = "";
         return r;
       }(),
       {"pw", "", "", ""},
       "a valid e-mail address is required"},
  };
  for (const auto& c : cases) {
    try {
      h.mgr->save_account(Context(), c.record, c.secrets);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.error) << c.name;
    }
  }

  // A failing test stores nothing.
  h.on_build = [](const Context&, const BuildInput& in) {
    if (in.secrets.password == "wrong") throw Error("imap: authentication failed: bad");
  };
  // Taken after the successful save, so the comparison at the end covers the SMTP secret as well
  // as the password.
  auto before = h.keys.values();
  try {
    h.mgr->save_account(Context(), a, {"wrong", "", "", ""});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "connection test failed: imap: authentication failed: bad");
  }
  EXPECT_EQ(h.keys.values(), before);
}

TEST(ManagerSave, StoredButNotConnectedStillCountsAsSaved) {
  ManagerHarness h;
  int builds = 0;
  h.on_build = [&](const Context&, const BuildInput&) {
    // Build 1 is the test and passes, build 2 is the connect and fails. The later save gets builds
    // 3 and 4, which pass again.
    if (++builds == 2) throw Error("imap: connect 127.0.0.1:993: connection reset", NetKind::reset);
  };
  auto sub = h.bus.subscribe();
  config::Account a;
  a.type = "imap";
  a.email = "ann@example.org";
  config::edit_part<imapacct::RecordPart>(a, [&](imapacct::RecordPart& p) {
    p.imap_host = "127.0.0.1";
    p.smtp_host = "127.0.0.1";
  });
  // Does not throw although the connect failed: the record had passed its test and is stored. The
  // failure is visible only in the account's status.
  auto stored = h.mgr->save_account(Context(), a, {"pw", "", "", ""});
  EXPECT_EQ(h.cfg->accounts().size(), 1u);
  EXPECT_EQ(drain_types_at_accounts(sub),
            (std::vector<std::string>{"account.status@" + stored.id, "accounts.changed@"}));
  auto st = h.status(stored.id);
  EXPECT_FALSE(st.connected);
  EXPECT_EQ(st.error, "imap: connect 127.0.0.1:993: connection reset");

  // Saving again edits the same account.
  auto again = h.mgr->save_account(Context(), stored, {});
  EXPECT_EQ(again.id, stored.id);
  EXPECT_EQ(h.cfg->accounts().size(), 1u);
  EXPECT_TRUE(h.status(stored.id).connected);
}

TEST(ManagerPassword, SetPasswordTestsThenStores) {
  ManagerHarness h;
  h.add_account("a1", "");
  h.on_build = [](const Context&, const BuildInput& in) {
    if (in.secrets.password != "good") {
      throw wrapf(imap::ErrIMAPAuthFailed, "{}: wrong", imap::ErrIMAPAuthFailed);
    }
  };
  // Fails for lack of a secret before the script is asked, which is why the state is "missing" and
  // not "rejected".
  EXPECT_THROW(h.mgr->reconnect(Context(), "a1"), Error);
  EXPECT_EQ(h.status("a1").needs_password, "missing");

  try {
    h.mgr->set_password(Context(), "a1", "");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrNoPassword));
  }
  try {
    h.mgr->set_password(Context(), "a1", "bad");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "imap: authentication failed: wrong");  // unchanged, not wrapped
  }
  // Neither the empty nor the refused password may reach the keyring; a password is stored only
  // once a connection with it has worked.
  EXPECT_TRUE(h.keys.values().empty());

  h.mgr->set_password(Context(), "a1", "good");
  EXPECT_EQ(h.keys.values().at("account:a1"), "good");
  auto st = h.status("a1");
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.needs_password, "");
  EXPECT_EQ(st.error, "");
}

TEST(ManagerIdentities, OnlyImapAccountsAndNewIds) {
  ManagerHarness h;
  h.add_account("a1");
  // An identity that already has an id keeps it, so references to it stay valid. The one without
  // an id is given a new one of 16 characters.
  mail::Identity keep;
  keep.id = "default";
  keep.email = "a1@example.org";
  mail::Identity fresh;
  fresh.email = "alias@example.org";
  h.mgr->update_identities(Context(), "a1", {keep, fresh});
  auto stored = h.cfg->account("a1")->identities;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, "default");
  EXPECT_EQ(stored[1].id.size(), 16u);
  // The backend was built from the changed record, so the new identities are in use without a
  // further step by the caller.
  EXPECT_EQ(h.built().back().input.config.identities, stored);  // reconnected with them

  config::Account d;
  d.id = "d1";
  d.type = "dav";
  d.username = "ann";
  d.dav_url = "https://dav.example.org/";
  d.validate();
  h.cfg->put_account(d);
  try {
    h.mgr->update_identities(Context(), "d1", {fresh});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "identities of JMAP accounts are managed on the server");
  }
}

TEST(ManagerSecrets, UnreadableStoreFailsTheConnect) {
  ManagerHarness h;
  h.add_account("a1");
  // A keyring that cannot be read differs from one without the password. needs_password stays
  // empty, because asking the user for the password again would not help, and the builder is not
  // called.
  h.keys.fail_get(Error("secret file is damaged"));
  try {
    h.mgr->reconnect(Context(), "a1");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "read password from Test Keyring: secret file is damaged");
  }
  EXPECT_EQ(h.status("a1").needs_password, "");
  EXPECT_TRUE(h.built().empty());
}

// ---- change detection of calendars and contacts -----------------------------------------------

TEST(ManagerPoll, FingerprintChangesAreAnnouncedOnce) {
  ManagerHarness h;
  h.add_account("a1");
  auto calendars = std::make_shared<FingerprintCalendars>();
  // The same object goes into every build, so the test can steer the fingerprint the manager is
  // polling.
  h.decorate = [&](Account& acc) { acc.calendars = calendars; };
  auto sub = h.bus.subscribe();
  h.mgr->reconnect(Context(), "a1");
  EXPECT_TRUE(h.status("a1").capabilities.at("calendars"));
  EXPECT_EQ(h.mgr->get("a1")->raw_calendars, calendars);

  // Unchanged checks announce nothing; a failing check holds the change back
  // until the next check that succeeds.
  ASSERT_TRUE(eventually([&] { return calendars->check_count() >= 3; }));
  calendars->set("b", true);
  // Read after set, so the checks counted from here on run with the failure flag on.
  int failed_at = calendars->check_count();
  ASSERT_TRUE(eventually([&] { return calendars->check_count() >= failed_at + 2; }));
  for (auto& e : drain_types_at_accounts(sub)) EXPECT_NE(e, "calendar.changed@a1");
  // The value stays "b" and only the failure goes. An announcement now shows that the failed
  // checks did not overwrite the remembered "a".
  calendars->set("b");
  ASSERT_TRUE(await_event(sub, "calendar.changed", "a1"));
  // Further checks see "b" again and must stay silent: the announced value has become the one to
  // compare with.
  int after = calendars->check_count();
  ASSERT_TRUE(eventually([&] { return calendars->check_count() >= after + 3; }));
  for (auto& e : drain_types_at_accounts(sub)) EXPECT_NE(e, "calendar.changed@a1");
}

// ---- a JMAP-shaped account: server capabilities and push ------------------------------------------

class FakePimService : public PimService {
 public:
  std::vector<pim::Calendar> calendars(const Context&) override { return {}; }
  void delete_calendar(const Context&, const std::string&) override {}
  void delete_event(const Context&, const std::string&, bool) override {}
  Json event(const Context&, const std::string&) override { return Json::object(); }
  std::vector<pim::Occurrence> occurrences(const Context&, const std::vector<std::string>&, const Instant&,
                                           const Instant&, pim::Zone) override {
    return {};
  }
  std::string save_calendar(const Context&, const std::string&, const Json&) override { return {}; }
  std::string save_event(const Context&, const std::string&, const Json&, bool) override { return {}; }
  std::vector<pim::AddressBook> address_books(const Context&) override { return {}; }
  std::vector<Json> contacts(const Context&, const std::vector<std::string>&) override { return {}; }
  void delete_address_book(const Context&, const std::string&) override {}
  void delete_contact(const Context&, const std::string&) override {}
  std::string save_address_book(const Context&, const std::string&, const std::string&) override { return {}; }
  Json contact(const Context&, const std::string&) override { return {}; }
  std::string save_contact(const Context&, const std::string&, const Json&) override { return {}; }
  std::vector<pim::DirectoryEntry> search_directory(const Context&, const std::string&, int) override { return {}; }
  void set_vacation(const Context&, const pim::Vacation&) override {}
  pim::Vacation vacation(const Context&) override { return {}; }
  // contacts is false although the class implements them. The manager has to go by what the server
  // reports and not by what the object could do.
  Capabilities capabilities(const Context&) override {
    return {{"calendars", true}, {"contacts", false},  {"vacation", true},
            {"sieve", true},     {"principals", true}, {"availability", true}};
  }
};

// Stands in for a connection with server push. watch delivers two events at once and then stays
// until its context ends, as a live push channel would.
class FakeSession : public SessionClient {
 public:
  void refresh_session(const Context&) override { ++refreshes; }
  void watch(const Context& ctx,
             const std::function<void(const std::string& event, const std::string& account)>& on_event) override {
    on_event("mail.changed", "a1");
    // Names an account that the test never creates, to show that the id in a push event is passed
    // on as it is.
    on_event("calendar.changed", "a1~x");
    ctx.wait();
  }
  void on_accounts_changed(std::function<void()> cb) override {
    std::lock_guard lock(mu);
    callback = std::move(cb);
  }
  // Raised from a manager thread and read by the test, which takes a second refresh as proof that
  // refreshing repeats.
  std::atomic<int> refreshes{0};
  std::mutex mu;
  std::function<void()> callback;
};

// A type's children: built after the parent, listed under it, watched when
// the type says so; a save fails when children the record names fail.
TEST(ManagerTypes, ChildrenComeFromTheTypesDescriptor) {
  ManagerHarness h;
  h.add_account("a1");
  // Made outside the callback, so the test keeps hold of the child's backend and every build of
  // the children uses this same one.
  auto child_mail = std::make_shared<HoldingBackend>();
  bool fail_child = false;
  h.mgr->register_type({.name = "imap",
                        .build = [&](const Context& ctx, const BuildInput& in) { return h.build(ctx, in); },
                        .children = [&](const Context&, const Account& parent, const UploadsFor&, const Logger&,
                                        std::vector<Error>& errors) -> std::vector<std::shared_ptr<Account>> {
                          if (fail_child) {
                            // Reported through the list and not thrown, so the type can say that a
                            // child failed without ending the parent's connect itself.
                            errors.push_back(Error("shared mailbox refused"));
                            return {};
                          }
                          auto child = std::make_shared<Account>();
                          child->config = parent.config;
                          // The child starts as a copy of the parent's record and must get an id
                          // of its own, or the two could not be told apart. The callback names no
                          // parent; parent_id and shared in the status are the manager's doing.
                          child->config.id = parent.config.id + "~box";
                          child->config.name = "Box";
                          child->mail = child_mail;
                          child->caps = {{"mail", true}};
                          return {child};
                        },
                        .record_names_children = [](const config::Account&) { return true; },
                        .children_watch = true});
  auto sub = h.bus.subscribe();
  h.mgr->reconnect(Context(), "a1");
  auto st = h.status("a1~box");
  EXPECT_EQ(st.parent_id, "a1");
  EXPECT_TRUE(st.shared);
  EXPECT_EQ(h.mgr->get("a1~box")->raw_mail, child_mail);
  ASSERT_TRUE(eventually([&] { return child_mail->watchers() == 1; }));
  child_mail->trigger_change();
  ASSERT_TRUE(await_event(sub, "mail.changed", "a1~box"));

  fail_child = true;
  try {
    // The test connection of the parent succeeds. The save fails because record_names_children
    // says that this record asks for the children, which makes their errors count.
    h.mgr->save_account(Context(), *h.cfg->account("a1"), {});
    ADD_FAILURE() << "saved although a named child failed";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "connection test failed: shared mailbox refused");
  }
}

TEST(ManagerJmapShape, ServerCapabilitiesFillStoresAndPushIsAnnounced) {
  ManagerHarness h;
  h.add_account("a1");
  auto pimsvc = std::make_shared<FakePimService>();
  auto session = std::make_shared<FakeSession>();
  h.decorate = [&](Account& acc) {
    acc.pim = pimsvc;
    acc.session = session;
  };
  auto sub = h.bus.subscribe();
  h.mgr->reconnect(Context(), "a1");
  auto acc = h.mgr->get("a1");
  // The decorator set only pim and session, so these stores were filled in by the manager from the
  // reported capabilities. contacts stays null because the service says false.
  EXPECT_EQ(acc->calendars, pimsvc);
  EXPECT_EQ(acc->vacation, pimsvc);
  EXPECT_EQ(acc->directory, pimsvc);
  EXPECT_EQ(acc->contacts, nullptr);
  // The result merges two sources: the service's own entries, such as sieve and principals, and
  // those the manager derives from the account, such as mail, rules, files and directory.
  Capabilities want{{"mail", true},   {"calendars", true},  {"contacts", false},    {"vacation", true},
                    {"sieve", true},  {"principals", true}, {"availability", true}, {"rules", false},
                    {"files", false}, {"directory", true}};
  EXPECT_EQ(h.status("a1").capabilities, want);
  ASSERT_TRUE(await_event(sub, "mail.changed", "a1"));
  ASSERT_TRUE(await_event(sub, "calendar.changed", "a1~x"));
  EXPECT_TRUE(eventually([&] { return session->refreshes.load() >= 2; }));
  // The callback may have been set from another thread, so it is read under the same lock as it
  // was written.
  std::lock_guard lock(session->mu);
  EXPECT_TRUE(session->callback);
}

// ---- offline marks ------------------------------------------------------------------

TEST(ManagerOffline, MarkChangesAreAnnouncedOnce) {
  ManagerHarness h;
  auto sub = h.bus.subscribe();
  // No account "a1" exists in this test: the marks are kept by id alone. Clearing a mark that was
  // never set is no change and announces nothing.
  h.mgr->set_offline("a1", false);
  EXPECT_TRUE(drain_types_at_accounts(sub).empty());
  h.mgr->set_offline("a1", true);
  // The repeated mark is no change, so the four calls of set_offline give two status events; the
  // third event in the list comes from queued.
  h.mgr->set_offline("a1", true);
  EXPECT_TRUE(h.mgr->is_offline("a1"));
  h.mgr->set_offline("a1", false);
  EXPECT_FALSE(h.mgr->is_offline("a1"));
  h.mgr->queued("a1");
  EXPECT_EQ(drain_types_at_accounts(sub),
            (std::vector<std::string>{"account.status@a1", "account.status@a1", "outbox.changed@a1"}));
}

// ---- offline cache, outbox and the offline loops ----------------------------------------

ManagerSettings cached_settings() {
  // These only shorten the offline loops. Whether the cache is on is decided by the harness's
  // second argument, and the watch test below uses these settings without it.
  ManagerSettings s = ManagerHarness::fast();
  s.offline.probe_tick = 5ms;
  s.offline.ping_timeout = 2s;
  s.offline.retry_first = 5ms;
  // Caps the pause between reconnection attempts, so a test that waits for several refusals is
  // done quickly.
  s.offline.retry_max = 20ms;
  return s;
}

TEST(ManagerWatch, WatchThatCannotReachItsServerMarksTheAccountOffline) {
  ManagerHarness h(cached_settings());
  h.add_account("a1");
  h.mgr->reconnect(Context(), "a1");
  auto backend = h.built()[0].backend;
  ASSERT_TRUE(eventually([&] { return backend->watchers() == 1; }));
  auto sub = h.bus.subscribe();

  // A refusal by the server says nothing about reaching it.
  backend->report_lost(Error("imap: authentication failed"));
  // Serves as a marker: the change is triggered after the refusal was reported, so once its event
  // arrives the refusal has had its chance to mark the account.
  backend->trigger_change();
  ASSERT_TRUE(await_event(sub, "mail.changed", "a1"));
  EXPECT_FALSE(h.mgr->is_offline("a1"));

  const Error refused("dial 127.0.0.1:1: connection refused", NetKind::refused);
  // Must come before the lost watch is reported. With the folders call still working, a probe
  // could clear the mark again before the test has seen it.
  backend->fail("folders", refused);  // the probe finds the server gone too
  backend->report_lost(refused);
  ASSERT_TRUE(await_event(sub, "account.status", "a1"));
  EXPECT_TRUE(h.mgr->is_offline("a1"));
  EXPECT_TRUE(h.status("a1").offline);

  backend->clear_failures();
  EXPECT_TRUE(eventually([&] { return !h.mgr->is_offline("a1"); }));
  // The end of the offline state is announced too. The earlier event was consumed above, so this
  // has to be a second one.
  EXPECT_TRUE(await_event(sub, "account.status", "a1"));
}

mail::Message inbox_message(const std::string& id, const std::string& subject) {
  mail::Message m;
  m.id = id;
  m.folder_ids = {"INBOX"};
  m.subject = subject;
  // All test messages share one date, so sorting by date cannot settle their order;
  // sorted_subjects removes that doubt.
  m.date = Instant::from_unix(1000);
  return m;
}

// Every built backend holds the same inbox of two messages.
void seed_inbox(ManagerHarness& h) {
  h.decorate = [](Account& acc) {
    // Works on the bare backend, since decorate runs before the cache wraps it. Each connect gets
    // a fresh inbox with no flags carried over, so a flag seen on a later backend must have been
    // sent to it.
    auto* fake = dynamic_cast<::corvane::testing::FakeMailBackend*>(acc.mail.get());
    fake->add_folder({"INBOX", "Inbox", "", "inbox", 0, 0, 0, true});
    fake->add_message(inbox_message("m1", "first"));
    fake->add_message(inbox_message("m2", "second"));
  };
}

std::vector<std::string> sorted_subjects(const mail::ListResult& res) {
  std::vector<std::string> out;
  for (const auto& m : res.messages) out.push_back(m.subject);
  std::sort(out.begin(), out.end());
  return out;
}

mail::Draft draft_to(const std::string& subject) {
  mail::Draft d;
  d.to = {{"Bob", "bob@example.org"}};
  d.subject = subject;
  d.text = "hello";
  return d;
}

// False both when the call succeeds and when it fails with some other Error, so a true result
// means exactly the offline refusal.
template <class F>
bool throws_offline(F f) {
  try {
    f();
  } catch (const Error& e) {
    return is(e, ErrOffline);
  }
  return false;
}

const mail::Query kInbox{"INBOX", "", false, false, "", false, 0, 50};

TEST(ManagerCache, ConnectFailureKindDecidesBetweenCacheAndError) {
  // The second case carries a network error inside it, yet must not count as offline: a server
  // whose certificate is refused was reached, and answering from the cache would hide the problem.
  struct Case {
    const char* name;
    Error failure;
    bool offline;
  } cases[] = {
      {"unreachable", Error("imap: connect 127.0.0.1:993: connection refused", NetKind::refused), true},
      {"certificate refused",
       Error::wrap("imap: tls: failed to verify certificate: x509: unknown authority",
                   Error("connection reset", NetKind::reset)),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness h(cached_settings(), true);
    ASSERT_TRUE(h.mgr->cache_enabled());
    seed_inbox(h);
    h.add_account("a1");
    h.mgr->reconnect(Context(), "a1");
    h.mgr->get("a1")->mail->list(Context(), kInbox);  // fills the cache

    // The new manager has no live connection to fall back on, so whatever it can still show was
    // read from the folder on disk.
    h.restart(cached_settings());
    h.on_build = [&](const Context&, const BuildInput&) { throw c.failure; };
    // The caller gets the error in both cases, even where an account working from the cache is
    // installed in its place.
    EXPECT_THROW(h.mgr->reconnect(Context(), "a1"), Error);
    auto st = h.status("a1");
    EXPECT_EQ(st.offline, c.offline);
    // An account served from the cache counts as connected, so for both cases the value equals
    // that of offline.
    EXPECT_EQ(st.connected, c.offline);
    if (c.offline) {
      // Only these three are known without a server. Entries such as vacation or files, which a
      // live account reports as false, are absent.
      EXPECT_EQ(st.capabilities, (Capabilities{{"mail", true}, {"calendars", false}, {"contacts", false}}));
      auto acc = h.mgr->get("a1");
      EXPECT_TRUE(acc->offline);
      EXPECT_EQ(sorted_subjects(acc->mail->list(Context(), kInbox)), (std::vector<std::string>{"first", "second"}));
    } else {
      EXPECT_EQ(st.error, c.failure.text());
      EXPECT_EQ(h.get_error("a1"), "account is not connected: " + c.failure.text());
    }
  }
}

TEST(ManagerCache, CacheOnlyAccountQueuesAndFlushesOnceWhenServerReturns) {
  ManagerHarness h(cached_settings(), true);
  seed_inbox(h);
  h.add_account("a1");
  h.mgr->reconnect(Context(), "a1");
  h.mgr->get("a1")->mail->list(Context(), kInbox);

  h.restart(cached_settings());
  std::atomic<bool> down{true};
  std::atomic<int> refused{0};
  h.on_build = [&](const Context&, const BuildInput&) {
    // Refused attempts throw before a backend is recorded, so they show up in this counter but not
    // in built.
    if (down) {
      ++refused;
      throw Error("imap: connect 127.0.0.1:993: connection refused", NetKind::refused);
    }
  };
  auto sub = h.bus.subscribe();
  h.mgr->start(Context());
  // start returns before its connect has failed, so the account turns offline some time later.
  ASSERT_TRUE(eventually([&] { return h.status("a1").offline; }));
  auto cached = h.mgr->get("a1");
  ASSERT_TRUE(cached->offline);

  // Sending needs the server; the caller queues instead.
  EXPECT_TRUE(throws_offline([&] { cached->mail->send(Context(), draft_to("later")); }));
  auto item = h.mgr->queue_message("a1", draft_to("later"));
  EXPECT_FALSE(item.id.empty());
  ASSERT_TRUE(await_event(sub, "outbox.changed", "a1"));
  // A flag change made offline waits as a pending change.
  mail::FlagChange seen;
  seen.seen = true;
  cached->mail->set_flags(Context(), {"m1"}, seen);
  auto st = h.status("a1");
  EXPECT_EQ(st.outbox, 1);
  EXPECT_EQ(st.pending_changes, 1);
  EXPECT_EQ(h.mgr->outbox("a1")->count(), 1);

  // The reconnection loop keeps trying until the server answers.
  ASSERT_TRUE(eventually([&] { return refused.load() >= 3; }));
  // Still the count of the first run, since refused connects record nothing. Exactly one more at
  // the end shows that the loop stopped once it had a connection.
  const auto before = h.built().size();
  down = false;
  // Waits for all three together: being online again does not yet mean that the outbox and the
  // pending changes have been sent.
  ASSERT_TRUE(eventually([&] {
    auto s = h.status("a1");
    return !s.offline && s.outbox == 0 && s.pending_changes == 0;
  }));
  // Fetched again, because the pointer from before is still the cache-only account and does not
  // turn into the live one.
  auto live = h.mgr->get("a1");
  EXPECT_FALSE(live->offline);
  auto built = h.built();
  ASSERT_EQ(built.size(), before + 1);
  auto backend = built.back().backend;
  // One message, although the loop had tried several times: the queue is flushed once and not once
  // per attempt.
  ASSERT_EQ(backend->sent().size(), 1u);
  EXPECT_EQ(backend->sent()[0].subject, "later");
  // This backend was seeded with m1 unread, so the flag can only come from the change that was
  // made offline.
  EXPECT_EQ(backend->message("m1")->flags.seen, true);
}

TEST(ManagerCache, MarkedOfflineAccountIsProbedAndFlushedOnce) {
  ManagerHarness h(cached_settings(), true);
  seed_inbox(h);
  h.add_account("a1");
  h.mgr->reconnect(Context(), "a1");
  auto acc = h.mgr->get("a1");
  auto backend = h.built().back().backend;
  // Fills the cache while the server still answers; the same list is asked for again after the
  // failure.
  ASSERT_EQ(sorted_subjects(acc->mail->list(Context(), kInbox)), (std::vector<std::string>{"first", "second"}));

  auto sub = h.bus.subscribe();
  backend->fail("*", Error("imap: read: connection reset by peer", NetKind::reset));
  // Answered from the cache, and the account is marked offline.
  EXPECT_EQ(sorted_subjects(acc->mail->list(Context(), kInbox)), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(h.mgr->is_offline("a1"));
  ASSERT_TRUE(await_event(sub, "account.status", "a1"));
  EXPECT_TRUE(h.status("a1").offline);
  // Unlike after a failed connect, the live account object stays installed here; only its mark
  // changes.
  EXPECT_TRUE(h.status("a1").connected);

  h.mgr->queue_message("a1", draft_to("queued"));
  ASSERT_TRUE(await_event(sub, "outbox.changed", "a1"));
  EXPECT_EQ(h.status("a1").outbox, 1);
  EXPECT_TRUE(backend->sent().empty());

  backend->clear_failures();
  // await_event drops what it skips, so this also fixes the order of the three events. They come
  // although the account has only mail: after a gap, anything may have changed.
  for (const char* type : {"mail.changed", "calendar.changed", "contacts.changed"}) {
    ASSERT_TRUE(await_event(sub, type, "a1")) << type;
  }
  ASSERT_TRUE(eventually([&] { return h.status("a1").outbox == 0; }));
  EXPECT_FALSE(h.mgr->is_offline("a1"));
  ASSERT_EQ(backend->sent().size(), 1u);
  EXPECT_EQ(backend->sent()[0].subject, "queued");
}

TEST(ManagerCache, CacheOffByPreference) {
  ManagerHarness h;  // the preference turns it off
  EXPECT_FALSE(h.mgr->cache_enabled());
  EXPECT_EQ(h.mgr->cache_size(), 0);
  h.add_account("a1");
  h.mgr->reconnect(Context(), "a1");
  // Holds only without the cache; the cached tests get a wrapper here and reach the backend
  // through built instead.
  EXPECT_EQ(h.mgr->get("a1")->mail, h.built()[0].backend);  // unwrapped
  try {
    h.mgr->outbox("a1");
    ADD_FAILURE() << "outbox without a cache";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "the outbox is not available (offline cache disabled)");
  }
  // Queueing needs the outbox, which is part of the offline data, so it fails rather than taking a
  // message that would be lost.
  EXPECT_THROW(h.mgr->queue_message("a1", draft_to("x")), Error);
}

TEST(ManagerCache, SizeClearAndRemoval) {
  ManagerHarness h(cached_settings(), true);
  seed_inbox(h);
  h.add_account("a1");
  h.mgr->reconnect(Context(), "a1");
  h.mgr->get("a1")->mail->list(Context(), kInbox);
  EXPECT_GT(h.mgr->cache_size(), 0);
  h.mgr->clear_cache();
  EXPECT_EQ(h.mgr->cache_size(), 0);
  // Asks for the outbox so that its folder is sure to exist; otherwise the later check that it is
  // gone would prove nothing.
  h.mgr->outbox("a1");
  ASSERT_TRUE(std::filesystem::exists(h.dir_ / "outbox" / "a1"));
  // Clearing emptied the cache but left the account's folder in place. Only the removal of the
  // account takes the folder away.
  ASSERT_TRUE(std::filesystem::exists(h.dir_ / "cache" / "a1"));
  h.mgr->remove_account("a1");
  EXPECT_FALSE(std::filesystem::exists(h.dir_ / "outbox" / "a1"));
  EXPECT_FALSE(std::filesystem::exists(h.dir_ / "cache" / "a1"));
}

// The connect opened the account's offline stores before it found the
// account removed: they go again with it.
TEST(ManagerCache, ConnectRacingRemovalLeavesNoOfflineData) {
  ManagerHarness h(cached_settings(), true);
  connect_racing_removal(h);
  // No waiting is needed: the helper has joined the connecting thread, so the clean-up must be
  // complete by the time reconnect returns.
  EXPECT_FALSE(std::filesystem::exists(h.dir_ / "outbox" / "a1"));
  EXPECT_FALSE(std::filesystem::exists(h.dir_ / "cache" / "a1"));
}

}  // namespace
}  // namespace corvane::app

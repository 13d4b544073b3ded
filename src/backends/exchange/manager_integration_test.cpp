// Exchange accounts through the account manager: the browser sign-in, the
// grant as the account's secret, rotated refresh tokens written back, and
// the account's mail over the Graph stand-in.

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "app/errors.h"
#include "app/manager.h"
#include "backends/exchange/builder.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "config/store.h"
#include "keyring/file_store.h"
#include "oauth/oauth.h"
#include "support/eventually.h"
#include "support/ews_fake.h"
#include "support/ms_fake.h"
#include "support/ms_fake_calendar.h"
#include "support/temp_dir.h"
#include "backends/exchange/record_rules.h"
#include "config/account_part.h"

namespace corvane::exchange {
namespace {

using namespace std::chrono_literals;
using corvane::testing::EwsFake;
using corvane::testing::MsFake;

using corvane::testing::eventually;

// Both fakes live for the whole suite, while each test gets its own temporary directory, config
// store, keyring and started manager. The constructor resets the Graph fake's mailbox and faults,
// but neither the EWS fake nor the fake calendar, so tests that depend on those reset them
// themselves. A typical test calls sign_in(), passes the returned id to save_account(), then polls
// status() or connected_children(), because accounts connect in the background.
class ExchangeManager : public ::testing::Test {
 protected:
  // googletest runs this before the first fixture is constructed, so the addresses are in the
  // environment before any manager exists.
  static void SetUpTestSuite() {
    fake = new MsFake();
    ews = new EwsFake();
    // Tokens are issued by the other fake, which shares nothing with this one, so it has to take
    // whatever it is given.
    ews->accept_any_token(true);
    ::setenv("CORVANE_MS_EWS_URL", ews->url().c_str(), 1);
    ::setenv("CORVANE_MS_AUTHORITY", fake->authority().c_str(), 1);
    ::setenv("CORVANE_MS_GRAPH_URL", fake->graph_url().c_str(), 1);
  }
  // Clearing the pointers leaves the statics as they were before SetUpTestSuite, so a repeated run
  // starts from the same state.
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
    delete ews;
    ews = nullptr;
  }
  // The order matters: the log, the store and the keyring are handed to the manager and must exist
  // first, and the builder for "exchange" accounts is registered before the manager starts.
  ExchangeManager() {
    fake->reset_mailbox();
    fake->clear_faults();
    // The file lies in the test's own directory, and manager_log() reads it back while the logger
    // still has it open.
    log_fd_ = ::open((dir_ / "manager.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    logger_ = Logger(std::make_shared<LogSink>(std::vector<int>{log_fd_}, LogLevel::debug));
    cfg_ = config::open(dir_.path());
    keys_ = std::make_unique<keyring::FileStore>(dir_.path(), [] { return std::optional<std::string>("test"); });
    // The short shutdown wait keeps teardown quick; the destructor then does its own polling for
    // tasks that are still running.
    app::ManagerSettings s;
    s.connect_timeout = 20s;
    s.shutdown_wait = 2s;
    mgr_ = app::make_manager(*cfg_, *keys_, bus_, logger_, s);
    register_exchange_builder(*mgr_);
    mgr_->start(Context());
  }
  // The manager works with cfg_, keys_, bus_ and the log descriptor, all of which go away after
  // this body or at its end. So it is shut down, its background tasks are waited for, it is
  // released, and only then is the log closed.
  ~ExchangeManager() override {
    mgr_->shutdown();
    // A task still at work holds its own reference to the manager, so a count of 1 means the
    // fixture is the last owner. ADD_FAILURE is used because googletest's fatal assertions cannot
    // appear in a destructor.
    if (!eventually([&] { return mgr_.use_count() == 1; })) ADD_FAILURE() << "background tasks outlived the test";
    mgr_.reset();
    ::close(log_fd_);
  }

  // The user's browser: opens the address and follows the redirects.
  static int browse(const std::string& url) {
    netutil::HttpRequest req;
    req.url = url;
    return netutil::TLSOptions{}.http_client(20s).send(Context(), req).status;
  }

  // Runs a whole sign-in as Alice and returns its id, not the grant. The id is what save_account()
  // and set_oauth_grant() exchange for the grant, and the first test shows it is gone after that,
  // so each use needs a new sign-in.
  std::string sign_in(const std::string& email) {
    auto [id, url] = mgr_->start_microsoft_sign_in(email, "", "", "graph");
    EXPECT_THAT(url, ::testing::HasSubstr("login_hint=" + std::string(email.empty() ? "" : "alice%40example.com")));
    EXPECT_EQ(browse(url), 200);
    // Waits up to ten seconds for the browser's answer to be turned into a grant; a sign-in still
    // pending after that would come back with done false.
    app::SignInStatus st = mgr_->microsoft_sign_in_status(Context(), id, 10s);
    EXPECT_TRUE(st.done);
    EXPECT_EQ(st.error, "");
    EXPECT_EQ(st.username, "alice@example.com");
    EXPECT_EQ(st.name, "Alice Example");
    return id;
  }

  // An id that is not listed gives a default Status rather than a failure, so this can be polled
  // before the account shows up. Each call takes a new snapshot.
  app::Status status(const std::string& id) {
    for (auto& s : mgr_->statuses()) {
      if (s.id == id) return s;
    }
    return {};
  }

  // The ids of the connected children of an account, once there are `want`.
  std::vector<std::string> connected_children(const std::string& parent, size_t want) {
    // Emptied again on every poll below; otherwise a child seen twice would be counted twice and
    // the size would overshoot.
    std::vector<std::string> ids;
    bool all = eventually([&] {
      ids.clear();
      for (const auto& s : mgr_->statuses()) {
        if (s.parent_id == parent && s.connected) ids.push_back(s.id);
      }
      return ids.size() == want;
    });
    // Not fatal, as the function has to return a value. Callers therefore assert the size
    // themselves before they index the result.
    EXPECT_TRUE(all) << ids.size() << " of " << want << " children connected";
    return ids;
  }

  std::string manager_log() const { return read_file(dir_ / "manager.log"); }

  // Only builds the record; nothing is stored until save_account(). Tests change the protocol or
  // add shared mailboxes through edit_part, since those settings live in the RecordPart and not in
  // the account's own fields.
  config::Account exchange_account() {
    config::Account a;
    a.type = "exchange";
    a.name = "Work";
    a.email = "alice@example.com";
    config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) { p.exchange_protocol = "graph"; });
    return a;
  }

  static MsFake* fake;
  static inline EwsFake* ews = nullptr;
  // Members are destroyed in reverse order, so the directory outlives the stores opened in it, and
  // the stores and the bus outlive mgr_. Keep mgr_ last.
  corvane::testing::TempDir dir_;
  int log_fd_ = -1;
  Logger logger_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<keyring::Store> keys_;
  app::Bus bus_;
  std::shared_ptr<app::Manager> mgr_;
};
MsFake* ExchangeManager::fake = nullptr;

TEST_F(ExchangeManager, SignInSaveReadAndRotate) {
  std::string sid = sign_in("alice@example.com");
  // The sign-in id travels in the fourth field of AccountSecrets; the first three stay empty
  // because this account has no password of its own.
  config::Account saved = mgr_->save_account(Context(), exchange_account(), app::AccountSecrets{"", "", "", sid});
  ASSERT_TRUE(eventually([&] { return status(saved.id).connected; })) << status(saved.id).error;
  // The stored secret is the grant with the refresh token now in use.
  oauth::Grant stored = oauth::decode_grant(keys_->get(saved.secret_key()));
  EXPECT_EQ(stored.username, "alice@example.com");
  EXPECT_EQ(stored.tenant_id, "tenant-1");
  // The sign-in was picked up.
  EXPECT_THROW(mgr_->microsoft_sign_in_status(Context(), sid, 1s), Error);

  auto acc = mgr_->get(saved.id);
  auto folders = acc->mail->folders(Context());
  EXPECT_FALSE(folders.empty());
  auto inbox = std::find_if(folders.begin(), folders.end(), [](const mail::Folder& f) { return f.role == "inbox"; });
  ASSERT_NE(inbox, folders.end());
  // The test adds no messages: the three are what reset_mailbox() leaves in the inbox.
  auto list = acc->mail->list(Context(), {inbox->id, "", false, false, "date", false, 0, 50});
  EXPECT_EQ(list.total, 3);

  // A refresh hands out a new refresh token, which is written back.
  fake->expire_access_tokens();
  // Taken before the requests below, because the first one to find its access token expired sets
  // off the refresh that replaces the secret.
  std::string before = keys_->get(saved.secret_key());
  acc->raw_mail->folders(Context());
  acc->raw_mail->create_folder(Context(), "Rotated", "");  // forces a fresh listing after the change
  ASSERT_TRUE(eventually([&] { return keys_->get(saved.secret_key()) != before; }));
  // A different secret could also mean that another part of the grant changed, so the refresh
  // token itself is compared.
  EXPECT_NE(oauth::decode_grant(keys_->get(saved.secret_key())).refresh_token, stored.refresh_token);
}

TEST_F(ExchangeManager, RevokedSignInAsksForANewOne) {
  std::string sid = sign_in("alice@example.com");
  config::Account saved = mgr_->save_account(Context(), exchange_account(), app::AccountSecrets{"", "", "", sid});
  ASSERT_TRUE(eventually([&] { return status(saved.id).connected; }));
  // Both steps are needed: with a valid access token no refresh would be tried. Revoking comes
  // first so that a refresh set off by the expiry cannot slip through and succeed.
  fake->revoke_refresh_tokens();
  fake->expire_access_tokens();
  // The reconnect may report the refusal by throwing or may return; either outcome is accepted, as
  // the account's status is what counts.
  try {
    mgr_->reconnect(Context(), saved.id);
  } catch (const Error&) {
  }
  ASSERT_TRUE(eventually([&] { return !status(saved.id).needs_password.empty(); })) << status(saved.id).error;
  EXPECT_EQ(status(saved.id).needs_password, "rejected");
  // A new sign-in through the account route's operation connects it again.
  std::string again = sign_in("alice@example.com");
  // Keeps the account and its id and replaces only the grant, so status(saved.id) can be polled as
  // before.
  mgr_->set_oauth_grant(Context(), saved.id, again);
  EXPECT_TRUE(eventually([&] { return status(saved.id).connected && status(saved.id).needs_password.empty(); }));
  // Without any grant the account cannot be saved.
  config::Account other = exchange_account();
  EXPECT_THROW(mgr_->save_account(Context(), other, {}), Error);
  EXPECT_THROW(mgr_->set_oauth_grant(Context(), "nope", again), Error);
}

TEST_F(ExchangeManager, SignInLimitsCancelAndFailures) {
  std::vector<std::string> ids;
  // None of these is opened in the browser, so all four stay in progress and fill the limit; the
  // fifth start is the one refused.
  for (int i = 0; i < 4; ++i) ids.push_back(mgr_->start_microsoft_sign_in("", "", "", "").first);
  try {
    mgr_->start_microsoft_sign_in("", "", "", "");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "too many Microsoft sign-ins in progress, please finish or cancel one first");
  }
  // Not done yet: answered after the longest wait.
  auto st = mgr_->microsoft_sign_in_status(Context(), ids[0], 100ms);
  // Running out of time is not an error: the call returns with done false and the sign-in goes on.
  EXPECT_FALSE(st.done);
  // This also frees a place. Three remain in progress, so the start further down becomes the
  // fourth and is allowed.
  mgr_->cancel_microsoft_sign_in(ids[0]);
  // Cancelling an id that does not exist passes silently, whereas asking for the status of a
  // cancelled one throws.
  mgr_->cancel_microsoft_sign_in("never-started");
  try {
    mgr_->microsoft_sign_in_status(Context(), ids[0], 1s);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "this sign-in has expired, please sign in again");
  }
  // A sign-in refused in the browser ends with its error.
  fake->deny_next_sign_in("access_denied", "cancel");
  // The protocol decides which permission is requested; "ews" puts the EWS scope in the address.
  auto [id, url] = mgr_->start_microsoft_sign_in("alice@example.com", "", "", "ews");
  EXPECT_THAT(url, ::testing::HasSubstr("EWS.AccessAsUser.All"));
  browse(url);
  // A refusal counts as finished: it arrives as done with an error text, not as an exception.
  st = mgr_->microsoft_sign_in_status(Context(), id, 10s);
  EXPECT_TRUE(st.done);
  EXPECT_EQ(st.error, "Microsoft sign-in: access_denied: the sign-in was cancelled in the browser");
  // Invalid settings are refused before anything listens.
  EXPECT_THROW(mgr_->start_microsoft_sign_in("", "bad/tenant", "", ""), Error);
  // Starts at 1 because the first was cancelled above.
  for (size_t i = 1; i < ids.size(); ++i) mgr_->cancel_microsoft_sign_in(ids[i]);
}

TEST_F(ExchangeManager, SharedMailboxesBecomeChildAccounts) {
  // Only the team mailbox is shared in the fake. The second address in the list is unknown there,
  // and that one entry is enough to have the whole save refused.
  fake->share_mailbox("team@example.com");
  config::Account a = exchange_account();
  config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) {
    p.shared_mailboxes = {{"team@example.com", "Team"}, {"nobody@example.com", ""}};
  });
  std::string sid = sign_in("alice@example.com");
  try {
    mgr_->save_account(Context(), a, app::AccountSecrets{"", "", "", sid});
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.text(), ::testing::HasSubstr("shared mailbox nobody@example.com: the mailbox has no inbox: "));
  }
  config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) { p.shared_mailboxes.pop_back(); });
  // The second attempt brings its own sign-in instead of reusing the id given to the failed save.
  sid = sign_in("alice@example.com");
  config::Account saved = mgr_->save_account(Context(), a, app::AccountSecrets{"", "", "", sid});
  std::vector<std::string> kids = connected_children(saved.id, 1);
  ASSERT_EQ(kids.size(), 1u);
  const std::string child = kids[0];
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(child.rfind(saved.id + "~mbx", 0), 0u);
  // The id is the parent's id, "~", "mbx" and 12 more characters. A parent id of 8 characters
  // would give 8 + 1 + 3 + 12 = 24.
  EXPECT_EQ(child.size(), saved.id.size() + 1 + 3 + 12);
  EXPECT_EQ(status(child).name, "Team");
  EXPECT_TRUE(status(child).capabilities["mail"]);
  EXPECT_TRUE(status(child).capabilities["calendars"]);
  EXPECT_TRUE(status(child).capabilities["contacts"]);
  // The child's requests go to the shared mailbox's root (a listing may
  // already be under way, so the whole log counts).
  EXPECT_FALSE(mgr_->get(child)->mail->folders(Context()).empty());
  bool via_users = false;
  for (const auto& l : fake->log()) via_users |= l.target.rfind("/users/team@example.com/", 0) == 0;
  EXPECT_TRUE(via_users);
}

TEST_F(ExchangeManager, EwsAccountsAndTheirSharedMailboxesUseExchangeWebServices) {
  // The fixture does not reset this fake, so mail and shares from an earlier test would otherwise
  // still be there.
  ews->reset();
  ews->share_mailbox("team@example.com");
  // One message here against three in the Graph fake's inbox: the total of 1 checked below shows
  // that the listing came over EWS.
  ews->add_item(ews->folder_id("inbox"),
                corvane::testing::sample_mime("Hello", "bob@example.com", "alice@example.com", false),
                "2024-01-01T00:00:00Z");
  config::Account a = exchange_account();
  config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) {
    p.exchange_protocol = "ews";
    p.shared_mailboxes = {{"team@example.com", "Team"}};
  });
  std::string sid = sign_in("alice@example.com");
  config::Account saved = mgr_->save_account(Context(), a, app::AccountSecrets{"", "", "", sid});
  ASSERT_TRUE(eventually([&] { return status(saved.id).connected; })) << status(saved.id).error;
  auto acc = mgr_->get(saved.id);
  auto folders = acc->mail->folders(Context());
  auto inbox = std::find_if(folders.begin(), folders.end(), [](const mail::Folder& f) { return f.role == "inbox"; });
  ASSERT_NE(inbox, folders.end());
  EXPECT_EQ(inbox->id, ews->folder_id("inbox"));
  EXPECT_EQ(acc->mail->list(Context(), {inbox->id, "", false, false, "date", false, 0, 50}).total, 1);
  EXPECT_EQ(acc->mail->identities(Context())[0].email, "alice@example.com");
  // The Graph services come with the account, whatever its mail protocol.
  EXPECT_TRUE(acc->directory && acc->vacation && acc->rules && acc->meetings);
  std::vector<std::string> kids = connected_children(saved.id, 1);
  ASSERT_EQ(kids.size(), 1u);
  const std::string child = kids[0];
  EXPECT_EQ(mgr_->get(child)->mail->identities(Context())[0].email, "team@example.com");
  // Directory, vacation and meetings belong to the signed-in user, so the parent has them and the
  // shared mailbox does not.
  EXPECT_FALSE(mgr_->get(child)->directory || mgr_->get(child)->vacation || mgr_->get(child)->meetings);
  // The child's identity alone would not prove where its requests went; the fake's log must show
  // one anchored to the shared mailbox.
  bool anchored = false;
  for (const auto& l : ews->log()) anchored |= l.anchor == "team@example.com";
  EXPECT_TRUE(anchored);
}

TEST_F(ExchangeManager, CalendarsContactsAndOtherPeoplesCalendars) {
  fake->calendar().reset();
  // The flag set to true closes Dave's calendar list, so his child account has to make do with his
  // default calendar.
  fake->calendar().add_person({"dave@example.com", "Dave", true, false, false});
  config::Account a = exchange_account();
  config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) {
    p.shared_calendars = {{"dave@example.com", "Dave"}};
  });
  std::string sid = sign_in("alice@example.com");
  config::Account saved = mgr_->save_account(Context(), a, app::AccountSecrets{"", "", "", sid});
  ASSERT_TRUE(eventually([&] { return status(saved.id).connected; })) << status(saved.id).error;
  auto caps = status(saved.id).capabilities;
  EXPECT_TRUE(caps["calendars"]);
  EXPECT_TRUE(caps["contacts"]);
  EXPECT_TRUE(caps["availability"]);
  auto acc = mgr_->get(saved.id);
  EXPECT_EQ(acc->calendars->calendars(Context()).size(), 1u);
  EXPECT_EQ(acc->contacts->address_books(Context()).size(), 1u);
  std::vector<std::string> kids = connected_children(saved.id, 1);
  ASSERT_EQ(kids.size(), 1u);
  const std::string child = kids[0];
  // Children for another person's calendars are marked "~cal", those for shared mailboxes "~mbx".
  EXPECT_EQ(child.rfind(saved.id + "~cal", 0), 0u);
  auto child_caps = status(child).capabilities;
  EXPECT_FALSE(child_caps["mail"]);
  EXPECT_TRUE(child_caps["calendars"]);
  EXPECT_FALSE(child_caps["contacts"]);
  auto cals = mgr_->get(child)->calendars->calendars(Context());
  ASSERT_EQ(cals.size(), 1u);  // Dave's calendar list is closed: his default calendar
  EXPECT_TRUE(cals[0].is_default);
}

// Mail over EWS, calendars and contacts over Graph: the shared mailbox's
// own calendars, events and contacts, and another person's calendar.
TEST_F(ExchangeManager, EwsAccountsGetSharedCalendarsContactsAndOtherPeoplesCalendarsOverGraph) {
  ews->reset();
  ews->share_mailbox("team@example.com");
  auto& cal = fake->calendar();
  cal.reset();
  // The team address must be known to both fakes: the EWS one serves its mail, this one its
  // calendars and contacts.
  cal.add_person({"team@example.com", "Team", false, false, false});
  cal.add_person({"dave@example.com", "Dave", false, false, false});
  std::string rota = cal.add_calendar("team@example.com", "Rota");
  cal.add_event("team@example.com", rota, R"({"subject": "Early shift",
    "start": {"dateTime": "2026-03-02T06:00:00", "timeZone": "UTC"},
    "end": {"dateTime": "2026-03-02T14:00:00", "timeZone": "UTC"}})");
  cal.add_contact("team@example.com", "", R"({"displayName": "Tess Team"})");
  // No calendar id is given, and the query for Dave's events below names none either.
  cal.add_event("dave@example.com", "", R"({"subject": "Dentist",
    "start": {"dateTime": "2026-03-03T08:00:00", "timeZone": "UTC"},
    "end": {"dateTime": "2026-03-03T09:00:00", "timeZone": "UTC"}})");
  config::Account a = exchange_account();
  config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) {
    p.exchange_protocol = "ews";
    p.shared_mailboxes = {{"team@example.com", "Team"}};
    p.shared_calendars = {{"dave@example.com", "Dave"}};
  });
  std::string sid = sign_in("alice@example.com");
  config::Account saved = mgr_->save_account(Context(), a, app::AccountSecrets{"", "", "", sid});
  ASSERT_TRUE(eventually([&] { return status(saved.id).connected; })) << status(saved.id).error;
  std::vector<std::string> kids = connected_children(saved.id, 2);
  ASSERT_EQ(kids.size(), 2u);
  // The children may be listed in any order. Cutting off the common parent id leaves the markers,
  // and "c" sorts before "m", so the person comes first and the mailbox second.
  std::sort(kids.begin(), kids.end(), [&](const std::string& x, const std::string& y) {
    return x.substr(saved.id.size()) < y.substr(saved.id.size());  // "~cal..." before "~mbx..."
  });
  const std::string person = kids[0], team = kids[1];
  ASSERT_EQ(team.rfind(saved.id + "~mbx", 0), 0u);
  ASSERT_EQ(person.rfind(saved.id + "~cal", 0), 0u);
  // The week covers both events, on 2 and 3 March, so each query should find exactly the one
  // belonging to its calendar owner.
  const Instant from = *Instant::parse_rfc3339("2026-03-01T00:00:00Z");
  const Instant to = *Instant::parse_rfc3339("2026-03-08T00:00:00Z");

  auto caps = status(team).capabilities;
  EXPECT_TRUE(caps["mail"] && caps["calendars"] && caps["contacts"] && caps["availability"]);
  auto box = mgr_->get(team);
  EXPECT_EQ(box->mail->identities(Context())[0].email, "team@example.com");  // still over EWS
  std::vector<std::string> names;
  for (const auto& c : box->calendars->calendars(Context())) names.push_back(c.name);
  // The test created only "Rota"; "Calendar" comes with the person added to the fake.
  EXPECT_EQ(names, (std::vector<std::string>{"Calendar", "Rota"}));
  auto events = box->calendars->occurrences(Context(), {rota}, from, to, nullptr);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "Early shift");
  EXPECT_EQ(box->contacts->address_books(Context()).size(), 1u);
  auto cards = box->contacts->contacts(Context(), {});
  ASSERT_EQ(cards.size(), 1u);
  // Graph's displayName has to arrive as the card's full name.
  EXPECT_EQ(cards[0]["name"]["full"], "Tess Team");
  bool via_graph = false;
  for (const auto& l : fake->log()) via_graph |= l.target.rfind("/users/team@example.com/calendars", 0) == 0;
  EXPECT_TRUE(via_graph);

  // Compares the whole map, so an additional capability would fail as well as a wrong value.
  EXPECT_EQ(status(person).capabilities,
            (app::Capabilities{{"mail", false}, {"calendars", true}, {"contacts", false}, {"availability", false}}));
  auto theirs = mgr_->get(person)->calendars->occurrences(Context(), {}, from, to, nullptr);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].title, "Dentist");
}

// Whatever carries its mail, a shared mailbox whose calendars Graph refuses
// keeps its mail and contacts; its status and the log at the normal level say
// why its calendars are missing.
TEST_F(ExchangeManager, SharedMailboxWhoseCalendarsAreRefusedKeepsItsMail) {
  ews->reset();
  fake->calendar().reset();
  for (const std::string protocol : {"graph", "ews"}) {
    SCOPED_TRACE(protocol);
    // Both passes write to the same log file, so each needs its own address; otherwise the search
    // below could pick up the line from the first pass.
    const std::string address = "team-" + protocol + "@example.com";
    fake->share_mailbox(address);
    ews->share_mailbox(address);
    fake->calendar().add_person({address, "Team", true, false, false});  // its calendar list answers 403
    config::Account a = exchange_account();
    a.name = "Work " + protocol;
    config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) {
      p.exchange_protocol = protocol;
      p.shared_mailboxes = {{address, "Team"}};
    });
    std::string sid = sign_in("alice@example.com");
    config::Account saved = mgr_->save_account(Context(), a, app::AccountSecrets{"", "", "", sid});
    // Being refused the calendars must not keep the child from connecting, so it is awaited like
    // any other.
    std::vector<std::string> kids = connected_children(saved.id, 1);
    ASSERT_EQ(kids.size(), 1u);
    const app::Status st = status(kids[0]);
    auto caps = st.capabilities;
    EXPECT_TRUE(caps["mail"]);
    EXPECT_FALSE(caps["calendars"]);
    EXPECT_FALSE(caps["availability"]);
    EXPECT_TRUE(caps["contacts"]);
    auto child = mgr_->get(kids[0]);
    EXPECT_FALSE(child->calendars);
    EXPECT_FALSE(child->mail->folders(Context()).empty());
    // Stays empty if no line matches, which makes the checks below fail. If several match, the
    // last one is kept.
    std::string why;
    for (const auto& line : split(manager_log(), '\n')) {
      if (line.find("shared calendars not usable") != std::string::npos &&
          line.find("mailbox=" + address) != std::string::npos)
        why = line;
    }
    EXPECT_THAT(why, ::testing::HasSubstr("Access is denied"));
    // The logger also records debug lines, so finding the message is not enough; its level has to
    // be checked.
    EXPECT_THAT(why, ::testing::HasSubstr("level=INFO"));
    // Fatal, because at() on the next line would throw if the entry were absent.
    ASSERT_EQ(st.unavailable.count("calendars"), 1u);
    EXPECT_THAT(st.unavailable.at("calendars"), ::testing::HasSubstr("Access is denied"));
    // The JSON form of the status must carry the same reason.
    EXPECT_EQ(json::to_json(st)["unavailable"]["calendars"], st.unavailable.at("calendars"));
  }
}

}  // namespace
}  // namespace corvane::exchange

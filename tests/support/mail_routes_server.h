#pragma once
// A running API server over a real account manager whose "imap" accounts are
// fake mail backends, with the account, mail and outbox routes registered.

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/account_routes.h"
#include "api/mail_routes.h"
#include "api/manager_view.h"
#include "api/server.h"
#include "support/recording_desktop.h"
#include "app/bus.h"
#include "app/outbox.h"
#include "backends/exchange/sign_in.h"
#include "base/json.h"
#include "cache/store.h"
#include "config/store.h"
#include "keyring/store.h"
#include "support/fake_mail_backend.h"
#include "support/memory_keyring.h"
#include "support/record_rules.h"
#include "support/temp_dir.h"
#include "support/api_client.h"
#include "backends/imap/record_rules.h"
#include "config/account_part.h"

namespace corvane::api::testing {

using corvane::testing::MemoryKeyring;

// A backend whose identities live on the server.
class FakeServerMail final : public corvane::testing::FakeMailBackend, public app::ServerMail {
 public:
  explicit FakeServerMail(std::string server_id) : server_id_(std::move(server_id)) {}
  app::ServerMail* server_mail() override { return this; }
  std::string server_account_id() const override { return server_id_; }
  std::vector<mail::Identity> server_identities(const Context& ctx) override { return identities(ctx); }
  std::string save_identity(const Context&, const mail::Identity& identity) override {
    std::lock_guard lock(mu_);
    saved.push_back(identity);
    return identity.id.empty() ? "new-" + identity.email : identity.id;
  }
  void delete_identity(const Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    deleted.push_back(id);
  }
  std::vector<mail::Identity> saved;
  std::vector<std::string> deleted;

 private:
  std::mutex mu_;
  std::string server_id_;
};

// The program's view of the manager, with an outbox the test can switch on
// and sending that is only recorded.
class TestManager final : public ManagerView {
 public:
  TestManager(app::Manager& m, app::Bus& bus) : ManagerView(m), bus_(bus) {}
  std::shared_ptr<app::Outbox> outbox(const std::string& id) override {
    if (refuse) throw *refuse;
    if (!box) return ManagerView::outbox(id);
    return box;
  }
  std::string queue_message(const std::string& id, const mail::Draft& draft) override {
    if (refuse) throw *refuse;
    if (!box) return ManagerView::queue_message(id, draft);
    std::string item = box->enqueue(draft).id;
    bus_.publish("outbox.changed", id);
    return item;
  }
  void flush_outbox(const std::string& id) override {
    std::lock_guard lock(mu_);
    flushes.push_back(id);
  }
  std::vector<std::string> flushed() {
    std::lock_guard lock(mu_);
    return flushes;
  }

  std::shared_ptr<app::Outbox> box;  // set to use an outbox of the test's own
  std::optional<Error> refuse;       // set to have no outbox at all

 private:
  app::Bus& bus_;
  std::mutex mu_;
  std::vector<std::string> flushes;
};

// What the route rigs share: a configuration, secrets and a bus, the real
// account manager over them, the real types' record rules, and a way to
// connect an "imap" account.
struct ManagerRig {
  ManagerRig() { corvane::testing::register_record_rules(); }

  // Configures and connects an "imap" account.
  void add_account(const std::string& id) {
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
    keys.set(a.secret_key(), "secret");
    mgr->reconnect(Context(), id);
  }

  corvane::testing::TempDir dir;
  MemoryKeyring keys;
  app::Bus bus;
  app::Subscription sub = bus.subscribe();
  std::unique_ptr<config::Store> cfg;
  std::shared_ptr<app::Manager> mgr;
};

struct Rig : ManagerRig {
  Rig() {
    cfg = config::open(dir.path() / "config");
    app::ManagerSettings s;
    s.connect_timeout = std::chrono::seconds(5);
    // Long enough for a loaded machine: a task left running past the test's
    // end would outlive the program's globals.
    s.shutdown_wait = std::chrono::seconds(5);
    s.upload_dir = dir.path() / "uploads";
    mgr = app::make_manager(*cfg, keys, bus, Logger(), s);
    auto build = [this](const Context&, const app::BuildInput& in) {
      std::shared_ptr<corvane::testing::FakeMailBackend> backend;
      if (in.config.id.rfind("srv", 0) == 0) {
        backend = std::make_shared<FakeServerMail>("server-" + in.config.id);
      } else {
        backend = std::make_shared<corvane::testing::FakeMailBackend>();
      }
      if (seed) seed(in.config.id, *backend);
      {
        std::lock_guard lock(mu);
        backends[in.config.id] = backend;
      }
      auto acc = std::make_shared<app::Account>();
      acc->config = in.config;
      if (in.config.id.rfind("nomail", 0) != 0) acc->mail = backend;  // like a "dav" account
      return acc;
    };
    mgr->register_type(
        {.name = "imap", .build = build, .dav = app::DavAttachment::all_later, .record_identities = true});
    // The Exchange type's sign-ins, without its backend.
    mgr->register_type({.name = "exchange", .microsoft_sign_in = std::make_shared<exchange::SignIns>()});
    view = std::make_unique<TestManager>(*mgr, bus);
    ui = embedded_ui_files({{"index.html", "x"}});
    downloads = dir.path() / "downloads";
    std::filesystem::create_directories(downloads);
    desktop.downloads = downloads.string();
    server = std::make_unique<Server>(
        Server::Options{*view, desktop, *ui, Logger(), BuildInfo{"1", "c"}, {account_routes(), mail_routes()}});
    server->listen();
    port = std::stoi(server->host().substr(server->host().rfind(':') + 1));
  }
  ~Rig() {
    server->shutdown(Context().with_timeout(std::chrono::seconds(30)));  // a loaded machine stops slowly
    mgr->shutdown();
  }

  std::shared_ptr<corvane::testing::FakeMailBackend> backend(const std::string& id) {
    std::lock_guard lock(mu);
    return backends[id];
  }

  // An outbox in a store of its own.
  void enable_outbox() {
    view->box = std::make_shared<app::Outbox>(
        cache::Store::open(dir.path() / "outbox", cache::new_key(), app::kOutboxStoreLimit, cache::Kind::outbox));
  }

  httplib::Client client() const {
    httplib::Client c = corvane::testing::api_client(port, server->token());
    return c;
  }

  // Mail and outbox events published since the last call (type and
  // account); the manager's own account notices are left out.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto ev = sub.try_receive()) {
      if (ev->type.rfind("mail.", 0) == 0 || ev->type.rfind("outbox.", 0) == 0)
        out.push_back(ev->type + " " + ev->account);
    }
    return out;
  }
  std::vector<app::Event> raw_events() {
    std::vector<app::Event> out;
    while (auto ev = sub.try_receive()) out.push_back(*ev);
    return out;
  }

  std::function<void(const std::string&, corvane::testing::FakeMailBackend&)> seed;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<corvane::testing::FakeMailBackend>> backends;
  std::unique_ptr<TestManager> view;
  RecordingDesktop desktop;
  std::filesystem::path downloads;
  std::unique_ptr<UiFiles> ui;
  std::unique_ptr<Server> server;
  int port = 0;
};

inline Json body_json(const httplib::Result& res) { return json::parse(res->body); }

}  // namespace corvane::api::testing

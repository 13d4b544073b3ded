/*
 * Builds a server over a temporary folder and has it listening by the time the constructor
 * returns, so a test can send requests at once. Requests go through a client bound to the parsed
 * port, with the token headers passed separately. The destructor shuts the server down before its
 * collaborators go away.
 */
#pragma once
// A running server for the desktop and instance route tests, with one
// connected account ("acc1") backed by a fake mail backend.

#include <httplib.h>

#include <map>
#include <memory>
#include <string>

#include "api/server.h"
#include "support/stub_manager.h"
#include "support/recording_desktop.h"
#include "app/bus.h"
#include "app/errors.h"
#include "app/manager.h"
#include "config/store.h"
#include "support/fake_mail_backend.h"
#include "support/temp_dir.h"

namespace corvane::api::testing {

class OneAccountManager final : public StubManager {
 public:
  explicit OneAccountManager(const std::filesystem::path& dir) : cfg_(config::open(dir)) {
    auto acc = std::make_shared<app::Account>();
    acc->config.id = "acc1";
    acc->config.type = "imap";
    // Both handles share the object in the public `backend`, so what a test changes there is what
    // the account uses.
    acc->mail = backend;
    acc->raw_mail = backend;
    account_ = acc;
  }
  app::Bus& bus() override { return bus_; }
  config::Store& config() override { return *cfg_; }
  std::string keyring_name() override { return "Secret file"; }
  bool cache_enabled() override { return false; }
  std::int64_t cache_size() override { return 0; }
  void clear_cache() override {}
  void remove_account(const std::string&) override {}
  // Never returns null: an id other than "acc1", the empty one included, throws ErrNotConnected.
  std::shared_ptr<const app::Account> get(const std::string& id) override {
    if (id == "acc1") return account_;
    throw wrapf(app::ErrNotConnected, "{}: {}", app::ErrNotConnected, id);
  }

  std::shared_ptr<corvane::testing::FakeMailBackend> backend = std::make_shared<corvane::testing::FakeMailBackend>();

 private:
  app::Bus bus_;
  std::unique_ptr<config::Store> cfg_;
  std::shared_ptr<const app::Account> account_;
};

struct DesktopServer {
  explicit DesktopServer(std::vector<RouteGroup> groups)
      : manager(dir.path() / "cfg"), ui(embedded_ui_files({{"index.html", "x"}})) {
    server = std::make_unique<Server>(
        Server::Options{manager, desktop, *ui, Logger(), BuildInfo{"1.2.3", "abc1234"}, std::move(groups)});
    server->listen();
    port = std::stoi(server->host().substr(server->host().rfind(':') + 1));
  }
  ~DesktopServer() {
    // An exception leaving a destructor would end the test program.
    try {
      server->shutdown(Context().with_timeout(std::chrono::seconds(10)));
    } catch (const Error&) {
    }
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    return c;
  }
  httplib::Headers auth() const { return {{"X-Corvane-Token", server->token()}}; }

  // Declaration order matters: `manager` opens its store inside `dir`, and `server`, which is
  // handed `manager`, `desktop` and `*ui`, is destroyed before them.
  corvane::testing::TempDir dir;
  OneAccountManager manager;
  RecordingDesktop desktop;
  std::unique_ptr<UiFiles> ui;
  std::unique_ptr<Server> server;
  int port = 0;
};

}  // namespace corvane::api::testing

// A type registered from outside the core is saved, stored and connected
// through the API like the built-in ones.

#include "sample_account_type/sample_type.h"

#include <gtest/gtest.h>

#include <chrono>

#include "api/account_routes.h"
#include "api/mail_routes.h"
#include "api/manager_view.h"
#include "api/server.h"
#include "app/bus.h"
#include "app/manager.h"
#include "base/file.h"
#include "base/json.h"
#include "config/account_part.h"
#include "config/store.h"
#include "support/api_client.h"
#include "support/eventually.h"
#include "support/memory_keyring.h"
#include "support/recording_desktop.h"
#include "support/temp_dir.h"

namespace corvane::sample {
namespace {

struct Rig {
  Rig() {
    cfg = config::open(dir.path() / "config");
    app::ManagerSettings s;
    s.connect_timeout = std::chrono::seconds(5);
    s.shutdown_wait = std::chrono::seconds(5);
    s.upload_dir = dir.path() / "uploads";
    mgr = app::make_manager(*cfg, keys, bus, Logger(), s);
    // Registered before the server listens, so no request can name the type while the manager does
    // not know it.
    mgr->register_type(descriptor());
    view = std::make_unique<api::ManagerView>(*mgr);
    ui = api::embedded_ui_files({{"index.html", "x"}});
    server = std::make_unique<api::Server>(
        api::Server::Options{*view, desktop, *ui, Logger(), api::BuildInfo{"1", "c"}, {api::account_routes()}});
    server->listen();
    port = std::stoi(server->host().substr(server->host().rfind(':') + 1));
  }
  ~Rig() {
    // The server stops first, with up to 30 seconds to do so, so that requests are not served by a
    // manager already shut down.
    server->shutdown(Context().with_timeout(std::chrono::seconds(30)));
    mgr->shutdown();
  }

  httplib::Result save(const std::string& server_address, const std::string& password) {
    Json body = json::parse(R"({"account": {"type": "sample", "email": "sam@example.org"}})");
    // An empty address leaves the key out altogether, which is how the refusal test sends a record
    // without its server.
    if (!server_address.empty()) body["account"]["sampleServer"] = server_address;
    body["password"] = password;
    auto c = corvane::testing::api_client(port, server->token());
    return c.Post("/api/accounts", json::dump(body), "application/json");
  }

  // Members are destroyed in reverse order: server goes before the ui, desktop and view it was
  // given, mgr before cfg, bus and keys, and the folder last.
  corvane::testing::TempDir dir;
  corvane::testing::MemoryKeyring keys;
  app::Bus bus;
  std::unique_ptr<config::Store> cfg;
  std::shared_ptr<app::Manager> mgr;
  std::unique_ptr<api::ManagerView> view;
  api::testing::RecordingDesktop desktop;
  std::unique_ptr<api::UiFiles> ui;
  std::unique_ptr<api::Server> server;
  int port = 0;
};

TEST(SampleAccountType, SavedStoredAndConnectedThroughTheApi) {
  Rig rig;
  auto res = rig.save("  https://sample.example.org/  ", "sample-secret");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const Json saved = json::parse(res->body);
  // The type's own rules trimmed its field.
  EXPECT_EQ(saved["sampleServer"], "https://sample.example.org/");
  const std::string id = saved["id"];

  // A 200 answer alone is not taken as proof of a connection, so the manager's statuses are polled
  // until this id shows as connected.
  ASSERT_TRUE(corvane::testing::eventually([&] {
    for (const auto& st : rig.mgr->statuses()) {
      if (st.id == id && st.connected) return true;
    }
    return false;
  }));
  // config.json keeps the type's key beside the shared ones.
  const Json stored = json::parse(read_file(rig.dir.path() / "config" / "config.json"));
  EXPECT_EQ(stored["accounts"][0]["type"], "sample");
  EXPECT_EQ(stored["accounts"][0]["sampleServer"], "https://sample.example.org/");
  EXPECT_EQ(config::read_part<RecordPart>(*rig.cfg->account(id)).sample_server, "https://sample.example.org/");
}

TEST(SampleAccountType, ItsRulesAndItsBuilderRefuse) {
  Rig rig;
  auto missing = rig.save("", "sample-secret");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->status, 200) << missing->body;
  // This wording is check's own; build would say "no sample server", so the match shows the record
  // rules made the refusal.
  EXPECT_NE(missing->body.find("a sample server is required"), std::string::npos) << missing->body;

  // This record passes check, so the refusal has to come from build, and its message must reach
  // the response body.
  auto wrong = rig.save("https://sample.example.org/", "not-it");
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->status, 200) << wrong->body;
  EXPECT_NE(wrong->body.find("sample: wrong password"), std::string::npos) << wrong->body;
  // Neither refused save may leave an account behind, even the second, whose record was valid and
  // only its password wrong.
  EXPECT_TRUE(rig.cfg->accounts().empty());
}

}  // namespace
}  // namespace corvane::sample

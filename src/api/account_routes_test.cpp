/*
 * Drives the account routes over HTTP against a server that each test sets up with its own Rig,
 * and checks both the answers and what the requests leave in the rig's configuration and key
 * store. One test takes a single account from creation to removal, one runs a table of password
 * requests against the same account, and one sends an address that discovery refuses.
 */
#include <gtest/gtest.h>

#include "support/mail_routes_server.h"

namespace corvane::api::testing {
namespace {

// An empty id leaves the key out of the account altogether. The password goes beside the account
// object, not inside it.
std::string account_body(const std::string& id, const std::string& password) {
  Json acc = Json::object();
  if (!id.empty()) acc["id"] = id;
  acc["type"] = "imap";
  acc["name"] = "Work";
  acc["email"] = "me@example.org";
  acc["imapHost"] = "127.0.0.1";
  acc["smtpHost"] = "127.0.0.1";
  Json body = Json::object();
  body["account"] = acc;
  body["password"] = password;
  return json::dump(body);
}

TEST(AccountRoutes, SaveListRemove) {
  Rig rig;
  auto c = rig.client();
  // An id in a new account's body is ignored.
  auto res = c.Post("/api/accounts", account_body("chosen", "pw"), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  std::string id = body_json(res)["id"];
  EXPECT_NE(id, "chosen");
  EXPECT_FALSE(id.empty());
  // The password is filed under the id the server chose, so the key follows the answer and not the
  // body.
  EXPECT_EQ(rig.keys.get("account:" + id), "pw");

  res = c.Get("/api/accounts");
  ASSERT_TRUE(res);
  Json list = body_json(res);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["connected"], true);

  // The path names the account, whatever the body says.
  res = c.Put(("/api/accounts/" + id).c_str(), account_body("other", "pw2"), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_json(res)["id"], id);
  EXPECT_FALSE(rig.cfg->account("other"));

  // An update never creates an account, and the error names x from the path, not y from the body.
  res = c.Put("/api/accounts/x", account_body("y", "pw"), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(body_json(res)["error"], "account x not found");

  res = c.Post(("/api/accounts/" + id + "/reconnect").c_str(), "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{}");

  res = c.Delete(("/api/accounts/" + id).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(rig.cfg->account(id));
  res = c.Get(("/api/accounts/" + id + "/folders").c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
}

TEST(AccountRoutes, Credentials) {
  Rig rig;
  rig.add_account("a1");
  auto c = rig.client();
  struct Case {
    std::string path, body;
    int status;
    std::string error_start;
  };
  // The order matters: the empty password is refused while none is stored for a1, the second case
  // stores "new", and the two failing cases after it must leave that value for the final check.
  std::vector<Case> cases = {
      {"/api/accounts/a1/password", R"({"password":""})", 400, "bad request: no password stored for this account"},
      {"/api/accounts/a1/password", R"({"password":"new"})", 200, ""},
      {"/api/accounts/a1/password", "{bad", 400, "bad request: invalid JSON: "},
      {"/api/accounts/zz/password", R"({"password":"new"})", 502, "account zz not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + " " + tc.body);
    auto res = c.Post(tc.path.c_str(), tc.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << res->body;
    if (!tc.error_start.empty()) {
      // rfind from position 0 can only match at the start, so this is a prefix test and the
      // parser's own wording after "invalid JSON: " stays free.
      EXPECT_EQ(body_json(res)["error"].get<std::string>().rfind(tc.error_start, 0), 0u) << res->body;
    }
  }
  EXPECT_EQ(rig.keys.get("account:a1"), "new");
}

TEST(AccountRoutes, DiscoveryThroughTheRoute) {
  Rig rig;
  auto c = rig.client();
  auto res = c.Post("/api/autodiscover", R"({"email":"nobody"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "{\"error\":\"invalid e-mail address\",\"code\":\"internal\"}\n");
}

}  // namespace
}  // namespace corvane::api::testing

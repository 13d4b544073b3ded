// The Microsoft sign-in routes over the real manager: start (with and
// without a browser), long poll, cancel, and the limit on open sign-ins.

#include <gtest/gtest.h>

#include <thread>

#include "support/mail_routes_server.h"
#include "netutil/http_client.h"
#include "oauth/encode.h"

namespace corvane::api {
namespace {

using testing::Rig;

Json parse_body(const httplib::Result& res) { return json::parse(res->body); }

TEST(SignInRoutes, StartPollFinishCancel) {
  Rig rig;
  auto c = rig.client();
  const std::string start = R"({"email":" alice@example.com ","tenant":"","clientId":"","protocol":"graph"})";
  auto res = c.Post("/api/signin/microsoft", start, "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Json started = parse_body(res);
  EXPECT_TRUE(started["opened"].get<bool>());
  std::string id = started["id"];
  std::string url = started["url"];
  EXPECT_EQ(id.size(), 16u);
  EXPECT_NE(url.find("login_hint=alice%40example.com"), std::string::npos);
  EXPECT_EQ(rig.desktop.calls().back(), "open_url " + url);

  // A browser that cannot be opened still gives a usable address.
  rig.desktop.fail_next(Error("no browser"));
  res = c.Post("/api/signin/microsoft", start, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  Json second = parse_body(res);
  EXPECT_FALSE(second["opened"].get<bool>());
  EXPECT_FALSE(second["url"].get<std::string>().empty());

  // The poll answers as soon as the flow ends: here the browser's redirect
  // reports a failure 1 s into the poll.
  std::string redirect;
  std::string state;
  for (const auto& kv : split(url.substr(url.find('?') + 1), '&')) {
    auto v = *oauth::query_unescape(kv.substr(kv.find('=') + 1));
    if (kv.rfind("redirect_uri=", 0) == 0) redirect = v;
    if (kv.rfind("state=", 0) == 0) state = v;
  }
  std::thread browser([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    netutil::HttpRequest req;
    req.url = redirect + "/?error=access_denied&error_subcode=cancel&state=" + oauth::query_escape(state);
    netutil::TLSOptions{}.http_client(std::chrono::seconds(10)).send(Context(), req);
  });
  auto t0 = std::chrono::steady_clock::now();
  res = c.Get(("/api/signin/microsoft/" + id).c_str());
  browser.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  Json st = parse_body(res);
  EXPECT_TRUE(st["done"].get<bool>());
  EXPECT_EQ(st["error"], "Microsoft sign-in: access_denied: the sign-in was cancelled in the browser");
  EXPECT_FALSE(st.contains("username"));

  // After DELETE the id is gone.
  res = c.Delete(("/api/signin/microsoft/" + id).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{}");
  res = c.Get(("/api/signin/microsoft/" + id).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(parse_body(res)["error"], "this sign-in has expired, please sign in again");
  res = c.Delete("/api/signin/microsoft/unknown");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // Four held at most (the second is still running).
  for (int i = 0; i < 4; ++i) {
    res = c.Post("/api/signin/microsoft", start, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, i < 3 ? 200 : 502) << res->body;
  }
  EXPECT_EQ(parse_body(res)["error"], "too many Microsoft sign-ins in progress, please finish or cancel one first");
  res = c.Post("/api/signin/microsoft", "{bad", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

}  // namespace
}  // namespace corvane::api

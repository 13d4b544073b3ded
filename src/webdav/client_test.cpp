/*
 * Pins down the WebDAV client's rules against scripted answers, down to exact error texts. Href
 * resolution and the credential rule are called directly; the other tests run the client over HTTP
 * against FakeDav, whose handler picks a reply by target or method, usually with a last return as
 * the fallback. The fake also records the requests it gets, so a test can check afterwards what
 * was sent, how often, and that nothing was sent at all. Where one fake's handler refers to
 * another, the other is declared first so that it outlives the handler.
 */
#include "webdav/client.h"

#include <gtest/gtest.h>

#include "netutil/tls_options.h"
#include "support/dav_fake.h"
#include "support/failure.h"
#include "support/http_clients.h"

namespace corvane::webdav {
namespace {

using ::corvane::testing::failure;
using ::corvane::testing::fake_server_http;

using testing::FakeDav;
using testing::FakeReply;
using testing::FakeRequest;

// A minimal valid answer: one response, for /dav/, whose resource type marks it as a collection.
// Tests check those two facts to see that this answer was the one parsed.
const std::string kMultistatus =
    R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:response><d:href>/dav/</d:href><d:propstat><d:prop>)"
    R"(<d:resourcetype><d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>)"
    R"(</d:response></d:multistatus>)";

// With no token set, requests carry Basic credentials. Tests that need a special time limit or
// name resolution bring their own HTTP client or build the Client directly.
Client client_for(const FakeDav& s, const std::string& path = "/dav/",
                  const netutil::HttpClient& hc = fake_server_http()) {
  return Client(hc, s.url() + path, Credentials{"alice", "secret", ""});
}

TEST(ClientResolve, RelativeAbsoluteAndRefused) {
  auto hc = fake_server_http();
  // The trailing slash decides how relative hrefs resolve: "a.ics" goes inside /dav/calendars/,
  // but replaces the last segment of /dav/principal and becomes /dav/a.ics.
  Client dir(hc, "https://h/dav/calendars/", {});
  Client file(hc, "https://h/dav/principal", {});
  EXPECT_EQ(dir.resolve("a.ics").path, "/dav/calendars/a.ics");
  EXPECT_EQ(file.resolve("a.ics").path, "/dav/a.ics");
  // A path is held decoded and encoded again only in request_url(), so "/x/y z" becomes /x/y%20z
  // there, and the "%20" of the next case is a space in path.
  EXPECT_EQ(dir.resolve("/x/y z").request_url(), "https://h/x/y%20z");
  EXPECT_EQ(dir.resolve("https://h/x%20y").path, "/x y");
  struct {
    const char* href;
    const char* error;
  } refused[] = {
      {"/x/../y", "webdav: invalid href \"/x/../y\""},
      {"/x/..", "webdav: invalid href \"/x/..\""},
      {"./a", "webdav: invalid href \"/dav/calendars/./a\""},
      {"https://h/a/%2e%2e/b", "webdav: invalid href \"/a/../b\""},
      {"http://h/x", "webdav: href \"http://h/x\" points to another server"},
      {"https://other/x", "webdav: href \"https://other/x\" points to another server"},
      {"https://h:444/x", "webdav: href \"https://h:444/x\" points to another server"},
  };
  for (const auto& c : refused) EXPECT_EQ(failure([&] { dir.resolve(c.href); }), c.error) << c.href;
}

TEST(ClientCredentials, OnlyToTheFirstSchemeHostAndPort) {
  Url first = parse_url("https://dav.example.com/dav/");
  struct {
    const char* to;
    bool sent;
  } cases[] = {
      {"https://dav.example.com/other", true}, {"https://DAV.example.com:443/x", true},
      {"http://dav.example.com/dav/", false},  {"https://dav.example.com:8443/dav/", false},
      {"https://cdn.example.com/dav/", false}, {"http://dav.example.com:443/dav/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_send_credentials(first, parse_absolute(c.to)), c.sent) << c.to;
}

TEST(ClientFake, PropfindRedirectOnTheSameServerIsSentAgainWithBodyAndHeaders) {
  FakeDav s([](const FakeRequest& r) {
    // The path is /see/ by 303 to /old/, then by 301 to /dav/, which makes three requests. A 303
    // commonly turns the next request into a GET, which would lose the PROPFIND.
    if (r.target == "/old/") return FakeReply{301, {{"Location", "/dav/"}}, "moved"};
    if (r.target == "/see/") return FakeReply{303, {{"Location", "/old/"}}, ""};
    return FakeReply{207, {{"Content-Type", "application/xml"}}, kMultistatus};
  });
  Client c = client_for(s);
  auto rs = c.propfind(Context(), "/see/", "1", {dav_name("resourcetype")});
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].is_collection());
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "PROPFIND") << "303 keeps the method";
    EXPECT_EQ(r.header("depth"), "1");
    EXPECT_TRUE(r.header("authorization").starts_with("Basic "));
    EXPECT_EQ(r.body, reqs[0].body);
    // Without this, three empty bodies would also pass the comparison above.
    EXPECT_FALSE(r.body.empty());
  }
}

TEST(ClientFake, RedirectsThatDoAreNotFollowed) {
  // The second loopback address makes this a different host from the one the client is set up for.
  FakeDav other([](const FakeRequest&) { return FakeReply{207, {}, kMultistatus}; }, "127.0.0.2");
  FakeDav s([&](const FakeRequest& r) {
    if (r.target == "/away/") return FakeReply{301, {{"Location", other.url() + "/dav/"}}, ""};
    if (r.target == "/loop/") return FakeReply{307, {{"Location", "/loop/"}}, ""};
    // Reached by the streamed PUT at the end of the test.
    return FakeReply{307, {{"Location", "/dav/x"}}, ""};
  });
  Client c = client_for(s);
  // Another host: handed back, an HTTPError unless accepted.
  std::optional<int> status;
  try {
    c.propfind(Context(), "/away/", "0", {dav_name("resourcetype")});
  } catch (const Error& e) {
    status = http_status(e);
  }
  // The optional stays empty if nothing is thrown, so a followed redirect fails here too.
  EXPECT_EQ(status, 301);
  Request accepted;
  accepted.method = "PROPFIND";
  accepted.href = "/away/";
  // Listing 301 as accepted makes run() return the redirect as a plain result. Neither this call
  // nor the one before may contact the other server, although its answer would have parsed.
  accepted.accept = {207, 301};
  EXPECT_EQ(c.run(Context(), accepted, {}).status, 301);
  EXPECT_TRUE(other.requests().empty());
  // A chain on the same server: at most 4 redirects, 5 requests.
  auto before = s.requests().size();
  // The inner lambda turns the thrown error into a value, and Error("none") has no status, so a
  // call that succeeds fails the check. Wrapping under "x" also shows that the status survives
  // being wrapped. Here the last 307 is itself the error, unlike GET, which reports too many
  // redirects.
  EXPECT_EQ(http_status(Error::wrap("x",
                                    [&] {
                                      try {
                                        c.propfind(Context(), "/loop/", "0", {});
                                      } catch (const Error& e) {
                                        return e;
                                      }
                                      return Error("none");
                                    }())),
            307);
  EXPECT_EQ(s.requests().size() - before, 5u);
  // A streamed body cannot be sent twice: the 307 is the answer.
  StringReader body("content");
  EXPECT_EQ(failure([&] { c.put_stream(Context(), "/dav/a.txt", "text/plain", body, 7, "", false); }),
            "webdav: PUT " + s.url() + "/dav/a.txt: 307 Temporary Redirect");
}

TEST(ClientFake, GetFollowsToAnotherHostWithoutCredentials) {
  FakeDav other([](const FakeRequest&) { return FakeReply{200, {{"ETag", "\"e\""}}, "content"}; }, "127.0.0.2");
  // The port is part of the name because the fake's port is not fixed here, and the Host header
  // must carry both.
  const std::string other_host = "files.example.net:" + std::to_string(other.port());
  FakeDav s([&](const FakeRequest& r) {
    if (r.target == "/dav/a.txt") return FakeReply{302, {{"Location", "http://" + other_host + "/store/a.txt"}}, ""};
    // Counts up without end: /chain/0 leads to /chain/1, and so on. Only the client's own limit
    // stops it.
    std::string n = r.target.substr(std::string("/chain/").size());
    return FakeReply{302, {{"Location", "/chain/" + std::to_string(std::stoi(n) + 1)}}, ""};
  });
  // Maps the invented name to the second fake's address, so no DNS is needed and the client sees a
  // host that differs by name.
  auto hc = fake_server_http().with_resolve({other_host + ":127.0.0.2"});
  Client c = client_for(s, "/dav/", hc);
  auto content = c.get(Context(), "/dav/a.txt", 100);
  EXPECT_EQ(content.data, "content");
  EXPECT_EQ(content.etag, "\"e\"");
  ASSERT_EQ(other.requests().size(), 1u);
  // An absent header reads as an empty string. The check on the first server below shows that
  // credentials were in use, so their absence here is a result of the redirect.
  EXPECT_EQ(other.requests()[0].header("authorization"), "");
  EXPECT_EQ(other.requests()[0].header("host"), other_host);
  EXPECT_NE(s.requests()[0].header("authorization"), "");

  std::string err = failure([&] { c.get(Context(), "/chain/0", 100); });
  // Four redirects are followed, so /chain/4 is the fifth and last request; its own redirect is
  // the one refused, and the error names that URL.
  EXPECT_EQ(err, "webdav: GET " + s.url() + "/chain/4: too many redirects");
}

TEST(ClientFake, StatusErrors) {
  FakeDav s([](const FakeRequest& r) {
    if (r.target == "/c/x.ics") return FakeReply{404, {}, "gone"};
    // The surrounding blanks and newline must be gone from the error text.
    if (r.target == "/text") return FakeReply{403, {}, " Forbidden by policy \n"};
    if (r.target == "/xml")
      return FakeReply{
          500, {}, R"(<d:error xmlns:d="DAV:" xmlns:s="http://sabredav.org/ns"><s:message>Boom</s:message></d:error>)"};
    // An XML body without a message adds nothing: the error ends at the status line instead of
    // quoting markup. The 3,000-character message in the next reply is left out as well.
    if (r.target == "/xml-nomsg") return FakeReply{409, {}, R"(<d:error xmlns:d="DAV:"><d:x/></d:error>)"};
    if (r.target == "/long") return FakeReply{400, {}, "<e><message>" + std::string(3000, 'a') + "</message></e>"};
    return FakeReply{412, {}, ""};
  });
  Client c = client_for(s, "/");
  Context ctx;
  try {
    c.get(ctx, "/c/x.ics", 100);
    FAIL();
  } catch (const Error& e) {
    // A 404 gets its own text with just the path, where the cases below name the method, full URL
    // and status.
    EXPECT_STREQ(e.what(), "webdav: resource not found: /c/x.ics");
    EXPECT_TRUE(is(e, ErrResourceNotFound));
  }
  struct {
    const char* href;
    int status;
    std::string text;
  } cases[] = {
      {"/text", 403, "webdav: GET " + s.url() + "/text: 403 Forbidden: Forbidden by policy"},
      {"/xml", 500, "webdav: GET " + s.url() + "/xml: 500 Internal Server Error: Boom"},
      {"/xml-nomsg", 409, "webdav: GET " + s.url() + "/xml-nomsg: 409 Conflict"},
      {"/long", 400, "webdav: GET " + s.url() + "/long: 400 Bad Request"},
  };
  for (const auto& cs : cases) {
    try {
      c.get(ctx, cs.href, 100);
      ADD_FAILURE() << cs.href;
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.status(), cs.status);
      EXPECT_EQ(e.text(), cs.text);
      EXPECT_EQ(http_status(wrapf(e, "outer: {}", e.text())), cs.status);
    }
  }
  // A status is carried by the answer, never read back from a text.
  EXPECT_EQ(http_status(Error("webdav: HTTP status 404")), std::nullopt);
  try {
    // Passing a tag without the create-only flag must send If-Match alone; the last recorded
    // request is checked for that below. The fake's fallback 412 becomes the precondition error.
    c.put(ctx, "/p.ics", "text/calendar", "x", "\"1\"", false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrPrecondition));
    EXPECT_STREQ(e.what(), "webdav: resource was modified on the server");
  }
  auto last = s.requests().back();
  EXPECT_EQ(last.header("if-match"), "\"1\"");
  EXPECT_EQ(last.header("if-none-match"), "");
}

TEST(ClientFake, BadAnswers) {
  FakeDav s([](const FakeRequest& r) {
    // After the body, FakeReply takes the size of a generated body, the bytes really sent, the
    // length announced, and whether to stall afterwards. This one is 10 bytes over the 64 MiB
    // limit for a multistatus.
    if (r.target == "/huge/") return FakeReply{207, {{"Content-Type", "application/xml"}}, "", 64 * 1024 * 1024 + 10};
    // A login page sent with status 207: the status alone must not make it count as a multistatus.
    if (r.target == "/html/") return FakeReply{207, {{"Content-Type", "text/html"}}, "<html><body>Sign in</body>"};
    if (r.target == "/drop") return FakeReply{200, {}, "", 0, 1000, 100000};
    if (r.target == "/stall") return FakeReply{200, {}, "", 0, 1000, 100000, true};
    if (r.target == "/big") return FakeReply{200, {}, std::string(101, 'b')};
    if (r.target == "/big-unannounced") {
      // Writing the body in pieces leaves its length unannounced, so the limit has to be enforced
      // while reading.
      FakeReply chunked{200, {}, ""};
      chunked.pieces = [](const auto& write) { write(std::string(101, 'b')); };
      return chunked;
    }
    // XML that breaks off in the middle, served for /cut/.
    return FakeReply{207, {}, "<multistatus xmlns='DAV:'><response><href>/x</href>"};
  });
  Client c = client_for(s, "/");
  Context ctx;
  for (const char* href : {"/huge/", "/html/", "/cut/"}) {
    // Too large, not a multistatus and cut short all surface as the same kind of failure, so
    // callers can match one prefix.
    const std::string text = failure([&] { c.propfind(ctx, href, "1", {}); });
    EXPECT_TRUE(text.starts_with("webdav: invalid multistatus response: ")) << href << ": " << text;
  }
  try {
    c.get(ctx, "/drop", 1 << 20);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("webdav: GET " + s.url() + "/drop: ")) << e.what();
    // The server sends 1,000 of 100,000 announced bytes and stops. The short body must count as a
    // network failure, not as a complete file.
    EXPECT_NE(net_kind(e), NetKind::none);
  }
  // A server that stops sending mid-answer is given up at the client's time limit.
  // On a loaded machine the limit can run out before the request is even out,
  // which is a network time-out: then the call is tried again.
  Client quick(fake_server_http().with_timeout(std::chrono::milliseconds(500)), s.url() + "/", {});
  for (int tries = 1;; ++tries) {
    try {
      quick.get(ctx, "/stall", 1 << 20);
      FAIL();
    } catch (const Error& e) {
      // A time-out before the server was reached is retried up to the 20th try. There tries < 20
      // is false, so the error falls through to the checks and fails them instead of looping on.
      if (!is(e, ErrServerTimeout) && net_kind(e) == NetKind::timeout && tries < 20) continue;
      EXPECT_EQ(std::string(e.what()), "webdav: GET " + s.url() +
                                           "/stall: the server did not answer in time (http: request time-out of "
                                           "500ms exceeded)");
      EXPECT_TRUE(is(e, ErrServerTimeout));
    }
    break;
  }
  // With its length announced or not, a body over the limit is refused and one at the limit is read.
  for (const std::string href : {"/big", "/big-unannounced"}) {
    EXPECT_EQ(failure([&] { c.get(ctx, href, 100); }), "webdav: " + href + " exceeds 100 bytes");
    // The limit is inclusive: the same 101 bytes are refused at 100 and read in full at 101.
    EXPECT_EQ(c.get(ctx, href, 101).data, std::string(101, 'b'));
  }
}

// An answer announcing more than may be read is refused before its body is
// read: this server sends 1,000 bytes of the 1 GiB it announces and then
// stalls, so only the announcement can end the calls. The bytes the limit
// would have let through still count against the call's budget.
TEST(ClientFake, AnswerAnnouncedOverTheLimitIsRefusedUnread) {
  FakeDav s([](const FakeRequest&) { return FakeReply{207, {}, "", 0, 1000, std::size_t{1} << 30, true}; });
  Client c = client_for(s, "/");
  Context ctx;
  EXPECT_EQ(failure([&] { c.get(ctx, "/f", 1 << 20); }), "webdav: /f exceeds 1048576 bytes");
  // Twice the size limit, so that the limit for one answer is reached before the budget.
  ReadBudget roomy(2 * kMaxMultistatus);
  const std::string cut = failure([&] { c.propfind(ctx, "/d/", "1", {}, {kMaxResponses, &roomy}); });
  EXPECT_EQ(cut, "webdav: invalid multistatus response: response larger than 67108864 bytes");
  // One byte past the limit is charged, 67,108,865 in all, since it takes that byte to tell an
  // answer that is too long from one that just fits.
  EXPECT_EQ(roomy.used(), kMaxMultistatus + 1);
  // Now the budget of 1,000 bytes is the tighter bound. Running out of it is a separate error, not
  // an invalid multistatus, so a caller can tell a spent budget from a bad answer.
  ReadBudget small(1000);
  try {
    c.propfind(ctx, "/d/", "1", {}, {kMaxResponses, &small});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrAnswerTooLarge)) << e.text();
    EXPECT_EQ(e.text(), "webdav: answer too large: more than 1000 bytes for one request");
    EXPECT_TRUE(small.exhausted());
  }
}

TEST(ClientFake, PropfindOneAndProppatch) {
  FakeDav s([](const FakeRequest& r) {
    auto ms = [](const std::string& inner) {
      return FakeReply{207, {}, R"(<multistatus xmlns="DAV:">)" + inner + "</multistatus>"};
    };
    if (r.method == "PROPPATCH" && r.target == "/bad/")
      return ms("<response><href>/bad/</href><status>HTTP/1.1 403 Forbidden</status></response>");
    if (r.method == "PROPPATCH" && r.target == "/prop/")
      return ms(
          "<response><href>/prop/</href><propstat><prop><displayname/></prop>"
          "<status>HTTP/1.1 409 Conflict</status></propstat></response>");
    // The 424 comes first but only says that another property failed. The reported status must be
    // the 403 that caused it, so taking the first failure in the list would be wrong.
    if (r.method == "PROPPATCH" && r.target == "/both/")
      return ms(
          "<response><href>/both/</href><propstat><prop><displayname/></prop>"
          "<status>HTTP/1.1 424 Failed Dependency</status></propstat><propstat><prop><getetag/></prop>"
          "<status>HTTP/1.1 403 Forbidden</status></propstat></response>");
    if (r.method == "PROPPATCH" && r.target == "/done/")
      return ms(
          "<response><href>/done/</href><propstat><prop><displayname/></prop>"
          "<status>HTTP/1.1 200 OK</status></propstat></response>");
    // A bare 200 without a multistatus counts as success; the /ok/ call relies on it.
    if (r.method == "PROPPATCH") return FakeReply{200, {}, ""};
    // The wanted response is second and lacks the trailing slash, so the match must look past the
    // first entry and ignore that slash. Its propstat has no status and is still read.
    if (r.target == "/two/")
      return ms(
          "<response><href>/other/</href></response><response><href>/two</href>"
          "<propstat><prop><displayname>Two</displayname></prop></propstat></response>");
    // A single response is accepted even under a different href. With two and no match, as in the
    // fallback below, there is no telling which one is meant, and the call fails.
    if (r.target == "/one/") return ms("<response><href>/elsewhere/</href></response>");
    return ms("<response><href>/a/</href></response><response><href>/b/</href></response>");
  });
  Client c = client_for(s, "/");
  Context ctx;
  EXPECT_EQ(c.propfind_one(ctx, "/two/", {}).text(dav_name("displayname")), "Two");
  EXPECT_EQ(c.propfind_one(ctx, "/one/", {}).href, "/elsewhere/");
  EXPECT_EQ(failure([&] { c.propfind_one(ctx, "/none/", {}); }),
            "webdav: PROPFIND /none/ returned no matching response");
  EXPECT_EQ(s.requests().back().header("depth"), "0");
  EXPECT_NO_THROW(c.proppatch(ctx, "/ok/", "<D:displayname>x</D:displayname>"));
  EXPECT_NO_THROW(c.proppatch(ctx, "/done/", "<D:displayname>x</D:displayname>"));
  // A refused property fails the change as a refused resource does; the
  // status stays reachable, and says nothing about the credentials.
  const struct {
    const char* href;
    int status;
    ErrorCode code;
  } refused[] = {
      {"/bad/", 403, ErrorCode::permission_denied},
      {"/prop/", 409, ErrorCode::conflict},
      {"/both/", 403, ErrorCode::permission_denied},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.href);
    try {
      c.proppatch(ctx, r.href, "<D:displayname>x</D:displayname>");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), fmt::format("webdav: PROPPATCH {} failed with status {}", r.href, r.status));
      EXPECT_EQ(refused_status(e), r.status);
      EXPECT_EQ(e.code(), r.code);
      // The exchange itself succeeded with 207, so no HTTP status is reported. Code that reads a
      // 403 there as a login or access failure is not misled by a refused property.
      EXPECT_EQ(http_status(e), std::nullopt);
    }
  }
}

TEST(ClientFake, BearerTokenAndMoveHeaders) {
  FakeDav s([](const FakeRequest&) { return FakeReply{201, {}, ""}; });
  // Both a password and a token are set, to show that the token wins.
  Client c(fake_server_http(), s.url() + "/dav/", Credentials{"alice", "secret", "tok"});
  c.move(Context(), "a b.ics", "/dav/other/a b.ics", false);
  auto r = s.requests().at(0);
  EXPECT_EQ(r.method, "MOVE");
  EXPECT_EQ(r.target, "/dav/a%20b.ics");
  EXPECT_EQ(r.header("authorization"), "Bearer tok");
  // WebDAV expects an absolute URL in Destination, encoded like the request target. False for the
  // last argument becomes "F", which forbids replacing an existing resource.
  EXPECT_EQ(r.header("destination"), s.url() + "/dav/other/a%20b.ics");
  EXPECT_EQ(r.header("overwrite"), "F");
  EXPECT_THROW(c.move(Context(), "a.ics", "https://elsewhere/x", true), Error);
  EXPECT_EQ(s.requests().size(), 1u) << "a refused destination sends nothing";
}

TEST(ClientFake, OpenStreamsAndStopsEarly) {
  FakeDav s([](const FakeRequest& r) {
    if (r.target == "/missing") return FakeReply{404, {}, ""};
    // The body is 8 MiB of generated data, large enough that reading it takes many calls with the
    // 4,096-byte buffer below.
    return FakeReply{200, {{"Content-Type", "application/pdf"}}, "", 8 * 1024 * 1024};
  });
  Client c = client_for(s, "/");
  auto d = c.open(Context(), "/big.pdf");
  EXPECT_EQ(d.content_type, "application/pdf");
  EXPECT_EQ(d.size, 8 * 1024 * 1024);
  char buf[4096];
  std::size_t total = 0;
  while (std::size_t n = d.reader->read(buf, sizeof buf)) total += n;
  // A read of 0 bytes marks the end and stops the loop. Single reads may return less than the
  // buffer holds, so only the sum is checked.
  EXPECT_EQ(total, 8u * 1024 * 1024);
  auto d2 = c.open(Context(), "/big.pdf");
  EXPECT_EQ(d2.reader->read(buf, 10), 10u);
  d2.reader->close();  // ends the transfer without reading the rest
  // After close() a read reports the end of the data and does not throw.
  EXPECT_EQ(d2.reader->read(buf, 10), 0u);
  // A bad status is raised by open() itself, before there is a reader to use.
  EXPECT_TRUE(failure([&] { c.open(Context(), "/missing"); }).starts_with("webdav: resource not found"));
}

}  // namespace
}  // namespace corvane::webdav

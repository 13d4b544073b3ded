/*
 * Checks the JMAP client from its pure helpers up to its network behaviour: URL handling,
 * event-stream parsing, error texts, session caching, batched calls, blob transfers and push. The
 * network tests start a FakeJmap, set the answer it is to give, run a Client against it, then
 * compare what the client returned with what the fake recorded. Where a failure has a plain text
 * for the user and a technical text for the log, the client writes to a LogFile that is read back
 * afterwards. Refreshes, push callbacks and some servers run on other threads, so those tests wait
 * for a count or state and guard shared values with a mutex or an atomic.
 */
#include "jmap/client.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/jmap_fake.h"
#include "support/scripted_peer.h"
#include "netutil/tls_options.h"
#include "support/temp_dir.h"

namespace corvane::jmap {
namespace {

using testing::FakeJmap;
using corvane::testing::eventually;

// Turns a throw into a comparable string, so a call that wrongly succeeds shows up as "(no error)"
// in the failed comparison. An exception that is not an Error passes through and fails the test by
// itself.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// A log file the tests read back; the file stays open while the test runs.
struct LogFile {
  // The order of the members matters: path is built from dir and fd is opened from path. On
  // destruction the body closes fd first, and dir goes last, after everything that depends on it.
  corvane::testing::TempDir dir;
  std::filesystem::path path = dir / "log";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ~LogFile() { ::close(fd); }
  // The sink writes to the number in fd, so a client with this logger has to be gone before the
  // LogFile is. The tests get this by declaring the log ahead of the client. Debug lines are below
  // the info level and are not kept.
  Logger logger() const { return Logger(std::make_shared<LogSink>(std::vector<int>{fd}, LogLevel::info)); }
  std::string text() const {
    // Opens the file anew by its path, so reading does not move the write position of fd and more
    // can be logged afterwards.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

ClientPtr logged_client(const std::string& session_url, const LogFile& log) {
  return Client::make(netutil::TLSOptions{}.http_client(std::chrono::seconds(10)), session_url, {"u", "p", ""},
                      log.logger());
}

// The well-known path is added only where the address has no path of its own, and a lone "/"
// counts as none. An address with a path keeps it along with its query, while the scheme is
// lower-cased. A missing scheme means https, but a typed http stays http.
TEST(JmapUrls, NormalizesSessionUrls) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"mail.example.com", "https://mail.example.com/.well-known/jmap"},
      {"  mail.example.com  ", "https://mail.example.com/.well-known/jmap"},
      {"http://localhost:8080/", "http://localhost:8080/.well-known/jmap"},
      {"HTTPS://h.example/jmap/session?x=1", "https://h.example/jmap/session?x=1"},
      {"https://h.example", "https://h.example/.well-known/jmap"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_session_url(c.in), c.want) << c.in;
  EXPECT_EQ(error_text([] { normalize_session_url("   "); }), "jmap: server URL is empty");
  EXPECT_EQ(error_text([] { normalize_session_url("ftp://h.example"); }), "jmap: unsupported URL scheme \"ftp\"");
  // Only the start of the message is compared, which leaves open how the reason for the bad port
  // is worded.
  EXPECT_EQ(error_text([] { normalize_session_url("http://h.example:port/"); }).rfind("jmap: invalid server URL: ", 0),
            0u);
}

TEST(JmapUrls, ResolvesReferences) {
  // The last segment "d;p" and the query "q" belong to the document, not its directory, so "g"
  // gives /b/c/g. "../../../g" climbs past the root and stops there, giving /g, while "?y" keeps
  // the whole path and replaces just the query. Template braces must come through unescaped,
  // because expand_template looks for them later.
  const std::string base = "http://a.example/b/c/d;p?q";
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"/jmap/", "http://a.example/jmap/"},
      {"g", "http://a.example/b/c/g"},
      {"./g/", "http://a.example/b/c/g/"},
      {"../g", "http://a.example/b/g"},
      {"../../../g", "http://a.example/g"},
      {"//other.example/x", "http://other.example/x"},
      {"?y", "http://a.example/b/c/d;p?y"},
      {"/download/{accountId}/{blobId}/{name}?accept={type}",
       "http://a.example/download/{accountId}/{blobId}/{name}?accept={type}"},
      {"https://x.example/abs", "https://x.example/abs"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_reference(base, c.ref), c.want) << c.ref;
}

TEST(JmapUrls, ExpandsTemplatesAsPathSegments) {
  // The slash in the name becomes %2F, so a value cannot add path segments of its own. {other} has
  // no value in the map and stays in the text as it is.
  const std::string t = "/d/{accountId}/{blobId}/{name}?type={type}&x={other}";
  EXPECT_EQ(
      expand_template(t, {{"accountId", "u1"}, {"blobId", "B-1"}, {"name", "my file/1.txt"}, {"type", "text/plain"}}),
      "/d/u1/B-1/my%20file%2F1.txt?type=text%2Fplain&x={other}");
  // The first character is two bytes in UTF-8 and gives two escapes. The question mark, comma,
  // semicolon and percent sign are escaped, whereas ~$&+:=@ may stand in a path segment and are
  // left alone.
  EXPECT_EQ(expand_template("{n}", {{"n", "ä?,;%~$&+:=@"}}), "%C3%A4%3F%2C%3B%25~$&+:=@");
}

TEST(JmapEvents, ParsesTheEventStream) {
  // An event goes out at its blank line, and only if it had data. Several data lines are joined by
  // a newline, one space after the colon is dropped, and an event without an event line is given
  // with an empty type. Data still waiting for its blank line when the input ends is not
  // delivered.
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"state event", {"event: state\ndata: {\"a\":1}\n\n"}, {{"state", "{\"a\":1}"}}},
      {"no event line", {"data: x\n\n"}, {{"", "x"}}},
      {"two data lines, CRLF", {"data: a\r\ndata:b\r\n\r\n"}, {{"", "a\nb"}}},
      {"split across chunks", {"eve", "nt: st", "ate\nda", "ta: 1\n", "\n"}, {{"state", "1"}}},
      {"comments and ids ignored", {": ping\nid: 4\nretry: 5\ndata: z\n\n"}, {{"", "z"}}},
      {"unfinished event dropped", {"data: done\n\ndata: half\n"}, {{"", "done"}}},
      {"empty data dispatches nothing", {"event: state\n\n"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    EventStreamParser p([&](const std::string& t, const std::string& d) { got.emplace_back(t, d); });
    // One parser takes the pieces in turn, so a line cut anywhere has to be put together again:
    // "eve", "nt: st" and "ate\n" make "event: state".
    for (const auto& ch : c.chunks) p.feed(ch);
    EXPECT_EQ(got, c.want) << c.name;
  }
  EventStreamParser p([](const std::string&, const std::string&) {});
  // The text is 4,194,314 bytes, ten over the limit, and has no newline. The limit therefore has
  // to apply to a line still being collected, or a stream without line ends could fill the memory.
  EXPECT_THROW(p.feed(std::string((4u << 20) + 10, 'x')), Error);
}

TEST(JmapErrors, SetAndMethodErrorTexts) {
  // Empty parts leave no punctuation behind: without description and properties the text is the
  // bare type, with no trailing colon or brackets.
  SetError e{"invalidProperties", "bad name", {"name", "parentId"}};
  EXPECT_EQ(e.text(), "invalidProperties: bad name [name, parentId]");
  EXPECT_EQ((SetError{"forbidden", "", {}}).text(), "forbidden");
  EXPECT_EQ(method_error_text("Mailbox/get", "unknownMethod", ""), "jmap Mailbox/get: unknownMethod");
  EXPECT_EQ(method_error_text("Email/set", "tooLarge", "x"), "jmap Email/set: tooLarge (x)");

  // Two failures next to one success. check() has to throw in spite of the created record, and it
  // reports the refused update m1 ahead of the refused destroy m2.
  Json args = Json::parse(R"({"notUpdated": {"m1": {"type": "notFound"}},
                              "notDestroyed": {"m2": {"type": "forbidden"}},
                              "created": {"k": {"id": "new1"}, "bad": 5}})");
  auto r = parse_set_response(args);
  LogFile log;
  try {
    r.check("Email/set", log.logger());
    ADD_FAILURE() << "no error";
  } catch (const SetRefused& e) {
    EXPECT_EQ(e.text(), "the server refused to save changes to the messages: it no longer exists");
    EXPECT_EQ(e.detail(), "update m1: notFound");
  }
  EXPECT_NE(log.text().find("update m1: notFound"), std::string::npos) << log.text();
  EXPECT_EQ(r.created_id("k"), "new1");
  // A created entry that is not an object gives the same empty id as a creation id that is not
  // there, so callers have to test the id for emptiness before they use it.
  EXPECT_EQ(r.created_id("bad"), "");
  EXPECT_EQ(r.created_id("none"), "");
}

// A record the server refused reads in plain words with a code that fits.
TEST(JmapErrors, RefusedRecordsSayWhatWasRefusedInPlainWords) {
  // The type of the set error picks the code and the ending of the sentence, and the method picks
  // the action. An oversized message has a sentence of its own for both Email/set and
  // EmailSubmission/set, while an oversized event gets the general form. A serverFail adds no
  // reason, and its description stays out of the user's text.
  struct Case {
    std::string method;
    SetError error;
    std::string want;
    ErrorCode code;
  } cases[] = {
      {"EmailSubmission/set",
       {"tooLarge", "", {}},
       "the message is larger than the server accepts",
       ErrorCode::too_large},
      {"Email/set",
       {"tooLarge", "limit 10 MB", {}},
       "the message is larger than the server accepts",
       ErrorCode::too_large},
      {"CalendarEvent/set",
       {"tooLarge", "", {}},
       "the server refused to save changes to the events: it is larger than the server accepts",
       ErrorCode::too_large},
      {"Mailbox/set",
       {"invalidProperties", "", {"name"}},
       "the server refused to save changes to the folders: it does not accept the value of name",
       ErrorCode::invalid_argument},
      {"ContactCard/set",
       {"invalidProperties", "", {}},
       "the server refused to save changes to the contacts: it does not accept the values given",
       ErrorCode::invalid_argument},
      {"Calendar/set",
       {"overQuota", "", {}},
       "the server refused to save changes to the calendars: it has no space left",
       ErrorCode::insufficient_storage},
      {"Mailbox/set",
       {"forbidden", "", {}},
       "the server refused to save changes to the folders: this account may not do that",
       ErrorCode::permission_denied},
      {"Email/set",
       {"rateLimit", "", {}},
       "the server could not save changes to the messages just now; try again later",
       ErrorCode::unavailable},
      {"Mailbox/set",
       {"serverFail", "Invalid mailbox name", {}},
       "the server refused to save changes to the folders",
       ErrorCode::internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.type + " " + c.method);
    SetRefused e(c.method, "create", "k", c.error);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_EQ(e.code(), c.code);
    // The server's own wording survives here, for instance "create k: serverFail: Invalid mailbox
    // name", although the plain text for that case leaves it out.
    EXPECT_EQ(e.detail(), "create k: " + c.error.text());
  }
}

TEST(JmapSession, LimitsAndAccountChanges) {
  Session s;
  EXPECT_EQ(s.core_limits().max_objects_in_set, 256);
  EXPECT_EQ(s.core_limits().max_objects_in_get, 256);
  EXPECT_EQ(s.core_limits().max_calls_in_request, 16);
  // A limit of 0 is treated like a missing one and gives the default of 256, since no batch could
  // be cut to that size. The limits 9 and 3 are taken as they are, even though they are below the
  // defaults.
  s.capabilities[kCore] = R"({"maxObjectsInSet": 0, "maxObjectsInGet": 9, "maxCallsInRequest": 3})";
  EXPECT_EQ(s.core_limits().max_objects_in_set, 256);
  EXPECT_EQ(s.core_limits().max_objects_in_get, 9);
  EXPECT_EQ(s.core_limits().max_calls_in_request, 3);

  Session a;
  a.accounts["x"] = {"X", true, false, {{kMail, "{}"}}};
  // An account counts as changed when it is added or when its name, read-only flag or set of
  // capability URIs differs. The personal flag and the content of a capability do not count, so a
  // new value inside one does not set off the accounts callback.
  struct Case {
    std::string name;
    std::function<void(Session&)> change;
    bool differ;
  } cases[] = {
      {"same", [](Session&) {}, false},
      {"personal flag", [](Session& b) { b.accounts["x"].is_personal = false; }, false},
      {"capability content", [](Session& b) { b.accounts["x"].account_capabilities[kMail] = "{\"a\":1}"; }, false},
      {"added", [](Session& b) { b.accounts["y"] = {}; }, true},
      {"renamed", [](Session& b) { b.accounts["x"].name = "Y"; }, true},
      {"read-only", [](Session& b) { b.accounts["x"].is_read_only = true; }, true},
      {"capability added", [](Session& b) { b.accounts["x"].account_capabilities[kQuota] = "{}"; }, true},
      {"capability swapped",
       [](Session& b) {
         // Both sessions still have one capability here, so comparing the number of entries would
         // miss the change; the URIs themselves have to be compared.
         b.accounts["x"].account_capabilities.clear();
         b.accounts["x"].account_capabilities[kQuota] = "{}";
       },
       true},
  };
  for (const auto& c : cases) {
    // Starts from a fresh copy of a, so a change made by one case does not carry over into the
    // next.
    Session b = a;
    c.change(b);
    EXPECT_EQ(accounts_differ(a, b), c.differ) << c.name;
  }
}

ClientPtr client_for(FakeJmap& f, Credentials creds = {"u", "p", ""}) {
  return Client::make(netutil::TLSOptions{}.http_client(std::chrono::seconds(10)), f.session_url(), std::move(creds));
}

TEST(JmapClient, SessionResolvesRelativeUrlsAndKeepsTheOldOneOnFailure) {
  FakeJmap f;
  auto c = client_for(f);
  Context ctx;
  auto s = c->session(ctx);
  // The fake gives its URLs relative to its own origin, and the client stores them resolved. The
  // upload URL keeps its {accountId}, which is filled in at the upload.
  EXPECT_EQ(s->api_url, f.origin() + "/api/");
  EXPECT_EQ(s->upload_url, f.origin() + "/upload/{accountId}/");
  EXPECT_EQ(c->account_id(ctx, kMail), "u1");
  // A capability without a primary account is an error and not an empty id, which could otherwise
  // end up in a method call.
  EXPECT_EQ(error_text([&] { c->account_id(ctx, kQuota); }),
            "jmap: server has no primary account for urn:ietf:params:jmap:quota");

  Json bad = f.default_session();
  bad.erase("apiUrl");
  f.set_session(bad);
  EXPECT_EQ(error_text([&] { c->refresh_session(ctx); }), "jmap: session has no apiUrl");
  // session() answers from the cache, which the failed refresh must not have emptied or
  // overwritten with the incomplete session.
  EXPECT_EQ(c->session(ctx)->api_url, f.origin() + "/api/");
  f.set_session_answer(200, "{\"apiUrl\": ");
  EXPECT_EQ(error_text([&] { c->refresh_session(ctx); }).rfind("jmap: decode session: ", 0), 0u);
}

TEST(JmapClient, RefusesSessionUrlsOnAnotherHost) {
  FakeJmap f;
  auto c = client_for(f);
  Context ctx;
  // One URL is changed at a time and the other three stay good, so a check that left out one of
  // the keys would be noticed.
  for (const char* key : {"apiUrl", "downloadUrl", "uploadUrl", "eventSourceUrl"}) {
    Json s = f.default_session();
    s[key] = "http://attacker.example/steal";
    f.set_session(s);
    EXPECT_NE(error_text([&] { c->refresh_session(ctx); }).find("refused"), std::string::npos) << key;
  }
  // Four credentials for four refreshes: a refused session is neither fetched a second time nor
  // followed by another request to the fake.
  EXPECT_EQ(f.auths().size(), 4u);  // nothing reached the other host
}

// An HTTP error status names the action in plain words with a code that fits;
// the server's answer goes to the log.
TEST(JmapClient, HttpStatusErrors) {
  FakeJmap f;
  LogFile log;
  ASSERT_GE(log.fd, 0);
  auto c = logged_client(f.session_url(), log);
  Context ctx;
  // Fetches the session ahead of the loop, so the error statuses below are met by the API request
  // alone.
  c->session(ctx);
  struct Case {
    int status;
    std::string body, type, want;
    ErrorCode code;
    std::string logged;
  } cases[] = {
      {401, R"({"type":"urn:ietf:params:jmap:error:limit","detail":"x"})", "application/json",
       "jmap: authentication failed", ErrorCode::unauthenticated, ""},
      {500, "  internal trouble \n", "text/plain", "the server could not read the folders (HTTP status 500)",
       ErrorCode::internal, "jmap: HTTP 500: internal trouble"},
      {400, R"({"type":"urn:ietf:params:jmap:error:notJSON","detail":"bad body"})", "application/problem+json",
       "the server could not read the folders (HTTP status 400)", ErrorCode::internal,
       "jmap: HTTP 400: urn:ietf:params:jmap:error:notJSON bad body"},
      {400, R"({"type":"","detail":"d"})", "application/json",
       "the server could not read the folders (HTTP status 400)", ErrorCode::internal, "jmap: HTTP 400: {"},
      {403, "no", "text/plain", "the server refused to read the folders: this account may not do that",
       ErrorCode::permission_denied, "jmap: HTTP 403: no"},
      {413, "big", "text/plain",
       "the server refused to read the folders: the request is larger than the server accepts", ErrorCode::too_large,
       "jmap: HTTP 413: big"},
      {503, "busy", "text/plain", "the server could not read the folders just now; try again later",
       ErrorCode::unavailable, "jmap: HTTP 503: busy"},
      {507, "full", "text/plain", "the server refused to read the folders: it has no space left",
       ErrorCode::insufficient_storage, "jmap: HTTP 507: full"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.status);
    f.set_api_answer(cs.status, cs.body, cs.type);
    auto req = c->new_request({kMail});
    req.add("Mailbox/get", Json::object());
    try {
      req.send(ctx);
      ADD_FAILURE() << cs.status;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), cs.want);
      EXPECT_EQ(e.code(), cs.code);
      EXPECT_EQ(is(e, ErrJMAPAuthFailed), cs.status == 401);
    }
  }
  // Waits for the client's background tasks, so none of them is still writing when the log is
  // read.
  c->close();
  const std::string logged = log.text();
  for (const auto& cs : cases) {
    if (!cs.logged.empty()) {
      EXPECT_NE(logged.find(cs.logged), std::string::npos) << cs.status << logged;
    }
  }
}

TEST(JmapClient, MethodCallsIdsErrorsAndCredentials) {
  FakeJmap f;
  // Echoes the arguments as the answer, so the result of c0 can be compared with what was sent.
  // Mailbox/get alone fails, which shows that one refused call leaves the others in the batch
  // readable.
  f.set_methods([](const std::string& name, const Json& args) -> std::pair<std::string, Json> {
    if (name == "Mailbox/get") return {"error", Json{{"type", "accountNotFound"}}};
    return {name, args};
  });
  auto c = client_for(f, {"", "", ""});
  Context ctx;
  auto req = c->new_request({kMail});
  EXPECT_EQ(req.add("Email/query", Json{{"a", 1}}), "c0");
  EXPECT_EQ(req.add("Mailbox/get", Json::object()), "c1");
  // The "#" in front of the argument name marks a result reference: the server takes the ids from
  // the answer to c0. The call referred to has to come earlier in the same batch.
  EXPECT_EQ(req.add("Email/get", Json{{"#ids", ref("c0", "Email/query", "/ids")}}), "c2");
  req.send(ctx);
  Json out;
  req.result("c0", &out);
  EXPECT_EQ(out, (Json{{"a", 1}}));
  EXPECT_EQ(error_text([&] { req.result("c1", nullptr); }), "the server refused to read the folders");
  EXPECT_EQ(error_text([&] { req.result("c9", nullptr); }), "jmap: no response for call c9");
  auto sent = f.requests().at(0);
  // The core capability is put in front although the request asked for mail only.
  EXPECT_EQ(sent["using"], (Json::array({kCore, kMail})));
  EXPECT_EQ(sent["methodCalls"][2][1]["#ids"], (Json{{"resultOf", "c0"}, {"name", "Email/query"}, {"path", "/ids"}}));
  EXPECT_EQ(f.auths().back(), "Basic Og==");  // empty user and password still sent

  auto bearer = client_for(f, {"u", "p", "tok"});
  bearer->session(ctx);
  EXPECT_EQ(f.auths().back(), "Bearer tok");
  // size() counts the calls added and not the capabilities, so a new request starts at 0.
  EXPECT_EQ(c->new_request({kCore, kMail}).size(), 0u);
}

// A method the server refuses names the action and that the server refused
// it; the method, type and description go to the log only.
TEST(JmapClient, RefusedMethodsSayWhichActionFailedInPlainWords) {
  struct Case {
    const char* method;
    const char* type;
    const char* want;
    ErrorCode code;
  } cases[] = {
      {"Email/query", "serverFail", "the server refused to list the messages", ErrorCode::internal},
      {"CalendarEvent/set", "invalidArguments", "the server refused to save changes to the events",
       ErrorCode::internal},
      {"Identity/set", "unknownMethod", "the server refused to save changes to the sender identities",
       ErrorCode::internal},
      {"Mailbox/get", "serverUnavailable", "the server could not read the folders just now; try again later",
       ErrorCode::unavailable},
      {"SieveScript/set", "forbidden", "the server refused to save changes to the rules: this account may not do that",
       ErrorCode::permission_denied},
      {"ContactCard/set", "accountReadOnly",
       "the server refused to save changes to the contacts: this account may not do that",
       ErrorCode::permission_denied},
      {"Email/import", "overQuota", "the server refused to import the messages: it has no space left",
       ErrorCode::insufficient_storage},
      {"Email/changes", "stateMismatch",
       "the server refused to check the messages for changes: the data changed on the server meanwhile",
       ErrorCode::conflict},
      {"EmailSubmission/set", "serverFail", "the server refused to send the message", ErrorCode::internal},
      {"Example/frobnicate", "serverFail", "the server refused to carry out Example/frobnicate", ErrorCode::internal},
  };
  FakeJmap f;
  // Looks up the error by method name, so a method may appear once in the table. The lambda refers
  // to the table, which is declared ahead of the fake and so outlives it.
  f.set_methods([&](const std::string& name, const Json&) -> std::pair<std::string, Json> {
    for (const auto& c : cases) {
      if (name != c.method) continue;
      // Some servers name the arguments they refused instead of a description.
      if (std::string_view(c.type) == "invalidArguments")
        return {"error", Json{{"type", c.type}, {"arguments", {"filter/inMailbox"}}}};
      return {"error", Json{{"type", c.type}, {"description", "detail of " + name}}};
    }
    return {name, Json::object()};
  });
  LogFile log;
  ASSERT_GE(log.fd, 0);
  auto c = logged_client(f.session_url(), log);
  auto req = c->new_request({kMail});
  std::vector<std::string> ids;
  // The ten calls go out as one batch with the ids c0 to c9. A refused method does not make send()
  // throw; its error comes out when result() is called with its id.
  for (const auto& cs : cases) ids.push_back(req.add(cs.method, Json::object()));
  req.send(Context());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].method);
    try {
      req.result(ids[i], nullptr);
      ADD_FAILURE() << "no error";
    } catch (const MethodError& e) {
      EXPECT_EQ(e.text(), cases[i].want);
      EXPECT_EQ(e.code(), cases[i].code);
      EXPECT_EQ(e.type(), cases[i].type);
    }
  }
  c->close();
  const std::string logged = log.text();
  EXPECT_NE(logged.find("jmap Email/query: serverFail (detail of Email/query)"), std::string::npos) << logged;
  EXPECT_NE(logged.find("jmap Identity/set: unknownMethod"), std::string::npos) << logged;
  // When the server gives no description, the names of the refused arguments take its place in the
  // brackets.
  EXPECT_NE(logged.find("jmap CalendarEvent/set: invalidArguments (filter/inMailbox)"), std::string::npos) << logged;
}

// A server that drops the connection on a method: it closed it without
// answering the action, and the failure stays a network failure for the
// offline logic.
TEST(JmapClient, AServerThatDropsTheConnectionOnAMethodIsNamedWithTheAction) {
  FakeJmap f;
  corvane::testing::ScriptedPeer dropper({"ANY", "CLOSE"});
  Json session = f.default_session();
  // The session comes from the fake while API calls go to the scripted peer on another port. This
  // passes the check of the session URLs because that check compares the host and not the port.
  session["apiUrl"] = "http://" + dropper.address() + "/api/";
  f.set_session(session);
  LogFile log;
  ASSERT_GE(log.fd, 0);
  auto c = logged_client(f.session_url(), log);
  auto req = c->new_request({kMail});
  req.add("Email/query", Json::object());
  req.add("Email/get", Json::object());
  try {
    req.send(Context());
    ADD_FAILURE() << "the dropped request succeeded";
  } catch (const Error& e) {
    // Two calls were sent, but the text names the action of the first one, Email/query.
    EXPECT_EQ(e.text(), "the server closed the connection without answering the request to list the messages");
    // The page says it in its own words from the code.
    EXPECT_EQ(e.code(), ErrorCode::connection_closed);
    EXPECT_NE(net_kind(e), NetKind::none);
  }
  dropper.finish();
  c->close();
  const std::string logged = log.text();
  EXPECT_NE(logged.find("request failed"), std::string::npos) << logged;
  EXPECT_NE(logged.find("method=Email/query"), std::string::npos) << logged;
}

// A server nothing answers for was not reached.
TEST(JmapClient, AServerThatRefusesTheConnectionCouldNotBeReached) {
  FakeJmap f;
  Json session = f.default_session();
  // The fake still serves the session, so only the API call meets a port where no listener is
  // expected, and the connection is refused at once.
  session["apiUrl"] = "http://127.0.0.1:1/api/";
  f.set_session(session);
  LogFile log;
  ASSERT_GE(log.fd, 0);
  auto c = logged_client(f.session_url(), log);
  auto req = c->new_request({kMail});
  req.add("Email/query", Json::object());
  try {
    req.send(Context());
    ADD_FAILURE() << "the refused request succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "the server could not be reached to list the messages");
    // connection_closed is kept for a server that took the connection and then dropped it, so it
    // must not appear when there was no connection at all.
    EXPECT_NE(e.code(), ErrorCode::connection_closed);
    EXPECT_EQ(net_kind(e), NetKind::refused);
  }
  c->close();
}

// A server that begins its answer and then drops the connection was reached:
// the text says it broke off, and the failure stays a network failure.
TEST(JmapClient, AnAnswerThatBreaksOffIsNotCalledUnreachable) {
  FakeJmap f;
  // The header promises 400 bytes and 21 arrive before the close. The body is broken JSON as well,
  // but the short transfer has to be reported, not a decoding error.
  corvane::testing::ScriptedPeer breaker(
      {"ANY",
       "S: HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"methodResponses\": [",
       "CLOSE"});
  Json session = f.default_session();
  session["apiUrl"] = "http://" + breaker.address() + "/api/";
  f.set_session(session);
  LogFile log;
  ASSERT_GE(log.fd, 0);
  auto c = logged_client(f.session_url(), log);
  auto req = c->new_request({kMail});
  req.add("VacationResponse/get", Json::object());
  try {
    req.send(Context());
    ADD_FAILURE() << "the broken answer was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.text().rfind("the server broke off its answer to ", 0), 0u) << e.text();
    EXPECT_NE(net_kind(e), NetKind::none);
  }
  breaker.finish();
  c->close();
}

TEST(JmapClient, ChangedSessionStateRefreshesAndChangedAccountsCallBack) {
  FakeJmap f;
  auto c = client_for(f);
  Context ctx;
  // Atomic because the callback runs on a task of the client while the test thread reads the
  // count.
  std::atomic<int> callbacks{0};
  c->on_accounts_changed([&] { ++callbacks; });
  c->session(ctx);
  EXPECT_EQ(f.session_fetches(), 1);

  f.set_methods([](const std::string& n, const Json&) { return std::pair<std::string, Json>{n, Json::object()}; });
  auto call = [&] {
    auto r = c->new_request({kMail});
    r.add("Mailbox/get", Json::object());
    r.send(ctx);
  };
  f.set_session_state("s1");  // the same state: no refresh
  call();
  // An empty state must not count as a change either, so the fetch count is still 1 after both
  // calls.
  f.set_session_state("");
  call();
  EXPECT_EQ(f.session_fetches(), 1);

  Json s2 = f.default_session();
  s2["state"] = "s2";
  // The new state alone causes the refresh; the added account is what makes the accounts differ
  // and the callback run.
  s2["accounts"]["shared1"] = Json{{"name", "Team"}, {"accountCapabilities", Json{{kMail, Json::object()}}}};
  f.set_session(s2);
  f.set_session_state("s2");
  call();
  // The refresh runs in the background after send() has returned, so the test polls for up to 200
  // times 10 ms, about two seconds. It waits for both the new session and the callback, as the one
  // can be visible before the other.
  for (int i = 0; i < 200 && (c->session(ctx)->state != "s2" || callbacks == 0); ++i) {
    Context().sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(c->session(ctx)->state, "s2");
  // Closing ahead of the count makes sure that no late callback is still to come, so exactly one
  // can be expected. The cached session can still be read afterwards.
  c->close();
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(c->shared_mail_accounts(ctx).count("shared1"), 1u);
}

TEST(JmapClient, AnOlderRefreshNeverReplacesANewerSession) {
  FakeJmap f;
  auto c = client_for(f);
  Context ctx;
  c->session(ctx);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> gate_calls{0};
  f.set_session_gate([&] {
    // The gate stops the first refresh only; the second raises the counter to 2 and passes. That
    // makes the fetch that began first finish last.
    if (++gate_calls == 1) {  // hold the first refresh until the second is done
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
  });
  Json old = f.default_session();
  old["state"] = "old";
  f.set_session(old);
  std::thread slow([&] { c->refresh_session(ctx); });
  while (gate_calls < 1) Context().sleep_for(std::chrono::milliseconds(5));
  // Swapped in once the first refresh is known to be at the gate, so that one is answered with
  // "old" and the next with "new". Sessions are ordered by their fetch and not by arrival, so the
  // late "old" has to be dropped.
  Json fresh = f.default_session();
  fresh["state"] = "new";
  f.set_session(fresh);
  c->refresh_session(ctx);
  {
    // The flag is set under the mutex that the waiting gate checks it with, so the wake-up cannot
    // be lost. It also has to come before the join, which would otherwise wait forever.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  slow.join();
  // The slow refresh was answered with the old session last.
  EXPECT_EQ(c->session(ctx)->state, "new");
}

TEST(JmapClient, UploadsAndStreamsDownloads) {
  FakeJmap f;
  auto c = client_for(f);
  Context ctx;
  StringReader data("hello blob");
  auto r = c->upload(ctx, "u1", "", data);
  EXPECT_EQ(r.blob_id, "B1");
  // The ten bytes of "hello blob". The empty type passed to upload() is sent as
  // application/octet-stream.
  EXPECT_EQ(r.size, 10);
  EXPECT_EQ(f.uploads().at(0).type, "application/octet-stream");
  EXPECT_EQ(f.uploads().at(0).body, "hello blob");

  std::string big(3u << 20, 'x');
  // Marks the start of each 4096-byte block with a letter that moves on from block to block, so a
  // lost, repeated or swapped block changes the content. In 3 MiB there are 768 blocks, and the
  // letters start again after 26.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  f.set_download(200, big);
  auto [reader, type] = c->download(ctx, "u1", "B 1", "a b/c.txt", "");
  EXPECT_EQ(type, "application/octet-stream");
  EXPECT_EQ(read_all(*reader), big);
  EXPECT_EQ(f.downloads().back(), "/download/u1/B%201/a%20b%2Fc.txt?type=application%2Foctet-stream");
  // An empty name is replaced by "download", since the template would otherwise have an empty path
  // segment there.
  c->download(ctx, "u1", "B", "", "text/plain");
  EXPECT_EQ(f.downloads().back(), "/download/u1/B/download?type=text%2Fplain");

  // A reader dropped half-way ends its transfer.
  auto [partial, t2] = c->download(ctx, "u1", "B", "", "");
  char buf[100];
  // 100 bytes out of 3 MiB are read, so the body is far from its end when reset() drops the
  // reader; giving it up must not hang or fail.
  EXPECT_EQ(partial->read(buf, sizeof buf), sizeof buf);
  partial.reset();
}

// A blob the server will not store or send reads like any other refusal of
// the server, with the code the page branches on.
TEST(JmapClient, RefusedBlobTransfersSayWhatWasRefused) {
  FakeJmap f;
  auto c = client_for(f);
  Context ctx;
  c->session(ctx);
  // Statuses with a clear meaning, such as 403, 413 and 507, get their own reason and code. The
  // others, 404 among them, are reported with their number as internal errors.
  struct Case {
    bool upload;
    int status;
    std::string want;
    ErrorCode code;
  } cases[] = {
      {false, 404, "the server could not send the file (HTTP status 404)", ErrorCode::internal},
      {false, 403, "the server refused to send the file: this account may not do that", ErrorCode::permission_denied},
      {true, 413, "the server refused to store the file: the request is larger than the server accepts",
       ErrorCode::too_large},
      {true, 507, "the server refused to store the file: it has no space left", ErrorCode::insufficient_storage},
      {true, 500, "the server could not store the file (HTTP status 500)", ErrorCode::internal},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.status);
    try {
      if (cs.upload) {
        f.refuse_uploads(cs.status, "no");
        StringReader body("hello");
        c->upload(ctx, "u1", "text/plain", body);
      } else {
        f.set_download(cs.status, "no");
        // The refusal is thrown by download() itself, so a caller who gets a reader does not have
        // to look for an error page in its content.
        c->download(ctx, "u1", "B", "", "");
      }
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), cs.want);
      EXPECT_EQ(e.code(), cs.code);
    }
  }
}

TEST(JmapClient, PushEventsReachTheCallbackAndTheStreamReconnectsWithBackOff) {
  FakeJmap f;
  corvane::testing::TempDir dir;
  const auto log_path = dir / "log";
  int fd = ::open(log_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // A sink of its own instead of a LogFile, whose logger stops at info; this one also keeps debug
  // lines.
  auto sink = std::make_shared<LogSink>(std::vector<int>{fd}, LogLevel::debug);
  auto c = Client::make(netutil::TLSOptions{}.http_client(std::chrono::seconds(10)), f.session_url(), {"u", "p", ""},
                        Logger(sink));
  c->set_watch_delays(std::chrono::milliseconds(1), std::chrono::milliseconds(120));
  c->set_push_window(std::chrono::milliseconds(0));
  // The same five events are served on every connection. The malformed one must be logged without
  // ending the stream, because the u2 change after it is still expected. That last event has no
  // event line and yet counts as a state change.
  f.set_events(200,
               "event: state\ndata: {\"@type\":\"StateChange\",\"changed\":{\"u1\":{\"Email\":\"7\"}}}\n\n"
               "event: state\ndata: not json\n\n"
               "event: ping\ndata: {\"changed\":{\"u1\":{\"Email\":\"8\"}}}\n\n"
               "event: state\ndata: {\"changed\":{}}\n\n"
               "data: {\"changed\":{\"u2\":{\"Mailbox\":\"9\"}}}\n\n");
  std::mutex mu;
  std::vector<std::map<std::string, std::map<std::string, std::string>>> got;
  Context ctx = Context().child();
  std::thread t([&] {
    c->watch(ctx, {}, [&](const std::map<std::string, std::map<std::string, std::string>>& ch) {
      std::lock_guard lock(mu);
      got.push_back(ch);
    });
  });
  // Ten connections have nine waits between them, enough for the retry delays compared below.
  ASSERT_TRUE(f.wait_event_connections(10, std::chrono::seconds(20)));
  ctx.cancel();
  t.join();
  ::close(fd);
  {
    std::lock_guard lock(mu);
    // Announcements that meet on their way are merged into one.
    std::map<std::string, std::map<std::string, std::string>> seen;
    for (const auto& ch : got) {
      for (const auto& [acc, types] : ch) {
        // Merging makes the number of announcements vary from run to run, so they are folded into
        // one map in which a later state replaces an earlier one.
        for (const auto& [type, state] : types) seen[acc][type] = state;
      }
    }
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].at("u1").at("Email"), "7");
    EXPECT_EQ(seen["u2"]["Mailbox"], "9");
  }
  // An empty list of types asks for all of them with "*".
  EXPECT_EQ(f.event_targets().at(0), "/events?types=*&closeafter=no&ping=60");
  std::ifstream in(log_path);
  std::string line, retries;
  int malformed = 0;
  while (std::getline(in, line)) {
    if (line.find("ignoring malformed push event") != std::string::npos) ++malformed;
    // Takes the value between "retry=", which is six characters long, and the next space, so
    // "retry=1ms " gives "1ms".
    auto p = line.find("retry=");
    if (p != std::string::npos) retries += line.substr(p + 6, line.find(' ', p) - p - 6) + " ";
  }
  EXPECT_GE(malformed, 1);
  // The wait doubles until it has reached the ceiling: 64 ms is below 120 and becomes 128, which
  // then stays. The longest wait can thus exceed the ceiling. Events that arrive on these short
  // connections do not reset it. The 40 characters end inside the ninth entry.
  EXPECT_EQ(retries.substr(0, 40), "1ms 2ms 4ms 8ms 16ms 32ms 64ms 128ms 128");
}

TEST(JmapClient, EventSourceThatDeliversNothingFallsBackToStateChecksAndBackToPush) {
  FakeJmap f;
  std::mutex mu;
  std::string email_state = "e1";
  f.set_methods([&](const std::string& name, const Json& args) -> std::pair<std::string, Json> {
    std::lock_guard lock(mu);
    // Only the Email state can change here, so Mailbox must be missing from the announcement
    // expected below.
    const std::string state = name == "Email/get" ? email_state : "m1";
    return {name, Json{{"accountId", args["accountId"]}, {"state", state}, {"list", Json::array()}}};
  });
  f.set_events(204, "");
  auto c = client_for(f);
  c->set_poll_interval(std::chrono::milliseconds(20));
  std::vector<std::map<std::string, std::map<std::string, std::string>>> got;
  // Takes mu itself, and a std::mutex cannot be locked twice by one thread, so count() must not be
  // called with mu held.
  auto count = [&] {
    std::lock_guard lock(mu);
    return got.size();
  };
  Context ctx = Context().child();
  std::thread t([&] {
    c->watch(ctx, {}, [&](const std::map<std::string, std::map<std::string, std::string>>& ch) {
      std::lock_guard lock(mu);
      got.push_back(ch);
    });
  });
  // Checks go on while the event source answers 204: a new state is announced.
  ASSERT_TRUE(f.wait_event_connections(3, std::chrono::seconds(20)));
  // Several checks have passed by now, yet nothing is announced: the first states found are only
  // the starting point for later comparisons.
  EXPECT_EQ(count(), 0u);
  {
    std::lock_guard lock(mu);
    email_state = "e2";
  }
  ASSERT_TRUE(eventually([&] { return count() >= 1; }, std::chrono::seconds(20)));
  {
    std::lock_guard lock(mu);
    // The exact match shows that a check announces just the type whose state moved, in the same
    // shape as a pushed change.
    EXPECT_EQ(got[0], (std::map<std::string, std::map<std::string, std::string>>{{"u1", {{"Email", "e2"}}}}));
  }
  // Once the event source delivers, its events arrive.
  f.set_events(200, "event: state\ndata: {\"changed\":{\"u1\":{\"Email\":\"e3\"}}}\n\n");
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mu);
        // at() throws if an announcement lacks u1 or Email. That holds here because Mailbox keeps
        // its state and the pushed event names Email.
        return std::any_of(got.begin(), got.end(), [](const auto& ch) { return ch.at("u1").at("Email") == "e3"; });
      },
      std::chrono::seconds(20)));
  ctx.cancel();
  t.join();
}

TEST(JmapClient, WatchWithoutEventSourceRetriesAndEndsWithItsContext) {
  FakeJmap f;
  Json s = f.default_session();
  s.erase("eventSourceUrl");
  f.set_session(s);
  auto c = client_for(f);
  // watch_once hands the failure back as its result instead of throwing it, which lets watch()
  // decide on the next attempt.
  EXPECT_EQ(c->watch_once(Context(), {"Email", "Mailbox"}, [](const auto&) {}).text(), "server has no event source");
  Context ctx = Context().with_timeout(std::chrono::milliseconds(300));
  c->set_watch_delays(std::chrono::milliseconds(50), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  c->watch(ctx, {}, [](const auto&) {});
  // Five seconds is far below the default of 60 s between state checks, so a wait that did not end
  // with its context would be noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  FakeJmap g;
  g.set_events(200, "");
  auto d = client_for(g);
  // The empty answer ends the stream at once, so the call returns. Its error does not matter here;
  // what counts is the target, with the types joined by commas in the order given.
  d->watch_once(Context(), {"Email", "Mailbox"}, [](const auto&) {});
  EXPECT_EQ(g.event_targets().at(0), "/events?types=Email,Mailbox&closeafter=no&ping=60");
}

}  // namespace
}  // namespace corvane::jmap

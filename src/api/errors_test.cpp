/*
 * Checks what the API makes of errors and of JSON request bodies: the status and name of a code,
 * the codes that errors from several modules keep when wrapped, the JSON written for an error, and
 * the limits on reading and decoding a body. Most tests loop over a table and add the case's name
 * to a failure. Bodies come from body_request, which feeds them from memory, so no server has to
 * run.
 */
#include "api/errors.h"

#include <gtest/gtest.h>

#include "api/json_io.h"
#include "app/errors.h"
#include "base/json.h"
#include "files/store.h"
#include "imap/client.h"
#include "jmap/client.h"
#include "pim/stores.h"

namespace corvane::api {

namespace test_records {
struct Sample {
  std::string name;
  int count = 0;
};
// Ties the JSON keys "name" and "count" to the members that decode fills.
CORVANE_JSON_RECORD(Sample, json::field("name", &Sample::name), json::field("count", &Sample::count))
}  // namespace test_records

namespace {

using test_records::Sample;

TEST(HttpStatus, OneStatusPerCode) {
  struct Case {
    ErrorCode code;
    std::string_view name;
    int status;
  };
  // The list is kept by hand: the loop cannot notice a code that is absent here, so a new code
  // needs its own row.
  std::vector<Case> cases = {
      {ErrorCode::internal, "internal", 502},
      {ErrorCode::cancelled, "cancelled", 502},
      {ErrorCode::deadline_exceeded, "deadline_exceeded", 504},
      {ErrorCode::unavailable, "unavailable", 503},
      {ErrorCode::offline, "offline", 503},
      {ErrorCode::unauthenticated, "unauthenticated", 502},
      {ErrorCode::invalid_argument, "invalid_argument", 400},
      {ErrorCode::not_found, "not_found", 404},
      {ErrorCode::permission_denied, "permission_denied", 403},
      {ErrorCode::conflict, "conflict", 502},
      {ErrorCode::insufficient_storage, "insufficient_storage", 507},
      {ErrorCode::too_large, "too_large", 413},
      {ErrorCode::certificate_refused, "certificate_refused", 502},
      {ErrorCode::connection_closed, "connection_closed", 502},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_status(c.code), c.status) << c.name;
    // The name is sent to clients as "code" in an error answer, so renaming one changes the API.
    EXPECT_EQ(code_name(c.code), c.name);
  }
}

TEST(ErrStatus, CodeSetWhereTheErrorStartsSurvivesWrapping) {
  const Error denied = Error::known("automatic replies and rules cannot be changed", ErrorCode::permission_denied);
  // The network kind decides the code: a time-out becomes deadline_exceeded, while the reset in
  // the last case stays internal.
  Error timeout("dial tcp: i/o timeout", NetKind::timeout);
  struct Case {
    std::string name;
    Error err;
    ErrorCode code;
    int status;
  };
  // The code comes from the first argument of wrapf, not from the text. "jmap method forbidden"
  // formats an unrelated error into its text and still answers 403, while plain errors that only
  // read "not found" or "authentication failed" stay internal and answer 502.
  std::vector<Case> cases = {
      {"not connected", wrapf(app::ErrNotConnected, "{}: {}", app::ErrNotConnected, "imap: refused"),
       ErrorCode::unavailable, 503},
      {"offline", wrapf(app::ErrOffline, "list: {}", app::ErrOffline), ErrorCode::offline, 503},
      // What the offline cache makes of a failed live attempt: the offline
      // error with the time-out's text after it.
      {"offline after a time-out", wrapf(app::ErrOffline, "{} ({})", app::ErrOffline, timeout), ErrorCode::offline,
       503},
      {"context deadline", wrapf(ErrDeadlineExceeded, "jmap: {}", ErrDeadlineExceeded), ErrorCode::deadline_exceeded,
       504},
      {"network time-out", wrapf(timeout, "imap: connect: {}", timeout), ErrorCode::deadline_exceeded, 504},
      {"server too slow", wrapf(ErrServerTimeout, "webdav: GET u: {}", ErrServerTimeout), ErrorCode::deadline_exceeded,
       504},
      {"bad request", wrapf(ErrBadRequest, "{}: invalid JSON: x", ErrBadRequest), ErrorCode::invalid_argument, 400},
      {"invalid path", wrapf(files::ErrInvalidPath, "{}: ..", files::ErrInvalidPath), ErrorCode::invalid_argument, 400},
      {"invalid input", wrapf(pim::ErrInvalidInput, "{}: no title", pim::ErrInvalidInput), ErrorCode::invalid_argument,
       400},
      {"settings denied", wrapf(denied, "{} (403)", denied), ErrorCode::permission_denied, 403},
      {"file not found", wrapf(files::ErrFileNotFound, "webdav: {}", files::ErrFileNotFound), ErrorCode::not_found,
       404},
      {"another not found", Error("jmap: not found"), ErrorCode::internal, 502},
      {"imap sign-in refused", wrapf(imap::ErrIMAPAuthFailed, "connect: {}", imap::ErrIMAPAuthFailed),
       ErrorCode::unauthenticated, 502},
      {"jmap sign-in refused", jmap::ErrJMAPAuthFailed, ErrorCode::unauthenticated, 502},
      // A JMAP method the server refused, through a backend's wrapping.
      {"jmap method forbidden", wrapf(jmap::MethodError("SieveScript/set", "forbidden", ""), "rules: {}", Error("x")),
       ErrorCode::permission_denied, 403},
      {"jmap server busy", jmap::MethodError("Email/query", "serverUnavailable", ""), ErrorCode::unavailable, 503},
      {"jmap server fault", jmap::MethodError("Email/query", "serverFail", "disk"), ErrorCode::internal, 502},
      // A record the server refused.
      {"jmap message too large", jmap::SetRefused("EmailSubmission/set", "create", "sub", {"tooLarge", "", {}}),
       ErrorCode::too_large, 413},
      {"jmap invalid value", jmap::SetRefused("Mailbox/set", "create", "f", {"invalidProperties", "", {"name"}}),
       ErrorCode::invalid_argument, 400},
      {"no password", app::ErrNoPassword, ErrorCode::unauthenticated, 502},
      {"shutting down", app::ErrShuttingDown, ErrorCode::cancelled, 502},
      {"cancelled", ErrCancelled, ErrorCode::cancelled, 502},
      {"end of stream", ErrEOF, ErrorCode::internal, 502},
      {"anything else", Error("imap: authentication failed"), ErrorCode::internal, 502},
      {"network reset", Error("read: connection reset", NetKind::reset), ErrorCode::internal, 502},
  };
  for (const auto& c : cases) {
    // Code and status are checked separately because several codes share 502, where a wrong code
    // would not show in the status.
    EXPECT_EQ(c.err.code(), c.code) << c.name;
    EXPECT_EQ(err_status(c.err), c.status) << c.name;
  }
}

TEST(WriteError, TextAsItIsAndTheCodeName) {
  Response res;
  // The message must arrive whole, with the detail in brackets and the dash, which is the three
  // bytes e2 80 93 in UTF-8.
  write_error(res, 503, wrapf(app::ErrOffline, "{} ({})", app::ErrOffline, Error("dial tcp: refused")));
  EXPECT_EQ(res.status, 503);
  // Compared as parsed JSON, so the order of the keys and the way characters are escaped do not
  // matter.
  EXPECT_EQ(json::parse(res.body),
            json::parse("{\"error\":\"no connection to the server \xe2\x80\x93 the action is not possible offline "
                        "(dial tcp: refused)\",\"code\":\"offline\"}"));
}

// Makes a request whose body is read from memory. The text is moved into the lambda and so lives
// as long as the request's source. An empty body never calls the sink and still counts as fully
// delivered.
Request body_request(std::string body) {
  Request req;
  req.body_source = [body = std::move(body)](const Request::BodySink& sink) {
    // Hand the body out in pieces, as a socket would.
    for (size_t at = 0; at < body.size(); at += 16) {
      // The sink returns false when it wants no more; the source then stops and reports that the
      // body was not delivered to its end.
      if (!sink(std::string_view(body).substr(at, 16))) return false;
    }
    return true;
  };
  return req;
}

TEST(ReadJsonBody, OneValueFromTheStartWithinTheLimit) {
  constexpr size_t kLimit = 64;
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> value;  // nothing: bad request
  };
  // Two quotes and 62 letters make exactly 64 bytes; the next string has 63 letters and so 65
  // bytes.
  std::string at_limit = "\"" + std::string(kLimit - 2, 'a') + "\"";
  std::string over_limit = "\"" + std::string(kLimit - 1, 'a') + "\"";
  // The limit applies to the value, not to what follows it: "[1]" with 100 spaces and an "x" is
  // 104 bytes long and still reads as [1].
  std::vector<Case> cases = {
      {"object", "{\"a\":1}", "{\"a\":1}"},
      {"trailing text ignored", "{\"a\":1} garbage", "{\"a\":1}"},
      {"null", "null", "null"},
      {"empty", "", std::nullopt},
      {"not json", "hello", std::nullopt},
      {"cut", "{\"a\":", std::nullopt},
      {"exactly the limit", at_limit, "at"},
      {"one byte over the limit", over_limit, std::nullopt},
      {"value within the limit, more after it", "[1]" + std::string(100, ' ') + "x", "[1]"},
  };
  for (const auto& c : cases) {
    Request req = body_request(c.body);
    if (!c.value) {
      try {
        read_json_body(req, kLimit);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const Error& e) {
        EXPECT_TRUE(is(e, ErrBadRequest)) << c.name;
        // rfind from position 0 is a test for the beginning of the text; the detail after it
        // differs from case to case and is left open.
        EXPECT_EQ(e.text().rfind("bad request: invalid JSON: ", 0), 0u) << c.name << ": " << e.text();
      }
      continue;
    }
    Json j = read_json_body(req, kLimit);
    // "at" is a marker in the table, not the expected JSON: the long text is checked by its
    // length, 62 without the quotes.
    if (*c.value == "at") {
      EXPECT_EQ(j.get_ref<const std::string&>().size(), kLimit - 2) << c.name;
    } else {
      EXPECT_EQ(j.dump(), *c.value) << c.name;
    }
  }
}

TEST(ReadJsonBody, RefusesNestingBeyondTheBound) {
  // Copying or writing a value recurses per level: a deep body must not get that far.
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Each level adds one opening part and one closing brace: objects(2) gives {"a":{"a":1}}.
  auto objects = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
    return s + "1" + std::string(depth, '}');
  };
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  // The pairs sit right at the bound and one level past it, for both kinds of nesting. In the last
  // case the outer object counts as a level too, with 100000 arrays inside.
  std::vector<Case> cases = {
      {"arrays at the bound", arrays(kMaxJsonDepth), true},
      {"objects at the bound", objects(kMaxJsonDepth), true},
      {"arrays past the bound", arrays(kMaxJsonDepth + 1), false},
      {"objects past the bound", objects(kMaxJsonDepth + 1), false},
      {"far past the bound", "{\"theme\":" + arrays(100'000) + "}", false},
  };
  for (const auto& c : cases) {
    Request req = body_request(c.body);
    if (c.ok) {
      // Dumping gives back the same bytes because the bodies are built without spaces.
      EXPECT_EQ(read_json_body(req).dump(), c.body) << c.name;
      continue;
    }
    try {
      read_json_body(req);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrBadRequest)) << c.name;
      EXPECT_EQ(e.text(), "bad request: invalid JSON: nesting deeper than 512 levels") << c.name;
    }
  }
}

TEST(Decode, RecordKeysIgnoreCaseMapsKeepKeysNullKeepsTarget) {
  Sample s;
  // The keys differ in case from the record's fields and must still match; "extra" has no field
  // and is skipped without an error.
  Request r1 = body_request(R"({"NAME":"x","Count":3,"extra":true})");
  decode(r1, s);
  EXPECT_EQ(s.name, "x");
  EXPECT_EQ(s.count, 3);

  // Reuses the filled record: a null body must leave the values from the first decode in place.
  Request r2 = body_request("null");
  decode(r2, s);
  EXPECT_EQ(s.name, "x");

  // A map has no fields to match, so "Theme" keeps its capital letter, and a null member stays as
  // an entry instead of being dropped.
  std::map<std::string, Json> m;
  Request r3 = body_request(R"({"Theme":"dark","a":null})");
  decode(r3, m);
  EXPECT_EQ(m.count("Theme"), 1u);
  EXPECT_TRUE(m.at("a").is_null());

  for (std::string body : {R"({"count":"three"})", "[1,2]"}) {
    Request r = body_request(body);
    std::map<std::string, Json> target;
    Sample rec;
    // Each body goes to a target it does not fit: an array cannot fill a map, and the text "three"
    // cannot fill an int.
    EXPECT_THROW(body == "[1,2]" ? decode(r, target) : decode(r, rec), Error) << body;
  }
}

}  // namespace
}  // namespace corvane::api

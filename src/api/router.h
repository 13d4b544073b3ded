#pragma once
// The route table. A pattern is a method, a blank and a path pattern:
//   "GET /api/accounts/{acc}/messages/{mid}"   "GET /plugins/{id}/{path...}"   "GET /"
// Paths are matched segment by segment on the escaped request path, so an
// escaped slash stays inside its segment; a wildcard matches one non-empty
// segment and yields it decoded; "{name...}" (or a pattern ending in "/")
// matches the rest. When several patterns match, the most specific wins; a
// GET pattern also answers HEAD; a path that only patterns of other methods
// match is answered 405 with an "Allow" header.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/http.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace corvane::api {

using Handler = std::function<void(Request&, Response&)>;

// A JSON route: a value to write with status 200, or nothing for "{}".
// Errors are thrown and become {"error": text} with the status of their kind.
using JsonResult = std::optional<Json>;
using JsonRoute = std::function<JsonResult(Request&)>;
// A JSON route whose value comes as JSON text, moved into the answer uncopied.
using JsonTextRoute = std::function<std::string(Request&)>;

class Router {
 public:
  // status_of maps a route's error to its HTTP status (err_status with the
  // server's known errors); without it every error answers 502.
  explicit Router(std::function<int(const Error&)> status_of = {});

  // Throws Error for a malformed pattern, or one that another pattern of the
  // same method already covers exactly or overlaps without either being the
  // more specific.
  void handle(std::string_view pattern, Handler handler);
  // Registers a JSON route through the JSON answer conventions.
  void json(std::string_view pattern, JsonRoute route);
  void json_as_text(std::string_view pattern, JsonTextRoute route);

  struct Match {
    const Handler* handler = nullptr;  // nothing: see status
    int status = 0;                    // 404 or 405 without a handler
    std::string allow;                 // for 405: "GET, HEAD, POST"
    std::string pattern;               // the winning pattern as registered
    std::vector<std::pair<std::string, std::string>> values;
  };
  Match match(std::string_view method, std::string_view escaped_path) const;

  // Matches and runs the handler (path values set on req), or answers 404/405.
  void serve(Request& req, Response& res) const;

  // The handler of a JSON route, as json() registers it.
  Handler json_handler(JsonRoute route) const;

 private:
  struct Segment {
    enum Kind { literal, wild, multi } kind;
    std::string text;  // literal text (decoded) or wildcard name
  };
  struct Route {
    std::string pattern;
    std::string method;
    std::vector<Segment> segments;  // a multi segment only last
    Handler handler;
  };
  enum class Relation { equivalent, more_general, more_specific, disjoint, overlaps };

  static Route parse(std::string_view pattern);
  static Relation compare(const Route& a, const Route& b);
  static bool matches(const Route& r, const std::vector<std::string_view>& segs, std::string_view path, Match* out);

  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::function<int(const Error&)> status_of_;
  std::vector<Route> routes_;
  // Patterns without wildcards by their path, indices into routes_: such a
  // pattern is more specific than any other that matches, so a request for
  // its path is answered without trying the rest.
  std::unordered_map<std::string, std::vector<std::size_t>, PathHash, std::equal_to<>> literal_routes_;
};

}  // namespace corvane::api

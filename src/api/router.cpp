/*
 * Registers handlers under patterns such as "GET /mail/{id}" and sends each request to the most
 * specific one that fits. handle parses a pattern and refuses it when it clashes with an earlier
 * one, which lets match order its candidates by compare. serve stores the decoded path values in
 * the request before it calls the handler, or answers 404 or 405 itself. The json methods wrap a
 * route so that its result or its exception becomes the response. Registration changes the route
 * list without a lock, so it must be over before requests are served concurrently.
 */
#include "api/router.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "api/json_io.h"
#include "base/text.h"

namespace corvane::api {
namespace {

bool valid_method(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool valid_name(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The path must begin with "/". Empty segments are kept, so "/a/" gives "a" and "", and "/" gives
// one empty segment. The views point into p and live no longer than its text.
std::vector<std::string_view> split_path(std::string_view p) {
  std::vector<std::string_view> out;
  p.remove_prefix(1);  // the leading "/"
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(p.substr(start));
      return out;
    }
    out.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
}

// Rank of how a route's method meets the request's: lower is better.
int method_rank(std::string_view route_method, std::string_view method) {
  if (route_method == method) return 0;
  if (method == "HEAD" && route_method == "GET") return 1;
  // A route without a method takes any method but ranks behind one that names it. For HEAD, the
  // order is a HEAD route, then GET, then no method; -1 means the route cannot answer.
  if (route_method.empty()) return 2;
  return -1;
}

}  // namespace

// status_of may be empty; the JSON wrappers then answer every error with 502.
Router::Router(std::function<int(const Error&)> status_of) : status_of_(std::move(status_of)) {}

// "GET /files/{acc}/{path...}" becomes method GET, literal "files", wild "acc" and multi "path".
// Without a blank the method stays empty and fits any. A bad pattern throws with its text quoted.
Router::Route Router::parse(std::string_view pattern) {
  auto bad = [&](std::string_view why) { return errorf("route pattern {}: {}", quote(pattern), why); };
  Route r;
  r.pattern = std::string(pattern);
  std::string_view path = pattern;
  if (auto blank = pattern.find(' '); blank != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, blank));
    path = pattern.substr(blank + 1);
    if (!valid_method(r.method)) throw bad("invalid method");
  }
  if (path.empty() || path.front() != '/') throw bad("path must begin with \"/\"");
  auto segs = split_path(path);
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    bool last = i + 1 == segs.size();
    if (s.empty()) {
      if (!last) throw bad("empty segment");
      r.segments.push_back({Segment::multi, ""});  // a trailing "/" matches the rest
      break;
    }
    if (s.front() == '{') {
      if (s.back() != '}') throw bad("unclosed wildcard");
      std::string_view name = s.substr(1, s.size() - 2);
      auto kind = Segment::wild;
      // At exactly three characters, "{...}" keeps its dots as the name and is refused as invalid
      // below.
      if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
        if (!last) throw bad("\"...\" wildcard must be last");
        name.remove_suffix(3);
        kind = Segment::multi;
      }
      if (!valid_name(name)) throw bad("invalid wildcard name");
      // Values are stored in the request by name, so a repeated name would overwrite the first
      // value.
      if (!names.insert(std::string(name)).second) throw bad("duplicate wildcard name");
      r.segments.push_back({kind, std::string(name)});
      continue;
    }
    if (s.find_first_of("{}") != std::string_view::npos) throw bad("wildcard must be a whole segment");
    // Literals are kept decoded, because matches compares them with decoded request segments.
    auto lit = unescape(s);
    if (!lit) throw bad("invalid escape");
    r.segments.push_back({Segment::literal, *lit});
  }
  return r;
}

// Tells how the paths matched by a relate to those matched by b; more_specific means that b
// matches all of a's paths and more. Methods play no part here. "/a/{x}" against "/{y}/b"
// overlaps: both match "/a/b", yet each also matches paths the other does not.
Router::Relation Router::compare(const Route& a, const Route& b) {
  auto seg_rel = [](const Segment& x, const Segment& y) {
    if (x.kind == Segment::multi && y.kind == Segment::multi) return Relation::equivalent;
    if (x.kind == Segment::multi) return Relation::more_general;
    if (y.kind == Segment::multi) return Relation::more_specific;
    if (x.kind == Segment::wild && y.kind == Segment::wild) return Relation::equivalent;
    if (x.kind == Segment::wild) return Relation::more_general;
    if (y.kind == Segment::wild) return Relation::more_specific;
    return x.text == y.text ? Relation::equivalent : Relation::disjoint;
  };
  auto inverse = [](Relation r) {
    return r == Relation::more_general ? Relation::more_specific : Relation::more_general;
  };
  // Folds the segments from left to right. One disjoint segment settles the whole, and
  // more_specific meeting more_general gives overlaps. In the default case r1 is one of those two;
  // what reaches the last return is the same direction again, overlaps or disjoint.
  auto combine = [&](Relation r1, Relation r2) {
    switch (r1) {
      case Relation::equivalent: return r2;
      case Relation::disjoint: return Relation::disjoint;
      case Relation::overlaps: return r2 == Relation::disjoint ? Relation::disjoint : Relation::overlaps;
      default:
        if (r2 == Relation::equivalent) return r1;
        if (r2 == inverse(r1)) return Relation::overlaps;
        return r2;
    }
  };
  const auto& sa = a.segments;
  const auto& sb = b.segments;
  bool a_multi = !sa.empty() && sa.back().kind == Segment::multi;
  bool b_multi = !sb.empty() && sb.back().kind == Segment::multi;
  // Without a multi segment at the end, a pattern matches just one number of segments.
  if (sa.size() != sb.size() && !a_multi && !b_multi) return Relation::disjoint;
  Relation rel = Relation::equivalent;
  size_t n = std::min(sa.size(), sb.size());
  for (size_t i = 0; i < n; ++i) {
    rel = combine(rel, seg_rel(sa[i], sb[i]));
    if (rel == Relation::disjoint) return rel;
  }
  if (sa.size() == sb.size()) return rel;
  // The shorter pattern's multi segment takes in the extra segments of the longer one: "/a/" is
  // more general than "/a/b/c". If the shorter one has none, no path fits both, since a multi
  // needs at least one segment, even an empty one.
  if (sa.size() < sb.size() && a_multi) return combine(rel, Relation::more_general);
  if (sb.size() < sa.size() && b_multi) return combine(rel, Relation::more_specific);
  return Relation::disjoint;
}

void Router::handle(std::string_view pattern, Handler handler) {
  Route r = parse(pattern);
  for (const auto& other : routes_) {
    // Routes that name two different methods may share a path, so their patterns are not compared.
    if (!(r.method == other.method || r.method.empty() || other.method.empty())) continue;
    Relation rel = compare(r, other);
    // With an overlap neither route is more specific, so match would have no ground to choose.
    // Equal patterns are allowed when just one names a method, since the rank then decides.
    if ((rel == Relation::equivalent && r.method == other.method) || rel == Relation::overlaps) {
      throw errorf("route pattern {} conflicts with {}", quote(pattern), quote(other.pattern));
    }
  }
  r.handler = std::move(handler);
  const bool literal =
      std::all_of(r.segments.begin(), r.segments.end(), [](const Segment& s) { return s.kind == Segment::literal; });
  // The key is built before r is moved into the list. The index holds positions in routes_, not
  // copies.
  std::string path;
  for (const auto& s : r.segments) path += "/" + s.text;
  routes_.push_back(std::move(r));
  if (literal) literal_routes_[path].push_back(routes_.size() - 1);
}

// The views in segs must come from split_path on this same path, because a multi segment finds its
// offset by subtracting their pointers. A malformed escape in a segment that gets examined means
// no match, not an error.
bool Router::matches(const Route& r, const std::vector<std::string_view>& segs, std::string_view path, Match* out) {
  // Without out, only whether it matches: every request is tried against
  // many routes, and only the chosen one needs its values decoded.
  std::vector<std::pair<std::string, std::string>> values;
  size_t i = 0;
  for (const auto& s : r.segments) {
    if (s.kind == Segment::multi) {
      if (i >= segs.size()) return false;
      // The rest of the escaped path from this segment on.
      size_t offset = static_cast<size_t>(segs[i].data() - path.data());
      auto rest = unescape(path.substr(offset));
      if (!rest) return false;
      // The rest is decoded as one text, slashes included: "/files/{path...}" on "/files/a/b%20c"
      // gives path "a/b c". A trailing "/" has no name, so it stores nothing.
      if (out && !s.text.empty()) values.emplace_back(s.text, std::move(*rest));
      i = segs.size();
      break;
    }
    if (i >= segs.size()) return false;
    bool plain = segs[i].find('%') == std::string_view::npos;
    // Shortcut for segments without "%". A wild segment takes it only when no value is wanted.
    if (plain && (s.kind == Segment::literal || !out)) {
      // Nothing to decode.
      if (s.kind == Segment::literal ? segs[i] != s.text : segs[i].empty()) return false;
      ++i;
      continue;
    }
    auto v = unescape(segs[i]);
    if (!v) return false;
    if (s.kind == Segment::literal) {
      if (*v != s.text) return false;
    } else {
      // A wild segment needs some text, so "/a//b" does not match "/a/{x}/b".
      if (segs[i].empty()) return false;
      if (out) values.emplace_back(s.text, std::move(*v));
    }
    ++i;
  }
  // Segments left over mean that the path is longer than the pattern.
  if (i != segs.size()) return false;
  // Filled only after a full match, so a failed attempt leaves out unchanged.
  if (out) out->values = std::move(values);
  return true;
}

Router::Match Router::match(std::string_view method, std::string_view escaped_path) const {
  Match m;
  if (escaped_path.empty() || escaped_path.front() != '/') {
    m.status = 404;
    return m;
  }
  // A fully literal route is the most specific one for its path, so a hit here spares the scan. If
  // none of these routes takes the method, the scan still runs, as a wildcard route may answer or
  // a 405 needs its list. Escaped paths skip this, since the keys are decoded.
  if (escaped_path.find('%') == std::string_view::npos) {
    if (auto it = literal_routes_.find(escaped_path); it != literal_routes_.end()) {
      const Route* best = nullptr;
      int best_rank = 0;
      for (std::size_t i : it->second) {
        int rank = method_rank(routes_[i].method, method);
        if (rank >= 0 && (!best || rank < best_rank)) {
          best = &routes_[i];
          best_rank = rank;
        }
      }
      if (best) {
        m.handler = &best->handler;
        m.pattern = best->pattern;
        return m;
      }
    }
  }
  auto segs = split_path(escaped_path);
  const Route* best = nullptr;
  int best_rank = 0;
  std::vector<const Route*> matched;  // for the "Allow" of a 405
  for (const auto& r : routes_) {
    if (!matches(r, segs, escaped_path, nullptr)) continue;
    matched.push_back(&r);
    int rank = method_rank(r.method, method);
    if (rank < 0) continue;
    bool better = false;
    if (!best) {
      better = true;
    } else {
      Relation rel = compare(r, *best);
      // Specificity comes before method: for GET /mail/unread, a route "/mail/unread" without a
      // method beats "GET /mail/{id}". Rank decides only between equivalent patterns.
      better = rel == Relation::more_specific || (rel == Relation::equivalent && rank < best_rank);
    }
    if (better) {
      best = &r;
      best_rank = rank;
    }
  }
  if (best) {
    Match best_match;
    // Second pass over the winner alone, this time to decode and collect its values.
    matches(*best, segs, escaped_path, &best_match);
    best_match.handler = &best->handler;
    best_match.pattern = best->pattern;
    return best_match;
  }
  // A path that no route knows is a 404; one known only under other methods is a 405.
  if (matched.empty()) {
    m.status = 404;
    return m;
  }
  // The set removes duplicates and sorts: routes for POST and GET give "GET, HEAD, POST".
  std::set<std::string> allow;
  for (const Route* r : matched) {
    if (r->method.empty()) {
      allow.insert({"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"});
    } else {
      allow.insert(r->method);
      if (r->method == "GET") allow.insert("HEAD");
    }
  }
  m.status = 405;
  m.allow = join(std::vector<std::string>(allow.begin(), allow.end()), ", ");
  return m;
}

void Router::serve(Request& req, Response& res) const {
  Match m = match(req.method, req.escaped_path);
  if (!m.handler) {
    if (m.status == 405) {
      res.set_header("Allow", m.allow);
      res.text(405, "Method Not Allowed\n");
    } else {
      res.text(404, "404 page not found\n");
    }
    return;
  }
  // Values from an earlier match must not show through under names this pattern lacks.
  req.path_values.clear();
  for (auto& [k, v] : m.values) req.path_values[k] = std::move(v);
  (*m.handler)(req, res);
}

namespace {

// A call that answered much or ran long (reading a large answer, refusing
// one past its bound, expanding a costly event) built and dropped large
// trees whose blocks the allocator keeps: they go back to the system once
// its answer is written, so that the program returns to its size at rest
// rather than holding its peak. A trim costs some milliseconds at most.
class GiveBackAfter {
 public:
  // Keeps a reference to the response, not its size, because the body is filled in later. The
  // response must outlive this object.
  explicit GiveBackAfter(const Response& res) : res_(res), start_(std::chrono::steady_clock::now()) {}
  GiveBackAfter(const GiveBackAfter&) = delete;
  GiveBackAfter& operator=(const GiveBackAfter&) = delete;
  ~GiveBackAfter() {
    constexpr std::size_t kLargeAnswer = std::size_t{8} << 20;
    constexpr auto kLongCall = std::chrono::milliseconds(200);
    // Either limit is enough: a body of 8 MiB or more, or 200 ms or more since construction.
    if (res_.body.size() >= kLargeAnswer || std::chrono::steady_clock::now() - start_ >= kLongCall) {
      give_back_after_answer();
    }
  }

 private:
  const Response& res_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

// The handler holds its own copies of the route and status_of, not a pointer to the router.
Handler Router::json_handler(JsonRoute route) const {
  auto status_of = status_of_;
  return [route = std::move(route), status_of](Request& req, Response& res) {
    // Declared before the result so that it is destroyed after it: the JSON tree is already freed
    // when the memory is given back.
    GiveBackAfter give_back(res);
    JsonResult result;
    try {
      result = route(req);
    } catch (...) {
      // current_error must run inside the catch block, while the exception is still being handled.
      Error err = current_error();
      write_error(res, status_of ? status_of(err) : 502, err);
      return;
    }
    // Outside the try, so an exception while writing is not turned into a second answer.
    write_json(res, 200, result);
  };
}

void Router::json(std::string_view pattern, JsonRoute route) { handle(pattern, json_handler(std::move(route))); }

// Like json_handler, but for routes that return finished JSON text, which is moved into the answer
// without building a tree.
void Router::json_as_text(std::string_view pattern, JsonTextRoute route) {
  auto status_of = status_of_;
  handle(pattern, [route = std::move(route), status_of](Request& req, Response& res) {
    GiveBackAfter give_back(res);
    std::string text;
    try {
      text = route(req);
    } catch (...) {
      Error err = current_error();
      write_error(res, status_of ? status_of(err) : 502, err);
      return;
    }
    write_json_text(res, 200, std::move(text));
  });
}

}  // namespace corvane::api

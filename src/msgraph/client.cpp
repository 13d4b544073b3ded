/*
 * Sends authorised JSON requests to Microsoft Graph and turns refusals into errors that can be
 * recognised later. The single requests all pass through exchange, which checks the address, adds
 * the token, repeats throttled or unauthorised tries and bounds the answer; call adds JSON on top,
 * and get, get_all, batch and me build on call. A refusal becomes an error wrapping an identity
 * from a shared, locked table of (status, code) pairs, which find_api_error searches later. Batch
 * items have a status each, so batch has a retry loop of its own around those calls.
 */
#include "msgraph/client.h"

#include <charconv>
#include <mutex>

#include "base/answer_pager.h"
#include "base/chunked_text.h"
#include "base/json.h"
#include "base/json_bounds.h"
#include "base/text.h"
#include "msgraph/pager.h"
#include "netutil/bounded_answer.h"
#include "oauth/encode.h"
#include "oauth/oauth.h"

namespace corvane::msgraph {

const Error ErrGraphAccessDenied =
    Error::known("Microsoft Graph: access denied – please sign in again", ErrorCode::unauthenticated);
const Error Client::ErrTooLarge = Error::known("answer too large");
const Error ErrWaitTooLong =
    Error::known("Microsoft Graph: the server asks to wait longer than the client waits", ErrorCode::unavailable);

CORVANE_JSON_RECORD(User, json::field("id", &User::id), json::field("displayName", &User::display_name),
                    json::field("mail", &User::mail), json::field("userPrincipalName", &User::user_principal_name))

namespace {

// One identity per (status, code) pair, so that the status and code of an
// API error can be found through any wrapping.
struct Marker {
  int status;
  std::string code;
  Error id;
};
std::mutex markers_mu;
// Callers have to hold markers_mu. The table is built on first use, so it does not depend on the
// order in which globals are set up.
std::vector<Marker>& markers() {
  static std::vector<Marker> m;
  return m;
}

// Gives equal pairs the same identity, which is what lets a later search match them. The result is
// a copy, so it stays valid when the table moves or drops its entry.
Error marker(int status, const std::string& code) {
  std::lock_guard lock(markers_mu);
  for (const auto& m : markers()) {
    if (m.status == status && m.code == code) return m.id;
  }
  // Codes come from the service; keep the table bounded.
  if (markers().size() > 4096) markers().erase(markers().begin());
  // The oldest entry goes first, and the table holds at most 4097. While a pair is out of the
  // table, find_api_error finds nothing for an older error made with it.
  markers().push_back(
      {status, code,
       Error::known(fmt::format("Microsoft Graph: HTTP {} {}", status, code), netutil::error_code_for_status(status))});
  return markers().back().id;
}

// What is kept of a refusal's body, for its message.
constexpr std::size_t kErrorBodyLimit = 65536;

struct ErrorShape {
  std::string code;
  std::string message;
};

// Reads {"error": {"code": ..., "message": ...}} with keys in any letter case. A body that is not
// JSON, or has another shape, leaves the fields empty instead of throwing, so the caller can still
// report the status.
ErrorShape read_error_shape(std::string_view body) {
  ErrorShape out;
  try {
    Json j = json::parse(body);
    if (!j.is_object()) return out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!iequals(it.key(), "error") || !it.value().is_object()) continue;
      for (auto f = it.value().begin(); f != it.value().end(); ++f) {
        if (!f.value().is_string()) continue;
        if (iequals(f.key(), "code")) out.code = f.value().get<std::string>();
        if (iequals(f.key(), "message")) out.message = f.value().get<std::string>();
      }
    }
  } catch (const std::exception&) {
  }
  return out;
}

// A wait beyond the bound fails the call instead: the caller would not
// get an answer in any useful time.
void refuse_long_wait(std::chrono::milliseconds wait) {
  if (wait <= kMaxRetryWait) return;
  throw Error::wrap(fmt::format("Microsoft Graph: the server asks to wait {} s before the next try (more than {} s)",
                                std::chrono::duration_cast<std::chrono::seconds>(wait).count(), kMaxRetryWait.count()),
                    ErrWaitTooLong);
}

// Methods other than POST count as repeatable. Of the POSTs only the exact relative path "/$batch"
// does; the same address written in full would not.
bool idempotent(const std::string& method, const std::string& path) {
  if (method != "POST") return true;
  return path == "/$batch";
}

}  // namespace

// With the code "notFound" and the message "gone" the text is "Microsoft Graph: gone (notFound)";
// without a message it names the status. The status stays available through the wrapped marker
// either way.
Error api_error(int status, const std::string& code, const std::string& message) {
  std::string text = message.empty() ? fmt::format("Microsoft Graph: HTTP {} {}", status, code)
                                     : fmt::format("Microsoft Graph: {} ({})", message, code);
  return Error::wrap(std::move(text), marker(status, code));
}

Error answer_error(int status, std::string_view body) {
  // A body longer than this is cut, and then usually no longer parses, so the error names only the
  // status.
  ErrorShape e = read_error_shape(body.substr(0, 65536));
  return api_error(status, e.code, e.message);
}

Json read_answer(std::string_view body, const Context* stop) {
  return json::parse(body, {.max_values = Client::kJsonValues, .max_held = Client::kJsonHeld, .stop = stop});
}

Json read_answer(ChunkedText&& body, const Context* stop) {
  return json::parse(std::move(body), {.max_values = Client::kJsonValues, .max_held = Client::kJsonHeld, .stop = stop});
}

// Goes from the outermost error to its causes, so the first match is the outermost API error. It
// takes markers_mu, so it must not be called with that lock held.
std::optional<APIError> find_api_error(const Error& err) {
  std::lock_guard lock(markers_mu);
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    for (const auto& m : markers()) {
      if (e->same_identity(m.id)) return APIError{m.status, m.code};
    }
  }
  return std::nullopt;
}

bool has_status(const Error& err, int status) {
  auto a = find_api_error(err);
  return a && a->status == status;
}

// These ids would change which resource the path names: an empty one leaves the collection itself,
// and dot segments may be resolved away. A fixed placeholder keeps the path's shape.
std::string seg(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return "invalid-id";
  return oauth::path_escape(id);
}

// Pairs with an empty value are left out. Keys are added as they are, so they must already be fit
// for a URL, and the path must not have a '?' yet, since the first pair adds one.
std::string query(std::string path, const std::vector<std::pair<std::string, std::string>>& pairs) {
  bool first = true;
  for (const auto& [k, v] : pairs) {
    if (v.empty()) continue;
    path += first ? "?" : "&";
    first = false;
    path += k;
    path += "=";
    std::string esc = oauth::query_escape(v);
    std::string out;
    // Spaces have to go out as %20. This relies on query_escape writing a space as '+' and a real
    // plus sign as an escape.
    for (char c : esc) {
      if (c == '+')
        out += "%20";
      else
        out.push_back(c);
    }
    path += out;
  }
  return path;
}

// Uses the header when it is a whole number of seconds, and otherwise the attempt number. "5"
// waits 5 s and "0" not at all; a date, a negative number or one that overflows falls through to
// the rule below.
std::chrono::milliseconds retry_after(std::string_view header, int attempt) {
  std::string_view h = trim_view(header);
  long long secs = 0;
  auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), secs);
  if (!h.empty() && ec == std::errc() && p == h.data() + h.size() && secs >= 0) {
    // The service's own wait is kept in full: an earlier retry would only be
    // throttled again. (Cut far above any wait taken, so that it fits in
    // milliseconds.)
    return std::chrono::seconds(std::min<long long>(secs, 1'000'000'000));
  }
  // Grows with the square of the attempt: 1, 4, 9 s and so on, with 30 s from the sixth on, where
  // the square is 36.
  long long sq = static_cast<long long>(attempt) * attempt;
  return std::chrono::seconds(std::min<long long>(sq, 30));
}

std::optional<Error> BatchResponse::err() const {
  if (status >= 200 && status <= 299) return std::nullopt;
  // The parsed body is written out again so that the same reader serves batch items and plain
  // answers.
  ErrorShape e = body ? read_error_shape(body->dump()) : ErrorShape{};
  return api_error(status, e.code, e.message);
}

std::optional<Error> batch_err(const std::vector<BatchResponse>& responses) {
  int failed = 0;
  std::optional<Error> first;
  for (const auto& r : responses) {
    if (auto e = r.err()) {
      ++failed;
      if (!first) first = e;
    }
  }
  // A single failure is passed on unchanged. With more, the first one in order is wrapped, so its
  // status can still be found, and the text tells how many failed.
  if (failed <= 1) return first;
  return wrapf(*first, "{} of {} operations failed: {}", failed, responses.size(), *first);
}

Client::Client(netutil::HttpClient hc, std::string base, std::shared_ptr<TokenSource> token, const Logger& log)
    : hc_(hc ? std::move(hc) : netutil::TLSOptions{}.http_client(std::chrono::seconds(90))),
      base_(base.empty() ? oauth::graph_url() : std::move(base)),
      token_(std::move(token)),
      log_(log.with({{"component", "msgraph"}})),
      sleep_([](const Context& ctx, std::chrono::milliseconds d) {
        // A sleep cut short by the context ends the call with the context's error instead of
        // another try.
        if (!ctx.sleep_for(d)) throw *ctx.err();
      }) {
  // Paths start with a slash, and exchange compares against base_ plus one, so a slash left here
  // would double it.
  if (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Full addresses pass unchanged, as links to further pages may be; exchange then checks that they
// lie under the base.
std::string Client::url(const std::string& path) const {
  if (path.rfind("https://", 0) == 0 || path.rfind("http://", 0) == 0) return path;
  return base_ + path;
}

netutil::HttpResponse Client::send(const Context& ctx, const std::string& method, const std::string& path,
                                   const std::string* body, const std::string& content_type,
                                   const netutil::HttpHeaders* extra, std::size_t body_limit) const {
  netutil::BoundedAnswer answer;
  exchange(ctx, method, path, body, content_type, extra, body_limit, answer);
  netutil::HttpResponse resp = std::move(answer.head);
  resp.body = answer.text.take_string();
  return resp;
}

void Client::exchange(const Context& ctx, const std::string& method, const std::string& path, const std::string* body,
                      const std::string& content_type, const netutil::HttpHeaders* extra, std::size_t body_limit,
                      netutil::BoundedAnswer& out) const {
  const std::string u = url(path);
  // The token goes out with the request, so the address has to lie under the base. The added slash
  // matters: without it a base ending in "v1" would also match "v10".
  if (u.rfind(base_ + "/", 0) != 0) throw errorf("Microsoft Graph: unexpected link {}", quote(u));
  bool retried = false;
  // Throttled tries are repeated until the fourth request. The one repeat after a 401 is not held
  // to that, so at most five requests go out.
  for (int attempt = 1;; ++attempt) {
    // Asked for on each try, so that a repeat after invalidate does not reuse the refused token.
    std::string tok = token_->token(ctx);
    netutil::HttpRequest req;
    req.method = method;
    req.url = u;
    if (body != nullptr) req.body = *body;
    if (extra != nullptr) {
      // Removing in a pass of its own lets a name that occurs twice in extra keep both values.
      for (const auto& [k, v] : extra->fields()) req.headers.remove(k);
      for (const auto& [k, v] : extra->fields()) req.headers.add(k, v);
    }
    // Set after the caller's headers, so they cannot replace the token. Prefer is added next to a
    // caller's own, and Accept is filled in only when the caller gave none.
    req.headers.set("Authorization", "Bearer " + tok);
    req.headers.add("Prefer", "IdType=\"ImmutableId\"");
    if (!req.headers.has("Accept")) req.headers.set("Accept", "application/json");
    if (body != nullptr) req.headers.set("Content-Type", content_type);
    // A try before this one may have filled the answer; none of it may mix with the new one.
    out = netutil::BoundedAnswer();
    netutil::send_bounded(hc_, ctx, std::move(req), body_limit, kErrorBodyLimit, out);
    const int status = out.head.status;
    if (status >= 200 && status <= 299) {
      // A cut answer is no use to a caller even with a good status, so it fails here instead of as
      // broken JSON later. Shifting by 20 turns bytes into MB.
      if (out.truncated)
        throw Error::wrap(fmt::format("Microsoft Graph: the answer exceeds {} MB", body_limit >> 20), ErrTooLarge);
      return;
    }
    Error apierr = answer_error(status, out.error_text);
    if (status == 401) {
      // The first 401 may only mean that the token has run out, so it is dropped and the request
      // repeated once. A second one is final. That error wraps ErrGraphAccessDenied and has the
      // API error only in its text, so has_status does not find the 401 in it.
      if (!retried) {
        token_->invalidate();
        retried = true;
        continue;
      }
      throw Error::wrap(fmt::format("{} ({})", ErrGraphAccessDenied, apierr), ErrGraphAccessDenied);
    }
    bool throttled = status == 429 || status == 503 || status == 504;
    std::string ra = out.head.headers.get("Retry-After");
    // A request that may have been carried out is repeated only when the
    // service said it had not been (429, or a Retry-After), so that a timed-out
    // send is never sent twice.
    if (throttled && status != 429 && !idempotent(method, path) && ra.empty()) throttled = false;
    // Without a Retry-After the waits are 1, 4 and 9 s after the first three tries. A refusal of
    // the fourth is thrown below.
    if (throttled && attempt < 4) {
      auto wait = retry_after(ra, attempt);
      refuse_long_wait(wait);
      log_.debug("throttled, retrying", {{"status", status}, {"wait", std::chrono::nanoseconds(wait)}, {"path", path}});
      sleep_(ctx, wait);
      continue;
    }
    throw apierr;
  }
}

void Client::call(const Context& ctx, const std::string& method, const std::string& path, const Json* req, Json* out,
                  const HeaderPairs& headers) const {
  netutil::HttpHeaders h;
  for (const auto& [k, v] : headers) h.add(k, v);
  std::string body;
  if (req != nullptr) body = json::dump(*req);
  netutil::BoundedAnswer answer;
  exchange(ctx, method, path, req != nullptr ? &body : nullptr, "application/json", headers.empty() ? nullptr : &h,
           kJsonLimit, answer);
  // On a 204 there is nothing to parse and *out keeps what the caller put in it; for get that is a
  // null value.
  if (out != nullptr && answer.head.status != 204) {
    try {
      *out = read_answer(std::move(answer.text), &ctx);
    } catch (const Error& e) {
      throw wrapf(e, "Microsoft Graph: invalid answer for {}: {}", path, e);
    }
  }
}

Json Client::get(const Context& ctx, const std::string& path, const HeaderPairs& headers) const {
  Json out;
  call(ctx, "GET", path, nullptr, &out, headers);
  return out;
}

// Follows the pages and gives their items in order. A limit of 0, or one above the item bound,
// asks for all of them.
std::vector<Json> Client::get_all(const Context& ctx, const std::string& path, std::size_t limit,
                                  const HeaderPairs& headers) const {
  const PageLimits bounds;
  const std::string what = path.substr(0, path.find('?'));
  std::vector<Json> items;
  std::size_t kept = 0;
  std::size_t held = 0;
  // Asked for a few, the pages stop once they are read; asked for all, a
  // bound reached fails the listing, since its callers need it whole.
  const bool all = limit == 0 || limit > bounds.max_items;
  AnswerPager pager({all ? bounds.max_items : limit, SIZE_MAX, bounds.max_pages, AnswerPager::Clock::duration::max()});
  each_page_item(
      *this, ctx, path, pager,
      [&](Json& v) {
        // Throwing from here ends the walk, and the items gathered so far are lost with it.
        if (!v.is_object()) throw errorf("Microsoft Graph: an item of {} is not an object", what);
        // What is kept adds up across pages: bounded like one answer.
        kept += json::count_values(v);
        if (kept > kJsonValues) {
          throw errorf("Microsoft Graph: the pages of {} hold more than {} values", what, kJsonValues);
        }
        held += json::held_bytes(v);
        if (held > kKeptHeld)
          throw errorf("Microsoft Graph: the pages of {} hold more than {} MB", what, kKeptHeld >> 20);
        // Asked after the bounds above, so an item the pager turns down has still been counted. A
        // false result stops the walk before further pages are read.
        if (!pager.keep()) return false;
        items.push_back(std::move(v));
        return true;
      },
      headers);
  // For a caller who wanted only some items, a cut is the normal end. For all items it means the
  // list is incomplete, and the item count tells which bound was met.
  if (all && pager.cut()) {
    if (pager.items() >= bounds.max_items) {
      throw errorf("Microsoft Graph: the pages of {} hold more than {} items", what, bounds.max_items);
    }
    throw errorf("Microsoft Graph: the pages of {} are more than {}", what, bounds.max_pages);
  }
  return items;
}

// answers[i] belongs to requests[i], in whatever order the service answers. A request that gets no
// answer keeps a default BatchResponse.
std::vector<BatchResponse> Client::batch(const Context& ctx, std::vector<BatchRequest> requests) const {
  std::vector<BatchResponse> answers(requests.size());
  std::map<std::string, std::size_t> pos;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The index replaces an id set by the caller, which keeps ids unique and lets pos lead an
    // answer back to its place.
    requests[i].id = std::to_string(i);
    pos[requests[i].id] = i;
    if (requests[i].body) requests[i].headers["Content-Type"] = "application/json";
  }
  std::vector<std::size_t> pending(requests.size());
  for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  std::size_t kept = 0;  // values of the answers kept, bounded like one answer
  std::size_t held = 0;  // and the memory they hold
  for (int pass = 1; !pending.empty(); ++pass) {
    std::vector<std::size_t> again;
    std::optional<std::chrono::milliseconds> wait;
    // Sends groups of four: ten pending requests go out as 4, 4 and 2. A later pass groups only
    // the ones still throttled.
    for (std::size_t start = 0; start < pending.size(); start += 4) {
      Json reqs = Json::array();
      for (std::size_t k = start; k < pending.size() && k < start + 4; ++k) {
        const BatchRequest& r = requests[pending[k]];
        Json item = {{"id", r.id}, {"method", r.method}, {"url", r.url}};
        if (r.body) item["body"] = *r.body;
        if (!r.headers.empty()) {
          Json h = Json::object();
          for (const auto& [hk, hv] : r.headers) h[hk] = hv;
          item["headers"] = h;
        }
        reqs.push_back(std::move(item));
      }
      Json body = {{"requests", std::move(reqs)}};
      Json out;
      call(ctx, "POST", "/$batch", &body, &out);
      const Json* responses = nullptr;
      if (out.is_object()) {
        for (auto it = out.begin(); it != out.end(); ++it) {
          if (iequals(it.key(), "responses") && it.value().is_array()) responses = &it.value();
        }
      }
      // Without a list of responses this group is not asked again, and its answers stay at their
      // defaults.
      if (responses == nullptr) continue;
      // Fields are matched in any letter case, and one of the wrong type is skipped, leaving its
      // default.
      for (const Json& item : *responses) {
        if (!item.is_object()) continue;
        BatchResponse r;
        for (auto it = item.begin(); it != item.end(); ++it) {
          const std::string& k = it.key();
          if (iequals(k, "id") && it.value().is_string())
            r.id = it.value().get<std::string>();
          else if (iequals(k, "status") && it.value().is_number_integer())
            r.status = it.value().get<int>();
          else if (iequals(k, "headers") && it.value().is_object()) {
            for (auto h = it.value().begin(); h != it.value().end(); ++h) {
              if (h.value().is_string()) r.headers[h.key()] = h.value().get<std::string>();
            }
          } else if (iequals(k, "body") && !it.value().is_null()) {
            r.body = std::make_shared<Json>(it.value());
          }
        }
        auto p = pos.find(r.id);
        // An answer whose id was not sent belongs to no request and is dropped.
        if (p == pos.end()) continue;
        // Other failures are kept as answers and not repeated. On the eighth pass a throttled
        // answer is kept as well, so the caller sees its status and the loop ends.
        if ((r.status == 429 || r.status == 503) && pass < 8) {
          again.push_back(p->second);
          auto ra = r.headers.find("Retry-After");
          auto w = retry_after(ra == r.headers.end() ? std::string_view() : std::string_view(ra->second), pass);
          if (!wait || w < *wait) wait = w;
          continue;
        }
        // Only answers that are kept count towards the bounds; a throttled one to be asked again
        // does not.
        if (r.body) {
          kept += json::count_values(*r.body);
          held += json::held_bytes(*r.body);
        }
        if (kept > kJsonValues)
          throw errorf("Microsoft Graph: the batch answers hold more than {} values", kJsonValues);
        if (held > kKeptHeld) throw errorf("Microsoft Graph: the batch answers hold more than {} MB", kKeptHeld >> 20);
        answers[p->second] = std::move(r);
      }
    }
    if (!again.empty()) {
      // wait has a value whenever again holds something, since both are filled in the same branch.
      refuse_long_wait(*wait);
      log_.debug("batch items throttled, retrying",
                 {{"count", static_cast<unsigned long>(again.size())}, {"wait", std::chrono::nanoseconds(*wait)}});
      sleep_(ctx, *wait);
    }
    // Only the throttled requests remain; with none left, the loop ends.
    pending = std::move(again);
  }
  return answers;
}

User Client::me(const Context& ctx) const {
  Json j = get(ctx, "/me?$select=id,displayName,mail,userPrincipalName");
  try {
    // Conversion errors get the path added, so that they can be told from a failed request, which
    // get throws outside this block.
    return json::from_json<User>(j);
  } catch (const Error& e) {
    throw wrapf(e, "Microsoft Graph: invalid answer for /me: {}", e);
  }
}

}  // namespace corvane::msgraph

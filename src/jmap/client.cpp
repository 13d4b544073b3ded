/*
 * Fetches and caches a JMAP session and sends batches of method calls under it. A caller takes a
 * Request from new_request, queues calls with add, posts them with send and reads the answers with
 * result. send goes through Client::call, which uses the cached session and starts a background
 * refresh when an answer reports another session state. The installed session and the accounts
 * callback are guarded by mu_; a shared session is not changed afterwards, so holders of an older
 * one can go on reading it. URL helpers check and resolve the session's addresses before it is
 * installed.
 */
#include "jmap/client.h"

#include <chrono>
#include <thread>

#include "base/base64.h"
#include "base/chunked_text.h"
#include "base/json.h"
#include "base/json_bounds.h"
#include "base/json_member.h"
#include "base/text.h"
#include "jmap/http_check.h"
#include "netutil/bounded_answer.h"

namespace corvane::jmap {

const Error ErrJMAPAuthFailed = Error::known("jmap: authentication failed", ErrorCode::unauthenticated);

namespace {

constexpr std::size_t kSessionLimit = 8u << 20;
constexpr std::size_t kApiErrorBodyLimit = 4096;

std::string str(const Json& o, const char* key) { return json::string_member(o, key); }
std::int64_t num(const Json& o, const char* key) { return json::int_member(o, key); }
bool boolean(const Json& o, const char* key) { return json::bool_member(o, key); }

// ---- URLs ------------------------------------------------------------------------

struct Url {
  std::string scheme;
  // Set when // was present, even with nothing behind it, so that str() can put it back. In the
  // same way the optional query and fragment tell "p?" from "p".
  bool has_authority = false;
  std::string authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string str() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (has_authority) out += "//" + authority;
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
  }
  std::string host() const {
    std::string a = authority;
    if (auto at = a.rfind('@'); at != std::string::npos) a = a.substr(at + 1);
    if (!a.empty() && a[0] == '[') {
      auto end = a.find(']');
      return to_lower(a.substr(0, end == std::string::npos ? a.size() : end + 1));
    }
    if (auto colon = a.rfind(':'); colon != std::string::npos) a = a.substr(0, colon);
    return to_lower(a);
  }
};

// Splits a URL reference (RFC 3986, appendix B); throws on bytes no URL holds.
Url parse_url(std::string_view s) {
  // Control characters, the space and DEL are refused. Braces pass, so the URL templates of a
  // session can be parsed before they are expanded.
  for (unsigned char c : s) {
    if (c < 0x21 || c == 0x7f) throw Error(fmt::format("parse {}: invalid character in URL", quote(s)));
  }
  Url u;
  std::string_view rest = s;
  // The fragment is cut off first because it may hold a question mark, and the query next because
  // its slashes and colons would mislead the search for scheme and authority.
  if (auto f = rest.find('#'); f != std::string_view::npos) {
    u.fragment = std::string(rest.substr(f + 1));
    rest = rest.substr(0, f);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto colon = rest.find(':');
  auto slash = rest.find('/');
  if (colon != std::string_view::npos && colon > 0 && (slash == std::string_view::npos || colon < slash)) {
    std::string_view scheme = rest.substr(0, colon);
    bool ok = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0;
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') ok = false;
    }
    if (!ok) throw Error(fmt::format("parse {}: first path segment in URL cannot contain colon", quote(s)));
    u.scheme = to_lower(scheme);
    rest = rest.substr(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    u.has_authority = true;
    rest = rest.substr(2);
    auto end = rest.find('/');
    u.authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // A port must be digits.
    std::string a = u.authority;
    if (auto at = a.rfind('@'); at != std::string::npos) a = a.substr(at + 1);
    auto close = a.rfind(']');
    auto pc = a.rfind(':');
    // A colon before the closing bracket belongs to an IPv6 address, so "[::1]" has no port to
    // check. An empty port, as in "h:", passes.
    if (pc != std::string::npos && (close == std::string::npos || pc > close)) {
      for (char c : a.substr(pc + 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          throw Error(fmt::format("parse {}: invalid port {} after host", quote(s), quote(a.substr(pc))));
        }
      }
    }
  }
  u.path = std::string(rest);
  return u;
}

// Moves segments from in to out, skips single dots and takes back the last segment for a double
// dot. For "/a/b/../c", out grows to "/a/b", the rest "/../c" becomes "/c" while out shrinks to
// "/a", and the result is "/a/c". At the root there is nothing to take back, so "/../x" gives
// "/x".
std::string remove_dot_segments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      auto pos = out.rfind('/');
      out.erase(pos == std::string::npos ? 0 : pos);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // A leading slash belongs to the segment that follows it, so the search for the next one
      // starts behind it.
      auto next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// Checks that a URL of the session stays on the session's host and never
// drops from https to http, so that credentials reach no other server.
void check_origin(const Url& session, const std::string& what, const std::string& value) {
  // An empty value passes, as a session need not offer each address. refresh_session tests apiUrl
  // for presence by itself.
  if (value.empty()) return;
  Url u;
  try {
    u = parse_url(value);
  } catch (const Error&) {
    throw Error(fmt::format("jmap: session {} {} refused: not a URL", what, quote(value)));
  }
  if (u.scheme != "http" && u.scheme != "https") {
    throw Error(fmt::format("jmap: session {} {} refused: unsupported scheme", what, quote(value)));
  }
  // Letter case, port and user info play no part in this comparison, as host() removes them.
  if (u.host() != session.host()) {
    throw Error(fmt::format("jmap: session {} {} refused: it is on another host than the session", what, quote(value)));
  }
  // The rule works in one direction: a session opened over http may name https addresses.
  if (session.scheme == "https" && u.scheme != "https") {
    throw Error(fmt::format("jmap: session {} {} refused: it is not https", what, quote(value)));
  }
}

// ---- HTTP ------------------------------------------------------------------------

// What a method answer holds once the text is read: its invocations.
Json invocations_of(Json j, std::string* session_state) {
  // Checks the shape of the whole answer up front, so that Request::result can read the name and
  // the call id of an invocation as strings without testing. The arguments in the middle may be of
  // any JSON kind.
  if (!j.is_object()) throw Error("answer is not a JSON object");
  auto it = j.find("methodResponses");
  if (it == j.end() || !it->is_array()) throw Error("answer has no methodResponses");
  for (const auto& r : *it) {
    if (!r.is_array()) throw Error("invocation is not an array");
    if (r.size() != 3) throw Error(fmt::format("jmap: invocation has {} elements", r.size()));
    if (!r[0].is_string() || !r[2].is_string()) throw Error("invocation name or id is not a string");
  }
  *session_state = str(j, "sessionState");
  // j belongs to this function, so the array can be moved out of it; copying a large answer would
  // hold it twice.
  return std::move(*it);
}

}  // namespace

// Applies the same limits on values and held data as parse_session. The session state goes to the
// caller through the pointer, which must not be null, and is written after all invocations have
// passed their checks.
Json read_answer(std::string_view body, std::string* session_state, const Context* stop) {
  return invocations_of(json::parse(body, {.max_values = kAnswerValues, .max_held = kAnswerHeld, .stop = stop}),
                        session_state);
}

// Takes the text over instead of viewing it, so the caller must not use its body afterwards.
Json read_answer(ChunkedText&& body, std::string* session_state, const Context* stop) {
  return invocations_of(
      json::parse(std::move(body), {.max_values = kAnswerValues, .max_held = kAnswerHeld, .stop = stop}),
      session_state);
}

// ---- session ----------------------------------------------------------------------

bool Session::has(std::string_view capability) const { return capabilities.count(std::string(capability)) > 0; }

// Reads the limits from the stored JSON text of the core capability. A missing capability,
// unreadable text or a count of zero or less leads to the defaults below, so the three counts
// returned for a missing or zero limit are still positive. max_size_upload gets no such default.
CoreCapability Session::core_limits() const {
  CoreCapability c;
  auto it = capabilities.find(kCore);
  if (it != capabilities.end()) {
    Json j;
    try {
      j = json::parse(it->second);
    } catch (const Error&) {
    }
    if (j.is_object()) {
      c.max_size_upload = num(j, "maxSizeUpload");
      c.max_calls_in_request = static_cast<int>(num(j, "maxCallsInRequest"));
      c.max_objects_in_get = static_cast<int>(num(j, "maxObjectsInGet"));
      c.max_objects_in_set = static_cast<int>(num(j, "maxObjectsInSet"));
    }
  }
  if (c.max_objects_in_get <= 0) c.max_objects_in_get = 256;
  if (c.max_calls_in_request <= 0) c.max_calls_in_request = 16;
  if (c.max_objects_in_set <= 0) c.max_objects_in_set = 256;
  return c;
}

// Passes over members of the wrong kind; it throws when the text does not parse or is not an
// object. Capabilities are kept as JSON text, so members unknown here survive, and core_limits
// parses the one it needs later. Whether apiUrl is present is left to refresh_session.
Session parse_session(std::string_view body) {
  Json j = json::parse(body, {.max_values = kAnswerValues, .max_held = kAnswerHeld});
  if (!j.is_object()) throw Error("session is not a JSON object");
  Session s;
  if (auto it = j.find("capabilities"); it != j.end() && it->is_object()) {
    for (auto& [k, v] : it->items()) s.capabilities[k] = v.dump();
  }
  if (auto it = j.find("accounts"); it != j.end() && it->is_object()) {
    for (auto& [id, v] : it->items()) {
      if (!v.is_object()) continue;
      Account a;
      a.name = str(v, "name");
      a.is_personal = boolean(v, "isPersonal");
      a.is_read_only = boolean(v, "isReadOnly");
      if (auto c = v.find("accountCapabilities"); c != v.end() && c->is_object()) {
        for (auto& [k, cv] : c->items()) a.account_capabilities[k] = cv.dump();
      }
      s.accounts[id] = std::move(a);
    }
  }
  if (auto it = j.find("primaryAccounts"); it != j.end() && it->is_object()) {
    for (auto& [k, v] : it->items()) {
      if (v.is_string()) s.primary_accounts[k] = v.get<std::string>();
    }
  }
  s.username = str(j, "username");
  s.api_url = str(j, "apiUrl");
  s.download_url = str(j, "downloadUrl");
  s.upload_url = str(j, "uploadUrl");
  s.event_source_url = str(j, "eventSourceUrl");
  s.state = str(j, "state");
  return s;
}

// Reports added, removed or renamed accounts, a changed read-only flag and a changed set of
// capability URIs. Differences in is_personal or inside a capability's value do not count. As the
// sizes are equal by then, looking up the old keys in the new map also finds a key that was
// exchanged.
bool accounts_differ(const Session& a, const Session& b) {
  if (a.accounts.size() != b.accounts.size()) return true;
  for (const auto& [id, old] : a.accounts) {
    auto it = b.accounts.find(id);
    if (it == b.accounts.end()) return true;
    const Account& now = it->second;
    if (now.name != old.name || now.is_read_only != old.is_read_only) return true;
    if (now.account_capabilities.size() != old.account_capabilities.size()) return true;
    for (const auto& [uri, _] : old.account_capabilities) {
      if (!now.account_capabilities.count(uri)) return true;
    }
  }
  return false;
}

std::string normalize_session_url(std::string_view address) {
  std::string s = trim(address);
  if (s.empty()) throw Error("jmap: server URL is empty");
  if (s.find("://") == std::string::npos) s = "https://" + s;
  Url u;
  try {
    u = parse_url(s);
  } catch (const Error& e) {
    throw wrapf(e, "jmap: invalid server URL: {}", e);
  }
  if (u.scheme != "https" && u.scheme != "http") {
    throw Error(fmt::format("jmap: unsupported URL scheme {}", quote(u.scheme)));
  }
  if (u.path.empty() || u.path == "/") u.path = "/.well-known/jmap";
  return u.str();
}

std::string resolve_reference(const std::string& base_text, const std::string& ref_text) {
  Url ref = parse_url(ref_text);
  if (!ref.scheme.empty()) return ref_text;
  Url base = parse_url(base_text);
  Url t;
  t.scheme = base.scheme;
  if (ref.has_authority) {
    t.has_authority = true;
    t.authority = ref.authority;
    t.path = remove_dot_segments(ref.path);
    t.query = ref.query;
  } else {
    t.has_authority = base.has_authority;
    t.authority = base.authority;
    if (ref.path.empty()) {
      t.path = base.path;
      t.query = ref.query ? ref.query : base.query;
    } else {
      if (ref.path[0] == '/') {
        t.path = remove_dot_segments(ref.path);
      } else {
        std::string merged;
        if (base.has_authority && base.path.empty()) {
          merged = "/" + ref.path;
        } else {
          // The part of the base path behind its last slash is replaced by the reference, so
          // "/a/b" and "c" merge to "/a/c".
          auto slash = base.path.rfind('/');
          merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
        }
        t.path = remove_dot_segments(merged);
      }
      t.query = ref.query;
    }
  }
  t.fragment = ref.fragment;
  return t.str();
}

// ---- errors of calls ----------------------------------------------------------------

std::string method_error_text(const std::string& method, const std::string& type, const std::string& description) {
  if (description.empty()) return fmt::format("jmap {}: {}", method, type);
  return fmt::format("jmap {}: {} ({})", method, type, description);
}

// Joins the parts that are present, as in "invalidProperties: bad value [name, role]".
std::string SetError::text() const {
  std::string out = type;
  if (!description.empty()) out += ": " + description;
  if (!properties.empty()) out += " [" + join(properties, ", ") + "]";
  return out;
}

namespace {
SetError parse_set_error(const Json& j) {
  // An entry that is not an object yields an error with an empty type, so the refusal still has
  // its place in the map.
  SetError e;
  if (!j.is_object()) return e;
  e.type = str(j, "type");
  e.description = str(j, "description");
  if (auto it = j.find("properties"); it != j.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (p.is_string()) e.properties.push_back(p.get<std::string>());
    }
  }
  return e;
}

std::map<std::string, SetError> parse_set_errors(const Json& args, const char* key) {
  std::map<std::string, SetError> out;
  if (auto it = args.find(key); it != args.end() && it->is_object()) {
    for (auto& [k, v] : it->items()) out[k] = parse_set_error(v);
  }
  return out;
}
}  // namespace

// Created and updated records are kept as JSON text, so a null entry is stored as the text null
// and its key still shows that the record was accepted. created_id parses its entry when asked.
SetResponse parse_set_response(const Json& args) {
  SetResponse r;
  if (!args.is_object()) return r;
  r.old_state = str(args, "oldState");
  r.new_state = str(args, "newState");
  if (auto it = args.find("created"); it != args.end() && it->is_object()) {
    for (auto& [k, v] : it->items()) r.created[k] = v.dump();
  }
  if (auto it = args.find("updated"); it != args.end() && it->is_object()) {
    for (auto& [k, v] : it->items()) r.updated[k] = v.dump();
  }
  if (auto it = args.find("destroyed"); it != args.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) r.destroyed.push_back(v.get<std::string>());
    }
  }
  r.not_created = parse_set_errors(args, "notCreated");
  r.not_updated = parse_set_errors(args, "notUpdated");
  r.not_destroyed = parse_set_errors(args, "notDestroyed");
  return r;
}

// method and error are copied here, not moved: the order in which arguments are evaluated is
// unspecified, so a move could empty them before set_refusal has read them.
SetRefused::SetRefused(std::string method, std::string op, std::string id, SetError error)
    : SetRefused(set_refusal(method, error.type, error.properties), method, std::move(op), std::move(id), error) {}

SetRefused::SetRefused(Refusal r, std::string method, std::string op, std::string id, SetError error)
    : Error(std::move(r.text), r.code),
      method_(std::move(method)),
      op_(std::move(op)),
      id_(std::move(id)),
      error_(std::move(error)) {}

std::string SetRefused::detail() const { return fmt::format("{} {}: {}", op_, id_, error_.text()); }

// Logs the refusal and returns it, so that throwing stays with the caller. The log gets detail()
// with the record's id and the server's own words, while the exception's text comes from
// set_refusal.
SetRefused refused(const Logger& log, std::string method, std::string op, std::string id, SetError error) {
  SetRefused r(std::move(method), std::move(op), std::move(id), std::move(error));
  log.info("the server refused a record", {{"method", r.method()}, {"err", r.detail()}});
  return r;
}

// Throws for the first refusal found: create before update before destroy, and the smallest key
// within one of them. Others are not reported, so a caller that accepts partial success has to
// read the maps itself.
void SetResponse::check(const std::string& method, const Logger& log) const {
  for (const auto& [op, errors] :
       {std::pair<const char*, const std::map<std::string, SetError>*>{"create", &not_created},
        {"update", &not_updated},
        {"destroy", &not_destroyed}}) {
    if (!errors->empty()) throw refused(log, method, op, errors->begin()->first, errors->begin()->second);
  }
}

// Maps the caller's creation id to the id the server gave the record. The result is empty when the
// record was not created or its entry holds no id.
std::string SetResponse::created_id(const std::string& creation_id) const {
  auto it = created.find(creation_id);
  if (it == created.end()) return {};
  try {
    Json j = json::parse(it->second);
    return j.is_object() ? str(j, "id") : std::string();
  } catch (const Error&) {
    return {};
  }
}

// Builds a back reference, which lets a call take an argument from the result of an earlier call
// in the same request. call_id is what Request::add returned, method must be the name of that
// call, and path selects the part of its result.
Json ref(const std::string& call_id, const std::string& method, const std::string& path) {
  Json j = Json::object();
  j["resultOf"] = call_id;
  j["name"] = method;
  j["path"] = path;
  return j;
}

// ---- client ------------------------------------------------------------------------

ClientPtr Client::make(netutil::HttpClient http, const std::string& session_url, Credentials creds,
                       std::optional<Logger> log) {
  // Normalized first, so an unusable address throws before a client exists. The client is then
  // made by make_shared, because spawn relies on shared_from_this.
  std::string url = normalize_session_url(session_url);
  Logger l = log ? *log : default_logger();
  return std::make_shared<Client>(Private{}, std::move(http), std::move(url), std::move(creds),
                                  l.with({{"component", "jmap"}}));
}

Client::Client(Private, netutil::HttpClient http, std::string session_url, Credentials creds, Logger log)
    : http_(std::move(http)), session_url_(std::move(session_url)), creds_(std::move(creds)), log_(std::move(log)) {
  if (!http_) http_ = netutil::TLSOptions{}.http_client(std::chrono::seconds(60));
  // Background work runs under this context instead of a caller's, so it is not cut short when the
  // call that started it ends.
  life_ = Context().child();
}

Client::~Client() { life_.cancel(); }

// life_ is cancelled before the wait, as a session refresh still running under it would otherwise
// hold up wait() until its request ended by itself.
void Client::close() {
  tasks_.stop();
  life_.cancel();
  tasks_.wait();
}

void Client::spawn(std::function<void()> fn) {
  // The task holds the client, so the client outlives it; close() waits for it.
  tasks_.spawn([self = shared_from_this(), fn = std::move(fn)] { fn(); });
}

// A bearer token takes precedence; user name and password are sent when the token is empty.
void Client::apply(netutil::HttpRequest& req) const {
  if (!creds_.bearer_token.empty()) {
    req.headers.set("Authorization", "Bearer " + creds_.bearer_token);
    return;
  }
  std::string plain = creds_.username + ":" + creds_.password;
  req.headers.set("Authorization", "Basic " + base64_encode(plain));
}

void Client::on_accounts_changed(std::function<void()> callback) {
  std::unique_lock lock(mu_);
  on_accounts_ = std::move(callback);
}

// The shared lock covers the look at the cache, not the fetch. Several threads that find no
// session may therefore fetch at the same time, and refresh_session settles which result stays.
SessionPtr Client::session(const Context& ctx) {
  {
    std::shared_lock lock(mu_);
    if (session_) return session_;
  }
  return refresh_session(ctx);
}

// Installs the session after its addresses have been resolved and checked, so a refresh that fails
// leaves the former session in use.
SessionPtr Client::refresh_session(const Context& ctx) {
  // Numbered before the request goes out, so the order of starts counts, not that of the answers.
  // If refresh 1 is slower than refresh 2, it finds session_seq_ at 2 and returns the session of
  // refresh 2.
  const std::uint64_t seq = ++fetch_seq_;
  netutil::HttpRequest req;
  req.url = session_url_;
  req.headers.set("Accept", "application/json");
  apply(req);
  netutil::BoundedAnswer resp;
  try {
    netutil::send_bounded(http_, ctx, std::move(req), kSessionLimit, kApiErrorBodyLimit, resp);
  } catch (const Error& e) {
    throw wrapf(e, "jmap: fetch session: {}", e);
  }
  check_http(resp.head.status, resp.error_text, "open the session", log_);
  Session s;
  try {
    s = parse_session(resp.truncated ? std::string() : resp.text.take_string());
    if (resp.truncated) throw Error("unexpected end of JSON input");
  } catch (const Error& e) {
    throw wrapf(e, "jmap: decode session: {}", e);
  }
  if (s.api_url.empty()) throw Error("jmap: session has no apiUrl");
  // Relative addresses are completed before the origin checks, which demand a scheme and a host.
  // One that does not parse stays as it is here and is refused by check_origin below.
  for (std::string* u : {&s.api_url, &s.download_url, &s.upload_url, &s.event_source_url}) {
    if (u->empty()) continue;
    try {
      Url parsed = parse_url(*u);
      if (parsed.scheme.empty()) *u = resolve_reference(session_url_, *u);
    } catch (const Error&) {
    }
  }
  const Url base = parse_url(session_url_);
  check_origin(base, "apiUrl", s.api_url);
  check_origin(base, "downloadUrl", s.download_url);
  check_origin(base, "uploadUrl", s.upload_url);
  check_origin(base, "eventSourceUrl", s.event_source_url);

  auto fresh = std::make_shared<const Session>(std::move(s));
  SessionPtr old;
  std::function<void()> cb;
  {
    std::unique_lock lock(mu_);
    // A refresh that started before the installed one must not replace it.
    if (seq < session_seq_) return session_;
    old = session_;
    cb = on_accounts_;
    session_ = fresh;
    session_seq_ = seq;
  }
  // Runs as a background task after the lock is released, so the callback can use the client
  // without meeting a held mu_. The first session has no predecessor and triggers no callback.
  if (cb && old && accounts_differ(*old, *fresh)) spawn(cb);
  return fresh;
}

// Gives the account the server names as primary for a capability. An absent or empty entry throws,
// so callers need not test the result.
std::string Client::account_id(const Context& ctx, const std::string& capability) {
  auto s = session(ctx);
  auto it = s->primary_accounts.find(capability);
  if (it == s->primary_accounts.end() || it->second.empty()) {
    throw Error(fmt::format("jmap: server has no primary account for {}", capability));
  }
  return it->second;
}

// The 100 applies when no session can be had at all. A session that states no limit gives 256
// through core_limits.
int Client::session_limit(const Context& ctx) {
  try {
    return session(ctx)->core_limits().max_objects_in_set;
  } catch (const Error&) {
    return 100;
  }
}

int Client::session_get_limit(const Context& ctx) {
  try {
    return session(ctx)->core_limits().max_objects_in_get;
  } catch (const Error&) {
    return 256;
  }
}

// Picks by capability, so an account shared without mail does not appear. When the session names
// no primary mail account, primary stays empty and filters out no account with an ordinary id.
std::map<std::string, Account> Client::shared_mail_accounts(const Context& ctx) {
  auto s = session(ctx);
  std::string primary;
  if (auto it = s->primary_accounts.find(kMail); it != s->primary_accounts.end()) primary = it->second;
  std::map<std::string, Account> out;
  for (const auto& [id, acc] : s->accounts) {
    if (id != primary && acc.account_capabilities.count(kMail)) out[id] = acc;
  }
  return out;
}

// ---- method calls ---------------------------------------------------------------------

Request Client::new_request(std::vector<std::string> capabilities) {
  // Callers may name just the capabilities of their own methods; the core one is put in front when
  // it does not lead the list already.
  if (capabilities.empty() || capabilities.front() != kCore) capabilities.insert(capabilities.begin(), kCore);
  return Request(this, std::move(capabilities));
}

Request::Request(Client* client, std::vector<std::string> using_)
    : client_(client), using_(std::move(using_)), invocations_(std::make_shared<Json>(Json::array())) {}

// Queues a call and returns its id, which counts up as c0, c1 and so on and is therefore unique
// within this request. Both ref() and result() expect this id.
std::string Request::add(const std::string& method, Json args) {
  std::string id = "c" + std::to_string(calls_.size());
  calls_.emplace_back(method, id);
  Json inv = Json::array();
  inv.push_back(method);
  inv.push_back(std::move(args));
  inv.push_back(id);
  invocations_->push_back(std::move(inv));
  return id;
}

size_t Request::size() const { return calls_.size(); }

void Request::send(const Context& ctx) {
  // Old answers are dropped before the call, so they do not sit in memory beside the new ones, and
  // a send that throws leaves none behind to be mistaken for its own.
  responses_.reset();
  responses_ = std::make_shared<Json>(client_->call(ctx, using_, *invocations_));
}

// Looks for the first answer with the given id. A refused call throws MethodError, and an id
// without an answer throws Error, which is also what happens before send. A null out tests for
// refusal and leaves the arguments for a later read. Though const, the method changes the held
// answers when it hands one over.
void Request::result(const std::string& call_id, Json* out) const {
  if (responses_) {
    for (auto& r : *responses_) {
      if (r[2].get<std::string>() != call_id) continue;
      const std::string name = r[0].get<std::string>();
      if (name == "error") {
        std::string method;
        // The server answers a refused call under the name "error", so the method's own name is
        // looked up among the queued calls.
        for (const auto& [m, id] : calls_) {
          if (id == call_id) method = m;
        }
        const Json& a = r[1];
        std::string type = a.is_object() ? str(a, "type") : "";
        std::string desc = a.is_object() ? str(a, "description") : "";
        // Some servers name the refused arguments instead of describing them.
        if (desc.empty() && a.is_object() && a.contains("arguments") && a["arguments"].is_array()) {
          std::vector<std::string> names;
          for (const auto& n : a["arguments"]) {
            if (n.is_string()) names.push_back(n.get<std::string>());
          }
          desc = join(names, ", ");
        }
        MethodError err(method, type, desc);
        client_->log_.info("the server refused a method", {{"err", err.detail()}});
        throw err;
      }
      if (out) {
        // Handed over, not copied: an answer may hold a hundred megabytes.
        if (r[1].is_discarded()) throw errorf("jmap: the answer of call {} was read before", call_id);
        *out = std::move(r[1]);
        // A moved-from value could look like a null the server really sent. The discarded mark is
        // what lets a second read be told apart and refused.
        r[1] = Json(Json::value_t::discarded);
      }
      return;
    }
  }
  throw Error(fmt::format("jmap: no response for call {}", call_id));
}

// Posts the invocations and returns the checked array of answers, still including the ones named
// "error", which are left to Request::result. Transport failures, an error status, an oversized
// answer and undecodable text are each reported with a text of their own.
Json Client::call(const Context& ctx, const std::vector<std::string>& using_, const Json& invocations) {
  auto s = session(ctx);
  Json body = Json::object();
  body["using"] = using_;
  body["methodCalls"] = invocations;
  netutil::HttpRequest req;
  req.method = "POST";
  req.url = s->api_url;
  req.body = json::dump(body);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "application/json");
  apply(req);
  auto start = std::chrono::steady_clock::now();
  // Handed to send_bounded by reference, so that resp.answered can still be read after a throw.
  netutil::BoundedAnswer resp;
  try {
    netutil::send_bounded(http_, ctx, std::move(req), kAnswerBytes, kApiErrorBodyLimit, resp);
  } catch (const Error& e) {
    // Errors without a network kind keep their own text. For the others the message is worded
    // after the first method, which stands for the whole batch.
    if (net_kind(e) == NetKind::none) throw wrapf(e, "jmap: request: {}", e);
    // The user learns which action failed and whether the server was there;
    // the log keeps how.
    const std::string first = invocations.empty() ? std::string() : invocations[0][0].get<std::string>();
    log_.warn("request failed", {{"method", first}, {"err", e}});
    if (resp.answered) throw Error::wrap(fmt::format("the server broke off its answer to {}", method_action(first)), e);
    // A connection the server took and then ended unanswered: it was there.
    const NetKind kind = net_kind(e);
    if (kind == NetKind::unexpected_eof || kind == NetKind::reset || kind == NetKind::closed ||
        kind == NetKind::broken_pipe) {
      throw Error::wrap(
          fmt::format("the server closed the connection without answering the request to {}", method_action(first)), e,
          ErrorCode::connection_closed);
    }
    throw Error::wrap(fmt::format("the server could not be reached to {}", method_action(first)), e);
  }
  {
    const std::string first = invocations.empty() ? std::string() : invocations[0][0].get<std::string>();
    check_http(resp.head.status, resp.error_text, method_action(first), log_);
  }
  // Tested before decoding, so the user reads about the size and not about broken JSON.
  if (resp.truncated) throw errorf("jmap: decode response: the answer exceeds {} MB", kAnswerBytes >> 20);
  Json responses;
  std::string state;
  try {
    responses = read_answer(std::move(resp.text), &state, &ctx);
  } catch (const Error& e) {
    throw wrapf(e, "jmap: decode response: {}", e);
  }
  // The list of names is put together just for this log entry, so it is skipped when debug logging
  // is off. The duration covers decoding as well as the transfer.
  if (log_.enabled(LogLevel::debug)) {
    std::vector<std::string> names;
    for (const auto& inv : invocations) names.push_back(inv[0].get<std::string>());
    log_.debug("request",
               {{"methods", "[" + join(names, " ") + "]"}, {"duration", std::chrono::steady_clock::now() - start}});
  }
  // Compares with the session this call was made under. The refresh runs in the background, so the
  // answer is not held up. The plain pointer stays valid because spawn keeps the client alive for
  // the task, and life_ is used because ctx belongs to the caller.
  if (!state.empty() && state != s->state) {
    spawn([self = this] {
      try {
        self->refresh_session(self->life_);
      } catch (const Error& e) {
        // Once life_ is done the failure is a result of closing the client and not worth a
        // warning.
        if (!self->life_.done()) self->log_.warn("session refresh failed", {{"err", e}});
      }
    });
  }
  return responses;
}

}  // namespace corvane::jmap

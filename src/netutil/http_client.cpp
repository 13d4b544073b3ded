/*
 * Runs HTTP requests over curl, each hop on an easy handle inside a multi handle of its own. send
 * takes such a pair from the pool by origin, sets its options anew and drives it in a loop that
 * watches cancellation and deadlines, while curl's callbacks fill a Transfer. A clean finish
 * returns the pair to the pool with its connection; a failure destroys it. Redirects are followed
 * here and not by curl, each hop with a fresh Transfer. Exceptions from the caller's callbacks are
 * parked in the Transfer and rethrown by send, so that they do not cross curl's C code.
 */
#include "netutil/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/file.h"
#include "base/text.h"
#include "netutil/curl_library.h"
#include "netutil/tls_internal.h"

namespace corvane::netutil {

// Statuses without a case of their own become internal, so a 404 comes out the same as a 500; a
// caller that must tell them apart has to look at the status.
ErrorCode error_code_for_status(int status) {
  switch (status) {
    case 401: return ErrorCode::unauthenticated;
    case 403: return ErrorCode::permission_denied;  // signed in, the password is fine
    case 409:
    case 412: return ErrorCode::conflict;
    case 413: return ErrorCode::too_large;
    case 507: return ErrorCode::insufficient_storage;
    default: return ErrorCode::internal;
  }
}

// ---- headers ----------------------------------------------------------------

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Leaves a single field of that name, whatever the case of the old ones, and puts it at the end of
// the list. The name is moved only after remove has read it.
void HttpHeaders::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

// The first match wins. A missing field and one with an empty value both give an empty string; has
// tells them apart.
std::string HttpHeaders::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return v;
  }
  return {};
}

std::vector<std::string> HttpHeaders::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

bool HttpHeaders::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return iequals(f.first, name); });
}

// Takes the value only when it is digits to the end after trimming: "120" gives 120, while "12,
// 12", "-1", a missing field or a number beyond 64 bits gives nothing, and the length then counts
// as unknown.
std::optional<std::uint64_t> announced_length(const HttpHeaders& headers) {
  const std::string text = headers.get("Content-Length");
  const std::string_view digits = trim_view(text);
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return length;
}

// ---- the pool -----------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kConnectTimeout = seconds(15);
constexpr auto kHandshakeTimeout = seconds(15);
constexpr auto kHeaderTimeout = seconds(60);
constexpr auto kKeepAlive = seconds(30);
// Used on both sides: take drops entries idle for this long, and curl is told not to reuse a
// connection idle for longer.
constexpr auto kIdleClose = seconds(90);
// Counted by origin, so the same host on another port or scheme has its own eight.
constexpr size_t kIdlePerHost = 8;
constexpr int kMaxRedirects = 10;

// curl's global set-up comes before its other calls; the local static runs it a single time even
// when several threads make their first client at once.
void global_init() {
  static const bool done = [] {
    curl_library().global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct Transfer;

}  // namespace

// One curl easy handle in a multi handle of its own, so that the connection it
// keeps belongs to this pool alone and a transfer can be woken at once.
struct PoolEntry {
  // A plain back pointer: an entry is owned by the pool's idle list or by a running send, whose
  // client holds the pool.
  HttpClient::Pool* pool = nullptr;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;  // scheme://host:port of the connection it may hold
  Clock::time_point idle_since;
  // Points into send's stack frame, so it is valid just while that hop runs; give_back clears it.
  Transfer* current = nullptr;  // the transfer using it, for the TLS callbacks

  PoolEntry() = default;
  PoolEntry(const PoolEntry&) = delete;
  PoolEntry& operator=(const PoolEntry&) = delete;
  ~PoolEntry() {
    // Either handle may be null here, when take could not create both and threw.
    if (easy != nullptr) curl_library().easy_cleanup(easy);
    if (multi != nullptr) curl_library().multi_cleanup(multi);
  }
};

// What curl's share object needs to be used from several threads: one lock
// per kind of shared data.
struct ShareLocks {
  // Indexed by curl's own kind of data, so a thread looking up a name does not wait for one that
  // stores a TLS session.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* arg) {
    static_cast<ShareLocks*>(arg)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* arg) { static_cast<ShareLocks*>(arg)->locks[data].unlock(); }
};

struct HttpClient::Pool {
  TLSConfig tls;
  std::mutex mu;  // guards idle
  std::vector<std::unique_ptr<PoolEntry>> idle;
  // TLS sessions and resolved names, shared by every transfer of this pool
  // (never between pools, so never between accounts).
  ShareLocks share_locks;
  CURLSH* share = nullptr;

  Pool() {
    share = curl_library().share_init();
    // Without a share object requests still work, as send checks for null; they just do not share
    // names and sessions.
    if (share != nullptr) {
      curl_library().share_setopt(share, CURLSHOPT_LOCKFUNC, &ShareLocks::lock);
      curl_library().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ShareLocks::unlock);
      curl_library().share_setopt(share, CURLSHOPT_USERDATA, &share_locks);
      curl_library().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_library().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    idle.clear();  // every handle leaves the share before it goes
    // share_locks is still alive at this point, since members are destroyed after this body, and
    // curl may take the locks while it cleans up.
    if (share != nullptr) curl_library().share_cleanup(share);
  }

  // An entry for the origin: one that may hold a live connection to it, else a fresh one.
  std::unique_ptr<PoolEntry> take(const std::string& origin) {
    // Filled under the lock and emptied after it: closing connections takes time and would hold up
    // other threads in take and give_back.
    std::vector<std::unique_ptr<PoolEntry>> expired;
    std::unique_ptr<PoolEntry> found;
    {
      std::lock_guard lock(mu);
      auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - (*it)->idle_since >= kIdleClose) {
          expired.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      // The most recently used one first: its connection is the freshest.
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->origin == origin) {
          found = std::move(*it);
          // The base of a reverse iterator lies one past its element, hence the step: with three
          // entries and the last one matching, base() is position 3 and next(it).base() is
          // position 2, the slot just emptied by the move.
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    expired.clear();  // closes their connections outside the lock
    if (found) return found;
    auto e = std::make_unique<PoolEntry>();
    e->pool = this;
    e->multi = curl_library().multi_init();
    e->easy = curl_library().easy_init();
    if (e->multi == nullptr || e->easy == nullptr) throw Error("http: cannot create a transfer");
    // One connection for each multi handle, to match the single origin that give_back records for
    // an entry.
    curl_library().multi_setopt(e->multi, CURLMOPT_MAXCONNECTS, 1L);
    return e;
  }

  // Entries are added at the back, so idle runs from the longest unused to the latest. The reverse
  // search in take and the eviction here both rest on that order.
  void give_back(std::unique_ptr<PoolEntry> e, std::string origin) {
    e->origin = std::move(origin);
    e->idle_since = Clock::now();
    e->current = nullptr;
    // Declared before the lock, so it is destroyed after the unlock and the evicted connection
    // closes without holding mu.
    std::unique_ptr<PoolEntry> dropped;
    std::lock_guard lock(mu);
    size_t same = 0;
    for (const auto& x : idle) same += x->origin == e->origin ? 1 : 0;
    if (same >= kIdlePerHost) {
      // The first one found is the one idle longest: with eight kept for this origin, a ninth
      // pushes it out.
      auto it = std::find_if(idle.begin(), idle.end(), [&](const auto& x) { return x->origin == e->origin; });
      dropped = std::move(*it);
      idle.erase(it);
    }
    idle.push_back(std::move(e));
  }
};

HttpClient make_http_client(TLSConfig tls, std::chrono::milliseconds timeout) {
  global_init();
  HttpClient c;
  c.pool_ = std::make_shared<HttpClient::Pool>();
  // Set before the client is handed out; the TLS callbacks read it without taking mu, so it must
  // not change once transfers run.
  c.pool_->tls = std::move(tls);
  c.timeout_ = timeout;
  return c;
}

// The copy holds the same pool, so both clients share connections, names and TLS sessions while
// their time-outs differ.
HttpClient HttpClient::with_timeout(std::chrono::milliseconds timeout) const {
  HttpClient c = *this;
  c.timeout_ = timeout;
  return c;
}

HttpClient HttpClient::with_resolve(std::vector<std::string> entries) const {
  HttpClient c = *this;
  c.resolve_ = std::move(entries);
  return c;
}

// ---- one transfer -------------------------------------------------------------

namespace {

// The state of one hop, passed to curl's callbacks by pointer. A redirect starts a new one, so a
// string body is read from its start again and nothing of the earlier head remains.
struct Transfer {
  const HttpRequest* req = nullptr;
  std::string method;
  const std::string* body = nullptr;  // string body to send (null: none or reader)
  size_t body_pos = 0;
  std::int64_t reader_sent = 0;
  // The wait for the response headers is timed from this, so a hop that sends no body has to set
  // it too.
  bool body_done = false;  // the whole request has been handed to curl

  HttpResponse resp;
  bool got_status = false;
  bool head_complete = false;
  bool follow = false;      // a redirect this client follows: its body is dropped
  bool may_follow = false;  // redirects allowed for this hop
  std::optional<std::string> pin_error;
  std::exception_ptr callback_error;
};

// Called by curl for each header line, which is a status line, the blank end, a fold or a field,
// tested in that order. Returning anything but len makes curl end the transfer, which is how an
// exception stops it.
size_t on_header(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.substr(0, 5) == "HTTP/") {
      // A status line begins a response (interim 1xx ones are replaced).
      t->resp.headers = HttpHeaders();
      t->resp.reason.clear();
      // For "HTTP/1.1 404 Not Found" rest is "404 Not Found": three characters of status, then the
      // reason from the fifth on. "HTTP/2 200" has none, and reason stays empty.
      auto sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      t->resp.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
      if (rest.size() > 4) t->resp.reason = trim(rest.substr(4));
      t->got_status = true;
      return len;
    }
    if (line.empty()) {
      // A 100 or 103 block ends here without on_response being called; the next status line clears
      // its headers.
      if (!t->got_status || t->resp.status < 200) return len;  // end of an interim response
      t->head_complete = true;
      int s = t->resp.status;
      bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
      // Decided before the body comes, as on_write drops the body of a followed hop and
      // on_response must not see its head. A 307 or 308 asks for the same body again, which a
      // reader cannot give once its bytes are consumed, so such a redirect is not followed.
      t->follow = t->may_follow && redirect && t->resp.headers.has("Location") &&
                  !((s == 307 || s == 308) && t->req->body_reader);
      if (!t->follow && t->req->on_response) t->req->on_response(t->resp);
      return len;
    }
    if (line.front() == ' ' || line.front() == '\t') {  // obsolete folding
      if (!t->resp.headers.fields().empty()) {
        // The fields are copied, the last one is extended, and the whole list is rebuilt. The fold
        // is joined with one space: "a" followed by a line "  b" becomes "a b".
        auto fields = t->resp.headers.fields();
        fields.back().second += " " + trim(line);
        HttpHeaders h;
        for (auto& [k, v] : fields) h.add(k, v);
        t->resp.headers = std::move(h);
      }
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->resp.headers.add(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return len;
  } catch (...) {
    t->callback_error = std::current_exception();
    return 0;
  }
}

// With on_body set the caller gets the chunks and resp.body stays empty. The body of a followed
// redirect is read off and dropped instead of aborted, so the connection can be kept for another
// request.
size_t on_write(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  if (t->follow) return len;
  try {
    if (t->req->on_body) {
      t->req->on_body(std::string_view(data, len));
    } else {
      t->resp.body.append(data, len);
    }
  } catch (...) {
    t->callback_error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// Returning 0 tells curl that the body is over. A string body sets body_done along with its last
// byte, so the header wait does not depend on one more call that returns 0.
size_t on_read(char* buf, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t cap = size * n;
  if (t->body != nullptr) {
    size_t take = std::min(cap, t->body->size() - t->body_pos);
    std::memcpy(buf, t->body->data() + t->body_pos, take);
    t->body_pos += take;
    if (t->body_pos == t->body->size()) t->body_done = true;
    return take;
  }
  try {
    size_t got = t->req->body_reader(buf, cap);
    t->reader_sent += static_cast<std::int64_t>(got);
    // A reader of known size is done at its last byte, one of unknown size (body_size below zero)
    // at its first empty read.
    if (got == 0 || (t->req->body_size >= 0 && t->reader_sent >= t->req->body_size)) t->body_done = true;
    return got;
  } catch (...) {
    t->callback_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// curl rewinds the body when it has to send it again, as after a kept connection turned out dead.
// A string can go back, and body_done is worked out anew; a reader cannot, and curl then fails
// with CURLE_SEND_FAIL_REWIND, which transfer_error reports as a lost upload.
int on_seek(void* arg, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(arg);
  if (t->body == nullptr || origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->body->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->body_pos = static_cast<size_t>(offset);
  t->body_done = t->body_pos == t->body->size();
  return CURL_SEEKFUNC_OK;
}

// Stands in for OpenSSL's own chain check: 1 accepts, 0 refuses. The reason is left in the running
// Transfer, because curl would report a general TLS failure; send prefers pin_error to curl's
// result.
int pin_verify(X509_STORE_CTX* store, void* arg) {
  auto* e = static_cast<PoolEntry*>(arg);
  auto bad = pin_mismatch(X509_STORE_CTX_get0_cert(store), e->pool->tls.pin());
  if (!bad) return 1;
  if (e->current != nullptr) e->current->pin_error = *bad;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// curl calls this for a new TLS context after applying its own options, so what is set here has
// the last word.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* arg) {
  auto* e = static_cast<PoolEntry*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const TLSConfig& tls = e->pool->tls;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& der : tls.extra_roots_der()) {
    // d2i_X509 moves the pointer it is given, hence the separate p. A root that does not parse is
    // skipped. The store takes its own reference, so the one held here is freed.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  if (!tls.pin().empty()) {
    // curl's own checks are off; the leaf's fingerprint decides alone.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, pin_verify, e);
  }
  return CURLE_OK;
}

struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string origin;
};

// Gives the lower-case host and the origin under which the pool files connections. The default
// port is filled in: https to Example.COM without a port gets 443 in its origin and so matches the
// same address with the port spelled out. Throws for other schemes than http and https and for a
// missing host.
ParsedUrl parse_url(const std::string& url) {
  CURLU* u = curl_library().url();
  CURLUcode rc = curl_library().url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_library().url_cleanup(u);
    throw errorf("parse {}: {}", quote(url), to_lower(curl_library().url_strerror(rc)));
  }
  // curl allocates each part it returns, so it is copied and freed with curl's own function; a
  // missing part gives an empty string.
  auto part = [&](CURLUPart what, unsigned flags = 0) {
    char* v = nullptr;
    std::string out;
    if (curl_library().url_get(u, what, &v, flags) == CURLUE_OK && v != nullptr) out = v;
    curl_library().free(v);
    return out;
  };
  ParsedUrl p;
  p.scheme = to_lower(part(CURLUPART_SCHEME));
  p.host = to_lower(part(CURLUPART_HOST));
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_library().url_cleanup(u);
  if (p.scheme != "http" && p.scheme != "https") throw errorf("unsupported protocol scheme {}", quote(p.scheme));
  if (p.host.empty()) throw errorf("parse {}: no host in URL", quote(url));
  p.origin = p.scheme + "://" + p.host + ":" + port;
  // An IPv6 literal keeps its brackets in the origin and loses them in host: "[::1]" becomes
  // "::1".
  if (!p.host.empty() && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

// The destination is the same host or a sub-domain of it: credentials may follow.
bool same_domain(const std::string& from, const std::string& to) {
  if (from == to) return true;
  // From example.com, mail.example.com passes: the character before the common ending, at 16 - 11
  // - 1 = 4, is a dot. badexample.com fails, having a "d" there, and so does the way back from the
  // sub-domain to its parent.
  return to.size() > from.size() && to.ends_with(from) && to[to.size() - from.size() - 1] == '.';
}

std::string no_proxy_list() {
  // Loopback never goes through a proxy; the user's list comes on top.
  std::string list = "localhost,127.0.0.0/8,::1";
  // The first variable that is set and not empty wins, lower case before upper. "*" is returned
  // alone, since curl takes it as "no proxy for any host" only when it is the whole list.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      std::string_view s = trim_view(v);
      if (s == "*") return "*";
      return std::string(s) + "," + list;
    }
  }
  return list;
}

std::string protocol_name(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3";
    // Also covers the 0 that curl gives when no version was settled, as after a failed connect.
    default: return "HTTP/1.1";
  }
}

// What a failed transfer stands for; every such failure carries a NetKind.
Error transfer_error(CURLcode code, CURL* easy, const char* errbuf, const ParsedUrl& url) {
  long os_errno = 0;
  curl_library().easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  // curl's text for this very transfer when it wrote one, else the general text of the code.
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_library().easy_strerror(code));
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error(fmt::format("dial tcp: lookup {}: no such host", url.host), NetKind::dns);
    case CURLE_COULDNT_RESOLVE_PROXY: return Error(fmt::format("proxyconnect tcp: {}", detail), NetKind::dns);
    case CURLE_COULDNT_CONNECT: {
      // With no system error reported, the failure counts as a refused connection.
      int err = os_errno != 0 ? static_cast<int>(os_errno) : ECONNREFUSED;
      NetKind kind = NetKind::other;
      switch (err) {
        case ECONNREFUSED: kind = NetKind::refused; break;
        case ENETUNREACH:
        case EHOSTUNREACH: kind = NetKind::unreachable; break;
        case ETIMEDOUT: kind = NetKind::timeout; break;
        default: break;
      }
      return Error(fmt::format("dial tcp {}: connect: {}", url.host, errno_text(err)), kind);
    }
    case CURLE_OPERATION_TIMEDOUT: return Error(fmt::format("dial tcp {}: i/o timeout", url.host), NetKind::timeout);
    case CURLE_GOT_NOTHING: return Error("EOF", NetKind::unexpected_eof);
    // The connection went after a streamed body was sent: it cannot be sent
    // again, and nothing was stored.
    case CURLE_SEND_FAIL_REWIND: return Error("the connection was lost during the upload", NetKind::reset);
    case CURLE_PARTIAL_FILE: return Error("unexpected EOF", NetKind::unexpected_eof);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      NetKind kind = NetKind::other;
      if (os_errno == ECONNRESET || os_errno == ECONNABORTED) kind = NetKind::reset;
      if (os_errno == EPIPE) kind = NetKind::broken_pipe;
      // Without a system error the break is taken as the peer closing early, and curl's text
      // serves as the reason.
      if (os_errno == 0) kind = NetKind::unexpected_eof;
      std::string why = os_errno != 0 ? errno_text(static_cast<int>(os_errno)) : detail;
      return Error(fmt::format("{} {}: {}", code == CURLE_SEND_ERROR ? "write" : "read", url.host, why), kind);
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
      // The code sets a refused certificate apart from the other TLS failures below, which are
      // given none.
      return Error(fmt::format("tls: {}", detail), NetKind::other, ErrorCode::certificate_refused);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return Error(fmt::format("tls: {}", detail), NetKind::other);
    default: return Error(detail, NetKind::other);
  }
}

// A time-out once the server had the request: the server is slow, not the
// network down. Before that (name, connect, TLS) it stays a network time-out.
Error slow_server_or(const Error& failure, bool reached) {
  if (!reached || net_kind(failure) != NetKind::timeout) return failure;
  return Error::wrap(fmt::format("{} ({})", ErrServerTimeout.text(), failure.text()), ErrServerTimeout);
}

// Wakes a waiting transfer from a cancel callback, which may run late.
struct Waker {
  std::mutex mu;  // guards multi
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_library().multi_wakeup(multi);
  }
  // A wake that comes later does nothing. Taking the lock also waits for a wake in progress, so
  // afterwards the multi handle can be destroyed or go to another transfer.
  void detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

}  // namespace

// Sends the request hop by hop and returns the last response or throws. Each hop ends in a fixed
// order: detach the waker, take the handle off the multi, copy what the handle owns, settle the
// outcome, then keep or destroy the entry. An exception from a callback outranks a failure of the
// transfer.
HttpResponse HttpClient::send(const Context& ctx, const HttpRequest& request) const {
  if (!pool_) throw Error("http: client not set up");
  ctx.check();
  auto start = Clock::now();
  // One limit over all hops together; the phase limits start again with each hop.
  std::optional<Clock::time_point> overall;
  if (timeout_.count() > 0) overall = start + timeout_;

  std::string method = to_upper(request.method.empty() ? "GET" : request.method);
  std::string url = request.url;
  HttpHeaders headers = request.headers;
  // POST, PUT and PATCH count as having a body even when it is empty, so a length of 0 is sent.
  bool send_body = !request.body.empty() || static_cast<bool>(request.body_reader) || method == "POST" ||
                   method == "PUT" || method == "PATCH";
  ParsedUrl first = parse_url(url);
  ParsedUrl current = first;
  std::string no_proxy = no_proxy_list();

  int max_redirects = request.max_redirects >= 0 ? request.max_redirects : kMaxRedirects;
  const CurlLibrary& curl = curl_library();
  curl_slist* resolve = nullptr;
  for (const auto& r : resolve_) resolve = curl.slist_append(resolve, r.c_str());
  // curl uses the list without copying it, so it has to outlive the hops; the destructor frees it
  // when send throws, too.
  struct FreeList {
    curl_slist* l;
    ~FreeList() { curl_library().slist_free_all(l); }
  } free_resolve{resolve};

  for (int hop = 0;; ++hop) {
    Transfer t;
    t.req = &request;
    t.method = method;
    t.may_follow = hop < max_redirects;
    // The reader serves the first hop alone. A later hop with send_body still set repeats a string
    // body after a 307 or 308, since on_header does not follow those for a reader.
    bool use_reader = send_body && request.body_reader && hop == 0;
    if (send_body && !use_reader) t.body = &request.body;

    auto entry = pool_->take(current.origin);
    entry->current = &t;
    CURL* easy = entry->easy;
    // A pooled handle still carries the options of its last transfer, with pointers into a frame
    // that is gone. The reset clears them and leaves the open connection alone.
    curl.easy_reset(easy);
    char errbuf[CURL_ERROR_SIZE] = {};
    curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl.easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its time-outs, which does not go with several threads.
    curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl.easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
    // Keeps a proxy's answer to CONNECT away from on_header, which would take its status line for
    // the server's.
    curl.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The connect phase as a whole (name, TCP, TLS); each part has its own
    // limit below.
    curl.easy_setopt(
        easy, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<milliseconds>(kConnectTimeout + kHandshakeTimeout).count()));
    // Ends a transfer that stays below 1 byte a second for this long. No phase deadline applies
    // once a status has come, so this is what notices a stalled body.
    if (request.low_speed_time.count() > 0) {
      curl.easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl.easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    }
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAlive.count()));
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAlive.count()));
    curl.easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleClose.count()));
    // Turns off curl's cache of the CA store: on_ssl_ctx adds this pool's extra roots to the
    // store, so each context gets one of its own.
    curl.easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (pool_->share != nullptr) curl.easy_setopt(easy, CURLOPT_SHARE, pool_->share);
    if (resolve != nullptr) curl.easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    curl.easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl.easy_setopt(easy, CURLOPT_SSL_CTX_DATA, entry.get());
    bool pinned = !pool_->tls.pin().empty();
    // Belongs together with on_ssl_ctx: with a pin, curl's checks are off and the verify callback
    // set there decides. Changing one side alone would leave the certificate unchecked or refuse a
    // pinned one.
    curl.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, pinned ? 0L : 1L);
    curl.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, pinned ? 0L : 2L);
    curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl.easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
    curl.easy_setopt(easy, CURLOPT_WRITEDATA, &t);

    if (method == "HEAD") {
      curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || send_body) {
      // Sets just the word on the request line. CURLOPT_POST below decides how a body is sent, so
      // PUT and PATCH take the same path as POST.
      curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_slist* list = nullptr;
    if (send_body && method != "HEAD") {
      curl.easy_setopt(easy, CURLOPT_POST, 1L);
      curl.easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
      curl.easy_setopt(easy, CURLOPT_READDATA, &t);
      curl.easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek);
      curl.easy_setopt(easy, CURLOPT_SEEKDATA, &t);
      curl_off_t size =
          use_reader ? static_cast<curl_off_t>(request.body_size) : static_cast<curl_off_t>(request.body.size());
      curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
      // A streamed body is taken in large reads: fewer calls into the reader
      // (often a hand-over from another task) and fewer, larger sends.
      if (use_reader) curl.easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
      // curl need not call on_read for an empty body, and the wait for headers would then have no
      // start.
      if (size == 0) t.body_done = true;
      // A negative size means unknown, so the body goes out in chunks without a length.
      if (size < 0) list = curl.slist_append(list, "Transfer-Encoding: chunked");
      // No "Expect: 100-continue" round trip, and no form content type by default.
      list = curl.slist_append(list, "Expect:");
      if (!headers.has("Content-Type")) list = curl.slist_append(list, "Content-Type:");
    } else {
      t.body_done = true;
    }
    for (const auto& [name, value] : headers.fields()) {
      // curl frames the body from the size set above; a length or encoding from the caller could
      // contradict it, as after a redirect that dropped the body.
      if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) continue;
      // curl takes "Name:" with nothing after it as an order to remove the header; "Name;" is its
      // form for sending one with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl.slist_append(list, line.c_str());
    }
    curl.easy_setopt(easy, CURLOPT_HTTPHEADER, list);

    // Shared with the cancel callback, which may still hold it when this hop is over.
    auto waker = std::make_shared<Waker>();
    waker->multi = entry->multi;
    curl.multi_add_handle(entry->multi, easy);
    std::optional<Error> failure;
    CURLcode result = CURLE_OK;
    bool finished = false;
    {
      auto reg = ctx.on_cancel([waker] { waker->wake(); });
      auto hop_start = Clock::now();
      std::optional<Clock::time_point> sent_at;
      while (!finished) {
        int running = 0;
        curl.multi_perform(entry->multi, &running);
        while (CURLMsg* msg = [&] {
          int left = 0;
          return curl.multi_info_read(entry->multi, &left);
        }()) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            result = msg->data.result;
            finished = true;
          }
        }
        // Comes before the checks for cancel and time-out, so a transfer that has ended counts as
        // ended even when the context ran out in the same round.
        if (finished) break;
        auto now = Clock::now();
        if (ctx.done()) {
          failure = *ctx.err();
          break;
        }
        if (overall && now >= *overall) {
          failure = Error(fmt::format("http: request time-out of {} exceeded", fmt::format("{}ms", timeout_.count())),
                          NetKind::timeout);
          break;
        }
        // Which phase is this hop in?
        curl_off_t connected = 0, handshaken = 0, pretransfer = 0;
        // Microseconds since the transfer began, 0 until the point is reached. pretransfer is
        // tested along with the others because a kept connection can get there without a connect
        // or handshake.
        curl.easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
        curl.easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
        curl.easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        std::optional<Clock::time_point> phase_deadline;
        std::string phase_error;
        if (pretransfer == 0 && connected == 0) {
          phase_deadline = hop_start + kConnectTimeout;
          phase_error = fmt::format("dial tcp {}: i/o timeout", current.host);
        } else if (pretransfer == 0 && handshaken == 0 && current.scheme == "https") {
          // The handshake has its own 15 seconds after the connect: connected at 200,000
          // microseconds, it may last until 15.2 seconds into the hop.
          phase_deadline = hop_start + std::chrono::microseconds(connected) + kHandshakeTimeout;
          phase_error = "http: TLS handshake timeout";
        } else if (!t.got_status) {
          // Set once, in the first round that sees the whole body handed to curl, so a long upload
          // does not use up the 60 seconds. Any status line ends this phase, an interim 1xx one
          // too.
          if (!sent_at && pretransfer > 0 && t.body_done) sent_at = now;
          if (sent_at) {
            phase_deadline = *sent_at + kHeaderTimeout;
            phase_error = "http: timeout awaiting response headers";
          }
        }
        if (phase_deadline && now >= *phase_deadline) {
          failure = Error(phase_error, NetKind::timeout);
          break;
        }
        // Sleeps until the nearest deadline, a second at most. Rounding is upwards: 0.4 ms left
        // would otherwise become 0, and the loop would spin until the deadline.
        auto wait = milliseconds(1000);
        for (auto d : {phase_deadline, overall}) {
          if (d) wait = std::min(wait, std::chrono::ceil<milliseconds>(*d - now));
        }
        auto dl = ctx.deadline();
        if (dl) wait = std::min(wait, std::chrono::ceil<milliseconds>(*dl - now));
        if (wait.count() < 0) wait = milliseconds(0);
        // Returns early on socket activity and on a wake from the cancel callback.
        curl.multi_poll(entry->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      }
    }
    waker->detach();
    curl.multi_remove_handle(entry->multi, easy);
    // Freed after the handle has left the multi, as curl reads the list without a copy.
    curl.slist_free_all(list);

    // Strings from easy_getinfo belong to the handle, so they are copied before the entry is
    // destroyed or goes back to the pool.
    char* effective = nullptr;
    curl.easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    t.resp.url = effective != nullptr ? effective : url;
    long version = 0;
    curl.easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    t.resp.protocol = protocol_name(version);
    char* redirect = nullptr;
    std::string location;
    // curl is not told to follow redirects, so it reports here where it would have gone, with a
    // relative Location already made absolute.
    if (curl.easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
      location = redirect;
    }
    // After an exception in a callback, curl's result tells of nothing but that abort, so no error
    // is made from it.
    if (!failure && t.callback_error == nullptr && result != CURLE_OK) {
      failure = t.pin_error ? Error(*t.pin_error, NetKind::other, ErrorCode::certificate_refused)
                            : transfer_error(result, easy, errbuf, current);
    }
    if (failure) {
      curl_off_t pretransfer = 0;
      curl.easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      // A status line or a finished connect phase shows that the server was reached; a time-out
      // from then on is put down to the server.
      failure = slow_server_or(*failure, t.got_status || pretransfer > 0);
    }
    if (failure || t.callback_error != nullptr) {
      // The connection may be half-used: do not keep it.
      entry.reset();
    } else {
      std::string origin = current.origin;
      try {
        // Filed under the URL curl worked with, in the form take compares; should it not parse,
        // the origin asked for stands.
        origin = parse_url(t.resp.url).origin;
      } catch (const Error&) {
      }
      pool_->give_back(std::move(entry), std::move(origin));
    }
    if (t.callback_error != nullptr) std::rethrow_exception(t.callback_error);
    if (failure) throw *failure;

    if (!t.follow || location.empty()) {
      if (t.follow) {
        // Nothing to follow after all: the body was dropped, so say so.
        throw Error("http: redirect without a usable location", NetKind::other);
      }
      // With the default of 10, hops 0 to 9 may follow, and a redirect on hop 10, the eleventh
      // request, throws. A max_redirects of 0 hands the redirect to the caller instead.
      if (max_redirects > 0 && hop >= max_redirects &&
          (t.resp.status == 301 || t.resp.status == 302 || t.resp.status == 303 || t.resp.status == 307 ||
           t.resp.status == 308) &&
          t.resp.headers.has("Location")) {
        throw errorf("stopped after {} redirects", max_redirects);
      }
      return std::move(t.resp);
    }

    // Follow: 301/302/303 turn into GET without a body (HEAD stays HEAD);
    // 307/308 repeat the request as it was.
    int s = t.resp.status;
    if (s == 301 || s == 302 || s == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      send_body = false;
      // Goes along with the body it described.
      headers.remove("Content-Type");
    }
    // Throws unless the target is http or https with a host, so a redirect cannot lead to another
    // scheme.
    ParsedUrl next = parse_url(location);
    if (!same_domain(current.host, next.host)) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) headers.remove(h);
    }
    url = location;
    current = next;
  }
}

}  // namespace corvane::netutil

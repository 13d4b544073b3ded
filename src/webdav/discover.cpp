/*
 * Finds a user's DAV account in two steps: a PROPFIND loop asks candidate paths for the current
 * principal and follows redirects itself, then a second request on that principal reads the home
 * set, addresses and outbox. discover() drives both and moves to the next candidate when either
 * fails, unless the principal lookup meets 401 or 403. The client that got the answer is handed on
 * with the principal, so the home set is asked of the host that named it. same_site() decides
 * whether a redirect may take the credentials to another host, using libpsl, loaded at run time
 * and kept in function-local statics.
 */
#include "webdav/discover.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <memory>
#include <optional>

#include "base/error.h"
#include "base/library.h"
#include "base/text.h"

namespace corvane::webdav {

namespace {

const QName kPrincipalProp = dav_name("current-user-principal");
const QName kAddressSet{std::string(ns::caldav), "calendar-user-address-set"};
const QName kOutbox{std::string(ns::caldav), "schedule-outbox-URL"};

// IPv6 literals must come without brackets, which inet_pton refuses; Url::hostname() has stripped
// them by then.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct Psl {
  decltype(&::psl_latest) latest = nullptr;
  decltype(&::psl_free) free = nullptr;
  decltype(&::psl_builtin) builtin = nullptr;
  decltype(&::psl_registrable_domain) registrable_domain = nullptr;
};

// libpsl, opened when first used (base/library.h); nullptr when it cannot be.
const Psl* psl_library() {
  // The static is set once, so a failed load is remembered as nullopt and not tried again by later
  // calls.
  static const std::optional<Psl> lib = []() -> std::optional<Psl> {
    try {
      constexpr const char* file = "libpsl.so.5";
      void* handle = open_library(file);
      Psl l;
      resolve_function(l.latest, handle, file, "psl_latest");
      resolve_function(l.free, handle, file, "psl_free");
      resolve_function(l.builtin, handle, file, "psl_builtin");
      resolve_function(l.registrable_domain, handle, file, "psl_registrable_domain");
      return l;
    } catch (const Error&) {
      return std::nullopt;
    }
  }();
  return lib ? &*lib : nullptr;
}

const psl_ctx_t* psl(const Psl& lib) {
  // The list from psl_latest is owned here and released with psl_free. The built-in list belongs
  // to libpsl and so stays outside the pointer.
  static std::unique_ptr<psl_ctx_t, void (*)(psl_ctx_t*)> ctx(lib.latest(nullptr), lib.free);
  return ctx.get() != nullptr ? ctx.get() : lib.builtin();
}

// The registrable domain; the whole name when it has none (a public suffix
// itself, or a single label).
std::string site_key(const std::string& host) {
  // Case and trailing dots are dropped first, so "Cal.Example.com." and "cal.example.com" both
  // give "example.com".
  std::string h = to_lower(host);
  while (h.ends_with('.')) h.pop_back();
  // Without the library or a list the key is the whole name, so only equal host names then count
  // as one site.
  const Psl* lib = psl_library();
  const psl_ctx_t* p = lib != nullptr ? psl(*lib) : nullptr;
  const char* reg = p != nullptr ? lib->registrable_domain(p, h.c_str()) : nullptr;
  return reg != nullptr ? std::string(reg) : h;
}

struct Found {
  Client client;
  std::string principal;
};

Found find_principal(const Context& ctx, const Client& start, const std::string& path) {
  Client cur = start;
  std::string p = path;
  for (int sent = 0;; ++sent) {
    // sent counts the requests already made. Four may go out, the first and three redirects; a
    // fourth redirect ends here before a fifth request.
    if (sent == 4) throw Error("too many redirects");
    Request r;
    r.method = "PROPFIND";
    r.href = p;
    r.headers.set("Depth", "0");
    r.headers.set("Content-Type", "application/xml; charset=utf-8");
    r.body = propfind_body({kPrincipalProp, dav_name("resourcetype")});
    // Redirect statuses are accepted as answers so that the target can be judged below before
    // anything is sent to it.
    r.accept = {207, 301, 302, 303, 307, 308};
    BodyTarget target;
    target.limit = kMaxMultistatus;
    Answer a = cur.run(ctx, r, target);
    if (a.status == 207) {
      for (const auto& resp : parse_multistatus(a.body, a.cut)) {
        const Node* prop = resp.prop(kPrincipalProp);
        // A response without the property, or with an empty href, is passed over; the first usable
        // principal wins.
        if (prop == nullptr) continue;
        auto hrefs = prop->hrefs();
        if (hrefs.empty() || hrefs.front().empty()) continue;
        return {cur, decode_href(hrefs.front())};
      }
      throw errorf("no current-user-principal at {}", p);
    }
    std::string location = a.headers.get("Location");
    // Stays empty both for a missing Location and for one that does not parse, and both end in the
    // same error.
    std::optional<Url> next;
    if (!location.empty()) {
      try {
        next = resolve_reference(cur.resolve(p), location);
      } catch (const Error&) {
      }
    }
    if (!next) throw errorf("invalid redirect from {}", p);
    // host includes the port, so another port on the same name must also pass same_site(). When
    // the host is equal, the current client stays, scheme included, and just the path is taken
    // over.
    if (next->host != cur.base().host) {
      if (!same_site(*next, cur.base())) {
        throw errorf("redirect from {} to foreign host {} refused", cur.base().host, next->host);
      }
      cur = Client(cur.http(), next->scheme + "://" + next->host + "/", cur.credentials(), &cur.parent_log());
    }
    p = next->path;
  }
}

Endpoint home_set(const Context& ctx, const Client& client, const std::string& principal, std::string_view service) {
  QName home = service == "caldav" ? QName{std::string(ns::caldav), "calendar-home-set"}
                                   : QName{std::string(ns::carddav), "addressbook-home-set"};
  Response r = client.propfind_one(ctx, principal, {home, kAddressSet, kOutbox});
  const Node* node = r.prop(home);
  std::vector<std::string> hrefs = node != nullptr ? node->hrefs() : std::vector<std::string>{};
  // The home set is the one property that must be there; addresses and outbox may be missing.
  if (hrefs.empty()) throw errorf("principal {} has no {}", principal, home.local);
  const std::string& first = hrefs.front();
  if (first.starts_with("http://") || first.starts_with("https://")) {
    Url u = parse_absolute(first);
    // Host and port are compared but not the scheme: an https href for the same host is accepted
    // on an http client, and its path alone is kept.
    if (u.host != client.base().host) throw errorf("home set on another host ({}) is not supported", u.host);
  }
  Endpoint e{client, principal, decode_href(first), {}, {}};
  if (const Node* set = r.prop(kAddressSet)) e.calendar_user_addresses = set->hrefs();
  // Nothing about the outbox makes discovery fail: another host, a malformed escape or an
  // unparsable URL leaves it empty.
  if (const Node* outbox = r.prop(kOutbox)) {
    auto out = outbox->hrefs();
    if (!out.empty()) {
      try {
        if (out.front().find("://") != std::string::npos) {
          Url u = parse_absolute(out.front());
          if (u.host == client.base().host) e.schedule_outbox = u.path;
        } else {
          std::string path;
          // The query is cut before decoding, so an escaped "%3F" remains part of the path.
          if (percent_decode(out.front().substr(0, out.front().find_first_of("?#")), path)) e.schedule_outbox = path;
        }
      } catch (const Error&) {
      }
    }
  }
  return e;
}

}  // namespace

bool same_site(const Url& target, const Url& server) {
  if (target.scheme != "https") return false;
  std::string a = target.hostname(), b = server.hostname();
  // Two empty names would compare equal below, so they are turned away here.
  if (a.empty() || b.empty() || is_ip_literal(a) || is_ip_literal(b)) return false;
  return site_key(a) == site_key(b);
}

Endpoint discover(const Context& ctx, const netutil::HttpClient& hc, std::string_view url, std::string_view service,
                  const Client* reuse, const Credentials& creds) {
  Url u = parse_url(url);
  std::optional<Client> client;
  // A reused client brings its own credentials; creds then goes unused.
  if (reuse != nullptr && reuse->base().host == u.host && reuse->base().scheme == u.scheme) {
    client.emplace(*reuse);
  } else {
    client.emplace(hc, url, creds);
  }
  std::vector<std::string> candidates;
  // "/" is always the last candidate, so a URL without a path does not ask for it twice.
  if (u.path != "/") candidates.push_back(u.path);
  candidates.push_back("/.well-known/" + std::string(service));
  candidates.push_back("/");

  std::optional<Error> last;
  for (const auto& path : candidates) {
    std::optional<Found> found;
    try {
      found.emplace(find_principal(ctx, *client, path));
    } catch (const Error& e) {
      auto status = http_status(e);
      // Rethrown unwrapped, which keeps the HTTPError type and its status for the caller.
      if (status == 401 || status == 403) throw;
      // A later "not found" does not hide an earlier error. If /x answers without a principal and
      // the other two paths give 404, the message still names /x.
      if (!(is(e, ErrResourceNotFound) && last)) last = e;
      continue;
    }
    try {
      return home_set(ctx, found->client, found->principal, service);
    } catch (const Error& e) {
      last = e;
    }
  }
  Error cause = last ? *last : Error("no principal found");
  throw wrapf(cause, "{} discovery at {} failed: {}", to_upper(service), u.host, cause);
}

}  // namespace corvane::webdav

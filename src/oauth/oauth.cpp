/*
 * Holds the OAuth side of the Microsoft sign-in: service addresses, scope lists, the stored form
 * of a grant, the token request and Source, which hands out access tokens. Source looks in its
 * cache first; otherwise it turns the key into scopes, posts the grant's refresh token through
 * request_token and caches the answer. A changed refresh token replaces the one in the grant and
 * goes to the rotate callback. Failures that only a new sign-in can cure are ErrSignInExpired or
 * wrap it.
 */
#include "oauth/oauth.h"

#include <cstdlib>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/random.h"
#include "base/text.h"
#include "oauth/encode.h"

namespace corvane::oauth {

const Error ErrSignInExpired =
    Error::known("the Microsoft sign-in has expired, please sign in again", ErrorCode::unauthenticated);

// The public client id of a multi-tenant desktop registration; a public
// client has no secret.
const char* const kDefaultClientID = "9e5f94bc-e8a4-4e73-b8be-63364c29d753";

namespace {

// An unset or blank variable counts as not configured and gives the fallback. Trailing slashes are
// removed from a configured value because callers append "/" and a path to it.
std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  std::string t = v != nullptr ? trim(v) : std::string();
  if (t.empty()) return std::string(fallback);
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

// "https://host[:port]" of an address.
std::string origin_of(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  // The search starts behind "://", whose own slashes would otherwise match. The Graph default,
  // which ends in "/v1.0", is cut down to scheme and host.
  size_t end = url.find('/', scheme + 3);
  return end == std::string::npos ? url : url.substr(0, end);
}

std::vector<std::string> on(const std::string& resource, std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) out.push_back(resource + "/" + n);
  return out;
}

// The answer body, read up to limit bytes; the rest is not downloaded.
struct Truncated {};

}  // namespace

std::string authority() { return env_or("CORVANE_MS_AUTHORITY", "https://login.microsoftonline.com"); }
std::string graph_url() { return env_or("CORVANE_MS_GRAPH_URL", "https://graph.microsoft.com/v1.0"); }
std::string ews_url() { return env_or("CORVANE_MS_EWS_URL", "https://outlook.office365.com/EWS/Exchange.asmx"); }
// Derived from the service address, so overriding that address also changes the scope names and
// the keys scopes_for() compares.
std::string graph_resource() { return origin_of(graph_url()); }
std::string exchange_resource() { return origin_of(ews_url()); }

std::vector<std::string> graph_scopes() {
  return on(graph_resource(), {"User.Read", "Mail.ReadWrite", "Mail.Send", "MailboxSettings.Read",
                               "Calendars.ReadWrite", "Contacts.ReadWrite", "Mail.ReadWrite.Shared", "Mail.Send.Shared",
                               "Calendars.ReadWrite.Shared", "Contacts.ReadWrite.Shared"});
}
std::vector<std::string> ews_scopes() { return on(exchange_resource(), {"EWS.AccessAsUser.All"}); }
std::vector<std::string> meeting_scopes() { return on(graph_resource(), {"OnlineMeetings.ReadWrite"}); }
std::vector<std::string> directory_scopes() { return on(graph_resource(), {"People.Read", "User.ReadBasic.All"}); }
std::vector<std::string> directory_group_scopes() {
  return on(graph_resource(), {"GroupMember.Read.All", "OrgContact.Read.All"});
}
std::vector<std::string> mailbox_settings_scopes() { return on(graph_resource(), {"MailboxSettings.ReadWrite"}); }
std::vector<std::string> oidc_scopes() { return {"offline_access", "openid", "profile", "email"}; }

std::vector<std::string> sign_in_scopes(std::string_view protocol) {
  std::vector<std::string> out = graph_scopes();
  // The Graph scopes stay in front and the EWS scope goes last: the sign-in flow redeems its code
  // for the resource of the first scope, which is therefore Graph for "ews" too. The directory
  // group scopes are not requested here.
  for (const auto& set : {meeting_scopes(), directory_scopes(), mailbox_settings_scopes()}) {
    out.insert(out.end(), set.begin(), set.end());
  }
  if (protocol == "ews") {
    auto e = ews_scopes();
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

// A key is a resource, or the Graph resource with "#" and a feature name. Each key has its own
// cached token, so a feature's scopes are requested apart from the basic ones. An unknown key
// falls back to the basic Graph scopes.
std::vector<std::string> scopes_for(std::string_view key) {
  const std::string g = graph_resource();
  if (key == exchange_resource()) return ews_scopes();
  if (key == g + "#onlineMeetings") return meeting_scopes();
  if (key == g + "#directory") return directory_scopes();
  if (key == g + "#directoryGroups") return directory_group_scopes();
  if (key == g + "#mailboxSettings") return mailbox_settings_scopes();
  return graph_scopes();
}

std::string scope_string(const std::vector<std::string>& scopes) {
  std::vector<std::string> all = scopes;
  // Added to each scope list because offline_access is what makes Microsoft issue a refresh token.
  for (auto& s : oidc_scopes()) all.push_back(s);
  return join(all, " ");
}

// The configured id wins over the environment, and the environment over the built-in id; blank
// values count as missing.
std::string ms_client_id(std::string_view configured) {
  std::string c = trim(configured);
  if (!c.empty()) return c;
  const char* env = std::getenv("CORVANE_MS_CLIENT_ID");
  std::string e = env != nullptr ? trim(env) : std::string();
  return e.empty() ? kDefaultClientID : e;
}

Config Config::with_defaults() const {
  Config c = *this;
  if (c.client_id.empty()) c.client_id = ms_client_id("");
  if (c.client_id.empty()) {
    throw Error(
        "no Microsoft app registration configured: set the client id in the account settings or "
        "CORVANE_MS_CLIENT_ID");
  }
  if (c.tenant.empty()) c.tenant = "organizations";
  // The tenant becomes one path segment of the endpoint, so these characters are reported as an
  // error here instead of being escaped later.
  if (c.tenant.find_first_of("/?#") != std::string::npos) throw errorf("invalid tenant {}", quote(c.tenant));
  // A client that is already set is kept. The work is done on a copy, so the caller's config stays
  // as it was.
  if (!c.http) c.http = netutil::TLSOptions{}.http_client(std::chrono::seconds(60));
  return c;
}

// The tenant is escaped but kind is inserted as it stands, so pass fixed words such as "token" or
// "authorize".
std::string Config::endpoint(std::string_view kind) const {
  return authority() + "/" + path_escape(tenant) + "/oauth2/v2.0/" + std::string(kind);
}

// ---- grant ------------------------------------------------------------------

std::string Grant::encode() const {
  // decode_grant() would refuse such a text, so it is never produced.
  if (refresh_token.empty()) throw Error("grant without refresh token");
  Json j = Json::object();
  j["refreshToken"] = refresh_token;
  if (!tenant_id.empty()) j["tenantId"] = tenant_id;
  if (!username.empty()) j["username"] = username;
  if (!name.empty()) j["name"] = name;
  return j.dump();
}

// Unreadable text, a wrong JSON type and a missing refresh token all end in ErrSignInExpired, so
// damaged storage leads to a new sign-in instead of a parser message.
Grant decode_grant(std::string_view text) {
  Grant g;
  try {
    Json j = json::parse(text);
    if (!j.is_object()) throw ErrSignInExpired;
    auto str = [&](const char* key) -> std::string {
      // Walks over the members because key case is ignored, which a plain lookup cannot do. Values
      // that are not strings are passed over, and the first match wins.
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (iequals(it.key(), key) && it.value().is_string()) return it.value().get<std::string>();
      }
      return {};
    };
    g.refresh_token = str("refreshToken");
    g.tenant_id = str("tenantId");
    g.username = str("username");
    g.name = str("name");
  } catch (const Error&) {
    throw ErrSignInExpired;
  } catch (const std::exception&) {
    throw ErrSignInExpired;
  }
  if (g.refresh_token.empty()) throw ErrSignInExpired;
  return g;
}

// ---- token requests -----------------------------------------------------------

Error token_error(std::string_view code, std::string_view description) {
  std::string_view d = description;
  // Keeps the first line and cuts the tracing details: "The code expired. Trace ID: 12" becomes
  // "The code expired."
  if (size_t crlf = d.find("\r\n"); crlf != std::string_view::npos) d = d.substr(0, crlf);
  if (size_t trace = d.find(" Trace ID:"); trace != std::string_view::npos) d = d.substr(0, trace);
  std::string text = fmt::format("Microsoft sign-in: {}: {}", code, trim(d));
  // With these codes a retry does not help, the user has to act; wrapping lets callers find
  // ErrSignInExpired behind the detailed text.
  if (code == "invalid_grant" || code == "login_required" || code == "consent_required" ||
      code == "interaction_required") {
    return Error::wrap(std::move(text), ErrSignInExpired);
  }
  return Error(std::move(text));
}

TokenResponse request_token(const Context& ctx, const Config& cfg,
                            std::vector<std::pair<std::string, std::string>> form) {
  // Removes any client_id passed by the caller, so exactly one is sent and it matches the config.
  std::erase_if(form, [](const auto& p) { return p.first == "client_id"; });
  form.emplace_back("client_id", cfg.client_id);
  netutil::HttpRequest req;
  req.method = "POST";
  req.url = cfg.endpoint("token");
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.set("Accept", "application/json");
  req.body = form_encode(std::move(form));
  std::string body;
  constexpr size_t kLimit = 1 << 20;
  req.on_body = [&body](std::string_view chunk) {
    // body never grows beyond kLimit, so this cannot wrap around. With 1048000 bytes held, room is
    // 576: a chunk of 1000 adds 576 bytes and then stops the download.
    size_t room = kLimit - body.size();
    body.append(chunk.substr(0, room));
    if (chunk.size() > room) throw Truncated{};
  };
  netutil::HttpResponse resp;
  int status = 0;
  // Notes the status as soon as the head arrives; when the body is cut off, send() does not return
  // and the assignment after it is skipped.
  req.on_response = [&status](const netutil::HttpResponse& head) { status = head.status; };
  // Reaching the limit is not reported by itself: the part received is parsed below, and JSON cut
  // off in the middle ends as "unexpected answer".
  try {
    resp = cfg.http.send(ctx, req);
    status = resp.status;
  } catch (const Truncated&) {
  }
  TokenResponse out;
  try {
    Json j = json::parse(body);
    if (!j.is_object()) throw Error("not an object");
    // A missing or null member reads as empty, while any other type rejects the whole answer.
    auto str = [&](const char* key) -> std::string {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return {};
      if (!it->is_string()) throw Error("wrong type");
      return it->get<std::string>();
    };
    out.access_token = str("access_token");
    out.refresh_token = str("refresh_token");
    out.id_token = str("id_token");
    out.error = str("error");
    out.error_description = str("error_description");
    // Fractions are accepted and cut, so 3599.5 becomes 3599. A missing or null value leaves the
    // field's initial value.
    if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
      if (it->is_number_integer())
        out.expires_in = it->get<std::int64_t>();
      else if (it->is_number())
        out.expires_in = static_cast<std::int64_t>(it->get<double>());
      else
        throw Error("wrong type");
    }
  } catch (const std::exception&) {
    throw errorf("Microsoft sign-in: unexpected answer (HTTP {})", status);
  }
  // Looked at before the status, because refusals arrive with an HTTP error status and the code in
  // the body says more than the number.
  if (!out.error.empty()) throw token_error(out.error, out.error_description);
  if (status == 200 && !out.access_token.empty()) return out;
  throw errorf("Microsoft sign-in: no access token (HTTP {})", status);
}

// A malformed token gives empty claims instead of an error. The sign-in then still succeeds, only
// without tenant and names.
IDClaims parse_id_token(std::string_view token) {
  IDClaims c;
  std::vector<std::string> parts = split(token, '.');
  if (parts.size() != 3) return c;
  // The middle of the three parts holds the claims, in the URL alphabet of base64.
  auto payload = base64_decode(parts[1], {.alphabet = Base64Alphabet::url});
  if (!payload) return c;
  try {
    Json j = json::parse(*payload);
    if (!j.is_object()) return c;
    auto str = [&](const char* key) { return json::string_member(j, key); };
    c.tid = str("tid");
    c.preferred_username = str("preferred_username");
    c.email = str("email");
    c.name = str("name");
  } catch (const std::exception&) {
    return IDClaims{};
  }
  return c;
}

// n counts random bytes, not characters: 24 bytes give 32 characters. Without padding there is no
// "=" to escape in an address.
std::string random_string(size_t n) { return base64_encode(random_bytes(n), Base64Alphabet::url, false); }

// The S256 method encodes the 32 digest bytes themselves, not their hex form, which gives 43
// characters.
std::string pkce_challenge(std::string_view verifier) {
  return base64_encode(crypto::sha256(verifier), Base64Alphabet::url, false);
}

// ---- source -------------------------------------------------------------------

Source::Source(const Config& cfg, const Logger& log, RotateFn on_rotate, Grant grant)
    : cfg_(cfg.with_defaults()),
      log_(log.with({{"component", "oauth"}})),
      on_rotate_(std::move(on_rotate)),
      grant_(std::move(grant)),
      now_([] { return std::chrono::system_clock::now(); }) {
  if (grant_.refresh_token.empty()) throw ErrSignInExpired;
  // The tenant that issued the grant replaces the configured one, so refreshes go where the
  // refresh token belongs.
  if (!grant_.tenant_id.empty()) cfg_.tenant = grant_.tenant_id;
}

std::string Source::token(const Context& ctx, const std::string& key) {
  // Held during the network request too: callers arriving meanwhile wait and then find the fresh
  // token, instead of spending the same refresh token twice.
  std::lock_guard lock(mu_);
  auto it = tokens_.find(key);
  // The margin of two minutes leaves time to use the token: one that expires at 12:00 is served
  // until just before 11:58.
  if (it != tokens_.end() && now_() + std::chrono::minutes(2) < it->second.expiry) return it->second.value;
  return refresh_locked(ctx, key);
}

// The caller must hold mu_, since the cache and the grant are changed here.
std::string Source::refresh_locked(const Context& ctx, const std::string& key) {
  TokenResponse r = request_token(ctx, cfg_,
                                  {{"grant_type", "refresh_token"},
                                   {"refresh_token", grant_.refresh_token},
                                   {"scope", scope_string(scopes_for(key))}});
  // A lifetime of 3600 seconds gives about 58 minutes of reuse; one of 120 seconds or less means a
  // new request on each call.
  tokens_[key] = Cached{r.access_token, now_() + std::chrono::seconds(r.expires_in)};
  if (!r.refresh_token.empty() && r.refresh_token != grant_.refresh_token) {
    grant_.refresh_token = r.refresh_token;
    if (on_rotate_) {
      try {
        // Runs with mu_ held, so the callback should work from the grant it receives and not call
        // back into this object.
        on_rotate_(grant_);
      } catch (const std::exception& e) {
        // The new token stays in use for this session; the next start asks
        // for a sign-in only if the stored one has stopped working.
        log_.warn("could not store the new refresh token", {{"err", e}});
      }
    }
  }
  return r.access_token;
}

void Source::invalidate(const std::string& key) {
  std::lock_guard lock(mu_);
  // Drops only the access token. The grant stays, so the next token() call for this key requests a
  // new one.
  tokens_.erase(key);
}

Grant Source::grant() const {
  std::lock_guard lock(mu_);
  return grant_;
}

}  // namespace corvane::oauth

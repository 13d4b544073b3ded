#pragma once
// The Microsoft identity platform: client configuration, scope sets, the
// grant kept as an Exchange account's secret, token requests and the token
// source that hands out access tokens per resource key.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "netutil/http_client.h"

namespace corvane::oauth {

// "the Microsoft sign-in has expired, please sign in again"
extern const Error ErrSignInExpired;

// Public client id used when none is configured (not a secret).
extern const char* const kDefaultClientID;

// Service addresses. The defaults are Microsoft's public ones; the
// environment variables CORVANE_MS_AUTHORITY, CORVANE_MS_GRAPH_URL and
// CORVANE_MS_EWS_URL override them (tests point them at fakes).
std::string authority();          // "https://login.microsoftonline.com"
std::string graph_url();          // "https://graph.microsoft.com/v1.0"
std::string ews_url();            // "https://outlook.office365.com/EWS/Exchange.asmx"
std::string graph_resource();     // scheme and host of graph_url()
std::string exchange_resource();  // scheme and host of ews_url()

// Scope sets.
std::vector<std::string> graph_scopes();
std::vector<std::string> ews_scopes();
std::vector<std::string> meeting_scopes();
std::vector<std::string> directory_scopes();
std::vector<std::string> directory_group_scopes();
std::vector<std::string> mailbox_settings_scopes();
std::vector<std::string> oidc_scopes();
// The scopes of an interactive sign-in for the account's Exchange protocol.
std::vector<std::string> sign_in_scopes(std::string_view protocol);
// The scope set of a resource key (without the OIDC scopes).
std::vector<std::string> scopes_for(std::string_view resource_key);
// The scopes followed by the OIDC scopes, joined with blanks.
std::string scope_string(const std::vector<std::string>& scopes);

// The client id setting: the account's, else CORVANE_MS_CLIENT_ID, else the default.
std::string ms_client_id(std::string_view configured);

struct Config {
  std::string client_id;
  std::string tenant;
  netutil::HttpClient http;  // unusable (default) means a new one with 60 s

  // Throws "invalid tenant <quoted tenant>" or the missing-registration error.
  Config with_defaults() const;
  // The endpoint of the kind "authorize" or "token".
  std::string endpoint(std::string_view kind) const;
};

struct Grant {
  std::string refresh_token;
  std::string tenant_id;
  std::string username;
  std::string name;

  // The JSON text; throws "grant without refresh token".
  std::string encode() const;
  bool operator==(const Grant&) const = default;
};
// Throws ErrSignInExpired for unreadable text or an empty refresh token.
Grant decode_grant(std::string_view text);

// An OAuth error answer as an Error ("Microsoft sign-in: code: description");
// the four codes that mean a new sign-in is needed keep ErrSignInExpired in
// the chain.
Error token_error(std::string_view code, std::string_view description);

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  std::string id_token;
  std::string error;
  std::string error_description;
};

// One form POST to the token endpoint; cfg must be completed.
TokenResponse request_token(const Context& ctx, const Config& cfg,
                            std::vector<std::pair<std::string, std::string>> form);

struct IDClaims {
  std::string tid;
  std::string preferred_username;
  std::string email;
  std::string name;
};
// Reads the claims of an ID token without verifying it; empty on any fault.
IDClaims parse_id_token(std::string_view token);

// n random bytes as unpadded URL-safe base64.
std::string random_string(size_t n);
// The S256 challenge of a PKCE verifier.
std::string pkce_challenge(std::string_view verifier);

// Access tokens per resource key for one account. Refreshes are serialised
// by one lock, held over the token request.
class Source {
 public:
  using RotateFn = std::function<void(const Grant&)>;  // throws on failure
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Throws the config's errors, or ErrSignInExpired for an empty refresh token.
  Source(const Config& cfg, const Logger& log, RotateFn on_rotate, Grant grant);

  std::string token(const Context& ctx, const std::string& resource_key);
  void invalidate(const std::string& resource_key);
  Grant grant() const;

  void set_clock(Clock now) { now_ = std::move(now); }  // tests
  const Config& config() const { return cfg_; }

 private:
  struct Cached {
    std::string value;
    std::chrono::system_clock::time_point expiry;
  };
  std::string refresh_locked(const Context& ctx, const std::string& key);

  Config cfg_;
  Logger log_;
  RotateFn on_rotate_;
  mutable std::mutex mu_;  // guards grant_ and tokens_, held over refreshes
  Grant grant_;
  std::map<std::string, Cached> tokens_;
  Clock now_;
};

}  // namespace corvane::oauth

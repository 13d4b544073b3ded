/*
 * Checks the parts of the sign-in code that need no server: error texts, the stored grant, ID
 * token claims, PKCE, config defaults, scope sets and encodings. Most tests run a table of inputs
 * through one function and compare exact texts, since users see the errors and the platform reads
 * the encoded forms. Malformed input matters as much as good input: a bad grant must ask for a new
 * sign-in, while a bad ID token just gives no claims.
 */
#include "oauth/oauth.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "oauth/encode.h"

namespace corvane::oauth {
namespace {

// The description is cut before "Trace ID" and trimmed, so "  needs MFA Trace ID: abc" becomes
// "needs MFA". Codes must match whole: invalid_grant_x does not count as expired.
TEST(TokenError, TextAndExpiry) {
  struct Case {
    const char* code;
    const char* desc;
    const char* text;
    bool expired;
  } cases[] = {
      {"invalid_grant", "AADSTS70008: code expired.\r\nTrace ID: 1\r\nCorrelation ID: 2",
       "Microsoft sign-in: invalid_grant: AADSTS70008: code expired.", true},
      {"interaction_required", "  needs MFA Trace ID: abc", "Microsoft sign-in: interaction_required: needs MFA", true},
      {"login_required", "", "Microsoft sign-in: login_required: ", true},
      {"consent_required", "x", "Microsoft sign-in: consent_required: x", true},
      {"invalid_client", "bad app", "Microsoft sign-in: invalid_client: bad app", false},
      {"invalid_grant_x", "y", "Microsoft sign-in: invalid_grant_x: y", false},
  };
  for (const auto& c : cases) {
    Error e = token_error(c.code, c.desc);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(is(e, ErrSignInExpired), c.expired) << c.code;
  }
}

TEST(Grant, EncodeDecode) {
  Grant g{"rt", "", "", ""};
  // Empty fields are left out of the JSON.
  EXPECT_EQ(g.encode(), R"({"refreshToken":"rt"})");
  Grant full{"rt", "tid", "a@b", "A B"};
  EXPECT_EQ(decode_grant(full.encode()), full);
  EXPECT_THROW((void)Grant{}.encode(), Error);
  for (const char* bad : {"{}", "", "not json", "[1]", R"({"refreshToken":""})", R"({"refreshToken":5})"}) {
    try {
      decode_grant(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrSignInExpired)) << bad;
    }
  }
}

TEST(IDToken, ClaimsOrNothing) {
  // Only the middle part carries data here; "h" and "s" show that neither header nor signature is
  // looked at.
  auto tok = [](const std::string& payload) {
    return "h." + base64_encode(payload, Base64Alphabet::url, false) + ".s";
  };
  IDClaims c = parse_id_token(tok(R"({"tid":"t","email":"e@x","name":"N"})"));
  EXPECT_EQ(c.tid, "t");
  EXPECT_EQ(c.email, "e@x");
  EXPECT_EQ(c.name, "N");
  EXPECT_TRUE(c.preferred_username.empty());
  // Covers too few and too many parts, broken base64, text that is not JSON, and JSON that is no
  // object.
  for (const std::string& bad :
       std::vector<std::string>{"a.b", "a.b.c.d", "h.!!!.s", tok("not json"), tok("[1]"), ""}) {
    IDClaims e = parse_id_token(bad);
    EXPECT_TRUE(e.tid.empty() && e.email.empty() && e.name.empty() && e.preferred_username.empty()) << bad;
  }
}

TEST(PKCE, ChallengeAndRandomStrings) {
  // Reference value computed with: printf %s VERIFIER | openssl dgst -sha256 -binary | base64url
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mJ92K9LS1xK3PKTsP2wuLhFwgE5fqv0M"),
            "fRlXRCxI_hgg9MciE9iZBP8FELjF1MB9D5YamUBbBaw");
  std::string v = random_string(48);
  // Base64 turns 3 bytes into 4 characters, so 48 bytes give 64 and 24 give 32. PKCE allows
  // verifiers of 43 to 128 characters.
  EXPECT_EQ(v.size(), 64u);
  EXPECT_EQ(random_string(24).size(), 32u);
  EXPECT_EQ(v.find_first_not_of(base64_digits(Base64Alphabet::url)), std::string::npos);
  EXPECT_NE(v, random_string(48));
}

TEST(Config, Defaults) {
  Config c = Config{}.with_defaults();
  EXPECT_EQ(c.tenant, "organizations");
  EXPECT_FALSE(c.client_id.empty());
  EXPECT_TRUE(static_cast<bool>(c.http));
  // Each of these characters would end or split the tenant's path segment in the endpoint address.
  for (const char* t : {"a/b", "a?b", "a#b"}) {
    try {
      Config{"id", t, {}}.with_defaults();
      ADD_FAILURE() << t;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "invalid tenant " + quote(t));
    }
  }
  Config named{"id", "my tenant", {}};
  // endpoint escapes the tenant itself, with %20 for a blank as paths need, not "+".
  EXPECT_EQ(named.endpoint("token"), authority() + "/my%20tenant/oauth2/v2.0/token");
}

TEST(Scopes, ForKeysAndSignIn) {
  const std::string g = graph_resource();
  EXPECT_EQ(scopes_for(g), graph_scopes());
  // An unknown suffix falls back to the plain Graph scopes.
  EXPECT_EQ(scopes_for(g + "#other"), graph_scopes());
  EXPECT_EQ(scopes_for(g + "#onlineMeetings"), meeting_scopes());
  EXPECT_EQ(scopes_for(g + "#directory"), directory_scopes());
  EXPECT_EQ(scopes_for(g + "#directoryGroups"), directory_group_scopes());
  EXPECT_EQ(scopes_for(g + "#mailboxSettings"), mailbox_settings_scopes());
  EXPECT_EQ(scopes_for(exchange_resource()), ews_scopes());
  auto graph = sign_in_scopes("graph");
  auto ews = sign_in_scopes("ews");
  // An EWS sign-in asks for one scope more than a Graph one, and it comes last.
  EXPECT_EQ(graph.size() + 1, ews.size());
  EXPECT_EQ(ews.back(), ews_scopes()[0]);
  EXPECT_EQ(graph.front(), g + "/User.Read");
  EXPECT_EQ(scope_string({"a/x"}), "a/x offline_access openid profile email");
}

TEST(Encode, QueryAndPath) {
  // A blank becomes "+" in a query but %20 in a path, and a path keeps "=" and "@" as they are.
  EXPECT_EQ(query_escape("a b&c/d~"), "a+b%26c%2Fd~");
  EXPECT_EQ(path_escape("a/b c=@"), "a%2Fb%20c=@");
  EXPECT_EQ(form_encode({{"b", "2"}, {"a", "x y"}}), "a=x+y&b=2");
  EXPECT_EQ(query_unescape("a+b%2F"), "a b/");
  // An escape cut short gives no value instead of a partial text.
  EXPECT_FALSE(query_unescape("%2").has_value());
}

}  // namespace
}  // namespace corvane::oauth

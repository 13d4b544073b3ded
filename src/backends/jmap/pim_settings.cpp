// The vacation response and the sieve scripts of the account.

#include <nlohmann/json.hpp>

#include "backends/jmap/json_fields.h"
#include "backends/jmap/pim_service.h"
#include "base/text.h"

namespace corvane::jmapmail {

using jmap::kSieve;
using jmap::kVacation;

namespace {

// Only a JSON string counts as set; null or another type gives nullopt. An empty string stays a
// present value, so "set to nothing" and "not set" are told apart.
std::optional<std::string> opt_str(const Json& o, const char* key) {
  const Json& v = member(o, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// The way back from opt_str: nullopt becomes an explicit null, which in a JMAP update clears the
// property, whereas leaving the key out would keep the stored value.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Reads at most max bytes; sets *longer when the stream holds more.
std::string read_capped(Reader& r, std::size_t max, bool* longer) {
  std::string out;
  char buf[32 * 1024];
  *longer = false;
  // A read of 0 bytes ends the stream.
  while (std::size_t got = r.read(buf, sizeof buf)) {
    out.append(buf, got);
    // The test follows the append, so out can pass max by up to one buffer, and the caller has to
    // cut it. A stream of exactly max bytes does not count as longer.
    if (out.size() > max) {
      *longer = true;
      break;
    }
  }
  return out;
}

}  // namespace

// Cuts to at most max bytes without splitting a UTF-8 character. With "aé" (61 C3 A9) and max 2,
// text[2] is the continuation byte A9, so end steps back to 1 and "a" remains.
std::string cut_utf8(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[max] is the first byte dropped; when it continues a character,
  // that character goes whole (at most 3 steps back for a valid one).
  std::size_t end = max;
  // The limit of 3 steps keeps a long run of stray continuation bytes in invalid text from being
  // eaten back to its start.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) --end;
  text.resize(end);
  return text;
}

// ---- vacation -------------------------------------------------------------------------

pim::Vacation PimService::vacation(const Context& ctx) {
  // JMAP keeps one vacation response per account, under the fixed id "singleton".
  Json answer = call(ctx, kVacation, "VacationResponse/get", Json{{"ids", Json::array({"singleton"})}});
  pim::Vacation v;
  Json l = list_of(answer);
  // An answer without a usable object gives a default Vacation instead of an error.
  if (l.empty() || !l[0].is_object()) return v;
  const Json& o = l[0];
  v.is_enabled = boolean(o, "isEnabled");
  v.from_date = opt_str(o, "fromDate");
  v.to_date = opt_str(o, "toDate");
  v.subject = opt_str(o, "subject");
  v.text_body = opt_str(o, "textBody");
  v.html_body = opt_str(o, "htmlBody");
  return v;
}

// Sends all six fields on every call, with unset ones as null, so the caller must pass the
// complete settings: a field left unset in v is cleared on the server.
void PimService::set_vacation(const Context& ctx, const pim::Vacation& v) {
  Json patch{{"isEnabled", v.is_enabled},         {"fromDate", opt_json(v.from_date)},
             {"toDate", opt_json(v.to_date)},     {"subject", opt_json(v.subject)},
             {"textBody", opt_json(v.text_body)}, {"htmlBody", opt_json(v.html_body)}};
  set(ctx, kVacation, "VacationResponse/set", Json{{"update", Json{{"singleton", patch}}}});
}

// ---- sieve ----------------------------------------------------------------------------

std::vector<SieveScript> PimService::sieve_scripts(const Context& ctx) {
  const std::string acc = account(ctx, kSieve);
  // Null ids asks for every script of the account.
  Json answer = call(ctx, kSieve, "SieveScript/get", Json{{"ids", nullptr}});
  std::vector<SieveScript> out;
  for (const auto& o : list_of(answer)) {
    SieveScript s;
    s.id = str(o, "id");
    s.name = str(o, "name");
    s.is_active = boolean(o, "isActive");
    s.blob_id = str(o, "blobId");
    // SieveScript/get returns only a blob id for the content, so each script costs one download of
    // its own.
    auto [body, type] = client_->download(ctx, acc, s.blob_id, s.name + ".sieve", "application/sieve");
    bool longer = false;
    std::string text = read_capped(*body, limits_.sieve_read, &longer);
    body->close();
    if (longer) {
      // Only the start is shown, and the script is marked so that the page
      // cannot store the cut copy over the user's rules.
      s.truncated = true;
      // read_capped may have overshot the limit by part of a buffer; this brings the text down to
      // it at a character boundary.
      text = cut_utf8(std::move(text), limits_.sieve_read);
    }
    s.content = std::move(text);
    out.push_back(std::move(s));
  }
  return out;
}

// Uploads the content as a blob, has the server validate it, then creates a script (empty id) or
// updates the one with that id. Returns the id of the script saved.
std::string PimService::save_sieve_script(const Context& ctx, const std::string& id, const std::string& name,
                                          const std::string& content, bool activate) {
  const std::string acc = account(ctx, kSieve);
  if (!id.empty()) {
    // A script longer than what the listing reads was shown cut; a save
    // under its id would replace the user's whole script with that part.
    Json answer = call(ctx, kSieve, "SieveScript/get", Json{{"ids", Json::array({id})}});
    Json l = list_of(answer);
    // An id the server does not list skips the length check and leaves the verdict to the
    // SieveScript/set below.
    if (!l.empty()) {
      auto [body, type] = client_->download(ctx, acc, str(l[0], "blobId"), name + ".sieve", "application/sieve");
      bool longer = false;
      // The text is thrown away; only the flag is wanted. The limit has to be the one
      // sieve_scripts reads with, or a script shown cut could pass here.
      read_capped(*body, limits_.sieve_read, &longer);
      body->close();
      if (longer) {
        throw wrapf(pim::ErrInvalidInput, "sieve script {} is longer than {} bytes and cannot be edited here",
                    quote(name), limits_.sieve_read);
      }
    }
  }
  StringReader data(content);
  auto up = client_->upload(ctx, acc, "application/sieve", data);
  // Validation comes before the set, so a script with errors stops here while the stored one is
  // still unchanged; the upload alone alters no script.
  Json v = call(ctx, kSieve, "SieveScript/validate", Json{{"blobId", up.blob_id}});
  if (const Json& e = member(v, "error"); e.is_object()) {
    throw errorf("invalid sieve script: {}", str(e, "description"));
  }
  Json script{{"name", name}, {"blobId", up.blob_id}};
  Json args = Json::object();
  if (!id.empty()) {
    args["update"] = Json{{id, script}};
    // Without activate neither key is sent, and which script is active stays as it was.
    if (activate) args["onSuccessActivateScript"] = id;
  } else {
    args["create"] = Json{{"s", script}};
    // "#s" refers to the script created under the key "s" in this same call, whose real id is not
    // known yet.
    if (activate) args["onSuccessActivateScript"] = "#s";
  }
  auto r = set(ctx, kSieve, "SieveScript/set", std::move(args));
  return id.empty() ? r.created_id("s") : id;
}

// An empty id switches sieve filtering off. JMAP allows one active script at a time, so activating
// one also deactivates the one before it.
void PimService::set_sieve_active(const Context& ctx, const std::string& id) {
  if (id.empty()) {
    set(ctx, kSieve, "SieveScript/set", Json{{"onSuccessDeactivateScript", true}});
  } else {
    set(ctx, kSieve, "SieveScript/set", Json{{"onSuccessActivateScript", id}});
  }
}

// JMAP refuses to destroy the active script, so it must first be deactivated through
// set_sieve_active.
void PimService::delete_sieve_script(const Context& ctx, const std::string& id) {
  set(ctx, kSieve, "SieveScript/set", Json{{"destroy", Json::array({id})}});
}

}  // namespace corvane::jmapmail

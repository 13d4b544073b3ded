#include "config/account.h"

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "config/account_rules.h"

namespace corvane::config {

using json::field;
using json::omit_empty;

namespace {

// The shared fields before the type's part and after it, in the order
// config.json has always kept them.
const auto kHead = std::make_tuple(field("id", &Account::id), field("type", &Account::type),
                                   field("name", &Account::name), field("email", &Account::email),
                                   field("displayName", &Account::display_name), field("username", &Account::username));
const auto kTail =
    std::make_tuple(field("authType", &Account::auth_type, omit_empty), field("davUrl", &Account::dav_url, omit_empty),
                    field("webdavUrl", &Account::webdav_url, omit_empty),
                    field("webdavUsername", &Account::webdav_username, omit_empty), field("tls", &Account::tls),
                    field("identities", &Account::identities, omit_empty));
const auto kShared = std::tuple_cat(kHead, kTail);

bool shared_key(std::string_view key) {
  return std::apply([&](const auto&... f) { return (iequals(key, f.key) || ...); }, kShared);
}

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

}  // namespace

const Json& TypePart::json() const { return fields_ ? *fields_ : empty_object(); }

void TypePart::set(Json fields) {
  if (!fields.is_object()) throw Error("the fields of an account type must be an object");
  fields_ = std::make_shared<const Json>(std::move(fields));
}

bool TypePart::operator==(const TypePart& other) const { return json() == other.json(); }

void write_json_value(Json& j, const Account& v) {
  j = Json::object();
  std::apply([&](const auto&... f) { (json::write_field(j, v, f), ...); }, kHead);
  for (const auto& [key, value] : v.part.json().items()) j[key] = value;
  std::apply([&](const auto&... f) { (json::write_field(j, v, f), ...); }, kTail);
}

void read_json_value(const Json& j, Account& v) {
  json::read_record(j, v, kShared);
  if (j.is_null()) return;
  // Every registered type reads its own keys, the record's type first, so
  // that a record keeps what it held whatever its type; keys no type knows
  // are dropped, as unknown keys are everywhere.
  Json part = Json::object();
  auto take = [&](const AccountRules& rules) {
    if (!rules.part) return;
    const Json own = rules.part(j);
    for (const auto& [key, value] : own.items()) {
      if (!shared_key(key) && !part.contains(key)) part[key] = value;
    }
  };
  if (auto own = account_rules(v.type)) take(*own);
  for (const auto& [name, rules] : all_account_rules()) {
    if (name != v.type) take(rules);
  }
  v.part.set(std::move(part));
}

std::string new_id() { return random_hex(8); }

void Account::validate() {
  const std::optional<AccountRules> rules = account_rules(type);
  // The record keeps only its own type's fields.
  part.set(rules && rules->part ? rules->part(part.json()) : Json::object());
  email = trim(email);
  username = trim(username);
  if (username.empty()) username = email;
  dav_url = trim(dav_url);
  webdav_url = trim(webdav_url);
  webdav_username = trim(webdav_username);
  if (webdav_url.empty()) webdav_username.clear();

  if (!rules) {
    // An unknown type is refused after the address check that mail types pass first.
    if (name.empty()) name = email;
    check_mail_address(*this);
    throw errorf("unknown account type {}", quote(type));
  }
  if (rules->check) rules->check(*this);
}

}  // namespace corvane::config
